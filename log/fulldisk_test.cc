// The log file on a file system that fills up and then has room again: a small tmpfs of its
// own (in a private mount namespace, see the CMake file; needs root).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "log/log.h"

namespace qn::log {
namespace {

// Writes to `path` until the file system has no room left; false on another error.
bool fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    const bool full = n < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
  }
}

// One page of the log file is left when the disk fills: the lines that fit in it are
// written, the one that meets the end is cut, and every other line is lost until room is
// made. The lines written and the count of those lost make up every line logged.
TEST(FullDisk, LinesLostWhileFullAreCountedBeforeTheNextLine) {
  ASSERT_EQ(geteuid(), 0u) << "this test needs root (it mounts a tmpfs)";
  base::testing::TempDir dir;
  ASSERT_EQ(
      mount("qn-log-test", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"),
      0)
      << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.path()};

  const std::string path = dir.File("agent.log"), filler = dir.File("filler");
  const std::shared_ptr<Sink> saved = Writer().GetSink();
  const int level = GetLevel();
  SetLevel(kWarn);
  ASSERT_TRUE(UseLogfile(path));
  Warnln("before");  // the file's first page
  ASSERT_TRUE(fill(filler));
  constexpr int kLines = 100;  // 4 KiB of lines and more, with the page already started
  for (int i = 0; i < kLines; ++i) Warnln("while full", i, std::string(20, 'x'));
  ASSERT_EQ(unlink(filler.c_str()), 0);
  Warnln("after", 1);
  Warnln("after", 2);
  Writer().SetSink(saved);
  SetLevel(level);

  std::vector<std::string> lines;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  auto text = [&](const std::string& l) {
    EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    return l.size() > 20 ? l.substr(20) : std::string();
  };
  size_t at = 0;
  EXPECT_EQ(text(lines[at++]), "[WARN] before");
  int whole = 0;
  const std::string x(20, 'x');
  while (at < lines.size() && lines[at].ends_with(fmt::format("[WARN] while full {} {}", whole, x)))
    ++whole, ++at;
  EXPECT_GT(whole, 0) << "the page left should have taken some lines";
  EXPECT_LT(whole, kLines) << "the disk never filled";
  // What was cut stands on a line of its own: a start of the next line, and no more.
  if (at < lines.size() && lines[at].find(" log lines lost: ") == std::string::npos) {
    const std::string next = fmt::format("[WARN] while full {} {}", whole, x);
    EXPECT_TRUE(lines[at].size() <= 20 || next.starts_with(lines[at].substr(20))) << lines[at];
    ++at;
  }
  ASSERT_EQ(lines.size(), at + 3) << "a count line and the two lines after it";
  EXPECT_EQ(text(lines[at]), fmt::format("{} log lines lost: write {}: No space left on device",
                                         kLines - whole, path));
  EXPECT_EQ(text(lines[at + 1]), "[WARN] after 1");
  EXPECT_EQ(text(lines[at + 2]), "[WARN] after 2");
}

}  // namespace
}  // namespace qn::log
