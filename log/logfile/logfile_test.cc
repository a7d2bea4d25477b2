/*
 * Exercises Writer against real files in a fresh temporary directory per test, with a fake clock
 * fixed at one instant so backup names are predictable. The tests cover the size limit, indexes
 * within a minute, pruning, reopening after a move or removal, standard streams inherited by a
 * child process, open errors and the backup name pattern.
 */
#include "log/logfile/logfile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qn::log::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-logfile-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place and returns it; dir copies it before tmpl goes out
    // of scope.
    dir = mkdtemp(tmpl);
    path = dir + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Sorting gives a fixed order to compare against, since directory iteration order is
    // unspecified.
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // 2023-11-14 22:13:20 UTC.
  FakeClock clock{Time(std::chrono::seconds(1700000000))};
  std::string dir, path;
};

TEST_F(LogfileTest, RotatesBeforeAWriteThatWouldPassMaxSize) {
  auto w = Writer::New(path, {.MaxSize = 100}, &clock);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_TRUE((*w)->Write(std::string(60, 'a')).has_value());
  ASSERT_TRUE((*w)->Write(std::string(40, 'b')).has_value());  // exactly 100: no rotation
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log"}));
  // 100 + 50 exceeds 100, so the full file is renamed before the c's go to a new one.
  ASSERT_TRUE((*w)->Write(std::string(50, 'c')).has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20231114.2213"}));
  EXPECT_EQ(read(path), std::string(50, 'c'));
  EXPECT_EQ(read(path + ".20231114.2213").size(), 100u);
}

TEST_F(LogfileTest, SameMinuteGetsIndexesAndPruningKeepsMaxBackups) {
  // Older backups of three different minutes.
  for (auto s : {"20231114.2210", "20231114.2211", "20231114.2212"})
    std::ofstream(path + "." + s) << "old";
  auto w = Writer::New(path, {.MaxSize = 10, .MaxBackups = 3}, &clock);
  ASSERT_TRUE(w.has_value());
  // The first write fits (0 + 8 ≤ 10); each later one rotates after pruning to two older backups,
  // deleting 2210, then 2211, then 2212.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*w)->Write(std::string(8, 'x')).has_value());
  // Three rotations in one minute: .2213, .2213.1, .2213.2; each pruned to three backups.
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20231114.2213",
                                               "agent.log.20231114.2213.1",
                                               "agent.log.20231114.2213.2"}));
}

TEST_F(LogfileTest, ZeroMaxBackupsKeepsAll) {
  for (auto s : {"20231114.2210", "20231114.2211", "20231114.2212"})
    std::ofstream(path + "." + s) << "old";
  auto w = Writer::New(path, {.MaxSize = 10}, &clock);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*w)->Write(std::string(8, 'x')).has_value());
  // Three old backups, two rotations (.2213 and .2213.1) and the live file.
  EXPECT_EQ(names().size(), 6u);
}

TEST_F(LogfileTest, OversizedWriteRotatesEveryTime) {
  auto w = Writer::New(path, {.MaxSize = 10}, &clock);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write(std::string(20, 'x')).has_value());
  // A minute later the second backup gets the stamp 2214 instead of an index.
  clock.Advance(60s);
  ASSERT_TRUE((*w)->Write(std::string(20, 'y')).has_value());
  EXPECT_EQ(names().size(), 3u);  // the empty first file was rotated too, then the 20-byte one
}

TEST_F(LogfileTest, MovedFileIsRecreatedAtThePath) {
  auto w = Writer::New(path, {}, &clock);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("one\n").has_value());
  fs::rename(path, dir + "/moved.log");
  // The moved file keeps its inode under the new name, so the path's stat fails and the write goes
  // to a newly created file; the removal below does the same.
  ASSERT_TRUE((*w)->Write("two\n").has_value());
  EXPECT_EQ(read(path), "two\n");
  EXPECT_EQ(read(dir + "/moved.log"), "one\n");
  fs::remove(path);
  ASSERT_TRUE((*w)->Write("three\n").has_value());
  EXPECT_EQ(read(path), "three\n");
}

TEST_F(LogfileTest, ChildProcessWritingToStderrLandsInTheFile) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Only the child makes a Writer, so the test process's own streams stay untouched; the shell run
  // by execl inherits descriptors 1 and 2, which point at the log file.
  if (pid == 0) {
    auto w = Writer::New(path, {.CaptureStderr = true, .CaptureStdout = true}, &clock);
    if (!w) _exit(3);
    (void)!(*w)->Write("agent line\n");
    execl("/bin/sh", "sh", "-c", "echo from-child-stderr >&2; echo from-child-stdout", nullptr);
    _exit(4);
  }
  int st;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read(path), "agent line\nfrom-child-stderr\nfrom-child-stdout\n");
}

TEST_F(LogfileTest, UnwritableDirectoryIsAnError) {
  // The missing directories make open fail, reported with the "open" prefix from sysErr.
  auto w = Writer::New(dir + "/missing/sub/agent.log", {}, &clock);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message().find("open "), std::string::npos);
}

TEST_F(LogfileTest, BackupPatternIgnoresLookalikes) {
  // Only the first two names parse: the third lacks a dot after eight digits, the fourth has a
  // non-digit index, the fifth's index overflows an int and "notes" is too short.
  for (auto s : {"20231114.2210", "20231114.2210.7", "2023111.22100", "20231114.2210.x",
                 "20231114.2210.99999999999", "notes"})
    std::ofstream(path + "." + s) << "x";
  auto w = Writer::New(path, {}, &clock);
  ASSERT_TRUE(w.has_value());
  auto b = (*w)->ListBackups();
  ASSERT_EQ(b.size(), 2u);
  // Both share one stamp, so the higher index comes first.
  EXPECT_EQ(b[0].index, 7);
  EXPECT_EQ(b[1].index, 0);
}

}  // namespace
}  // namespace qn::log::logfile
