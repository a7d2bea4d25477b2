/*
 * Tests LockProcess, which creates the directory path and a read-only lock file inside it, then
 * holds the lock for the calling process. A forked child tries the same name, which must fail, and
 * a different name, which must succeed. A path under a plain file must end the process with status
 * 1. Each test works in a fresh directory from mkdtemp, which TearDown removes.
 */
#include "agents/sys/locking/locking.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace qn::agents::sys::locking {
namespace {

class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-lock-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// The lock is per open file: a second process must see it held.
TEST_F(LockingTest, SecondProcessCannotTakeTheLock) {
  std::string sub = dir + "/a/b";
  ASSERT_TRUE(LockProcess(sub, "qn-vuraz-metrics_7").has_value());
  struct stat st;
  ASSERT_EQ(stat((sub + "/qn-vuraz-metrics_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  // umask returns the previous mask while setting 022, so the expected mode is 0755 minus that
  // previous mask; for example, a previous mask of 027 expects 0750.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(022)));
  pid_t pid = fork();
  if (pid == 0) {
    auto r = LockProcess(sub, "qn-vuraz-metrics_7");
    // The exit code tells the parent what happened: 0 if the child got the lock, 5 if it failed
    // with the EAGAIN message, 6 for any other error; only 5 passes.
    _exit(r.has_value() ? 0 : (r.error().message().find("Resource temporarily unavailable") !=
                                       std::string::npos
                                   ? 5
                                   : 6));
  }
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 5);
  // Another name is another lock.
  pid = fork();
  if (pid == 0) _exit(LockProcess(sub, "qn-vuraz-metrics_8").has_value() ? 0 : 1);
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LockingTest, UncreatableDirectoryIsFatal) {
  std::string file = dir + "/plain";
  ASSERT_EQ(system(("touch " + file).c_str()), 0);
  // The path runs under a regular file, so the directory cannot be made; the death test expects
  // exit status 1 and a message naming that path.
  EXPECT_EXIT((void)LockProcess(file + "/sub", "x"), testing::ExitedWithCode(1),
              "error creating locking directory \\(.*/plain/sub\\): ");
}

}  // namespace
}  // namespace qn::agents::sys::locking
