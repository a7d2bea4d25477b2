/*
 * Tests that a thrown Crash carries its message and a stack naming the thrower, and that a crash
 * escaping a Go task ends the process with status 2, whether or not standard error takes the
 * report.
 */
#include "base/task/task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/testing/testing.h"

namespace qn {
// The stack check below looks for this function's name.
void crashHere() { throw Crash("boom"); }

namespace {

TEST(Crash, CarriesMessageAndStack) {
  try {
    crashHere();
    FAIL();
  } catch (const Crash& c) {
    EXPECT_EQ(c.message(), "boom");
    EXPECT_NE(c.stack().find("crashHere"), std::string::npos) << c.stack();
    EXPECT_NE(CrashReport(c).find("panic: boom"), std::string::npos);
  }
}

TEST(Go, CrashEndsProcessWithStatus2) {
  // EXPECT_EXIT runs the block in a child process. pause keeps the main thread waiting, so only
  // the crashing task can end it.
  EXPECT_EXIT(
      {
        Go("crasher", [] { throw Crash("task died"); });
        pause();
      },
      testing::ExitedWithCode(2), "panic: task died");
}

// Standard error a pipe that is full and never read: the crash report cannot be written,
// and the process still ends with status 2.
TEST(Go, CrashEndsProcessWithStatus2WhenStandardErrorTakesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  // Nonblocking writes fill the pipe until it refuses more. Switching back to blocking afterwards
  // makes the child's report write hang, as it would with a reader that never reads.
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 2);
    Go("crasher", [] { throw Crash("task died"); });
    pause();
    _exit(0);
  }
  int status = 0;
  // Polling with WNOHANG lets a child stuck in its write be killed and reaped instead of hanging
  // the test.
  const bool ended =
      base::testing::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  close(fds[1]);
  // Checked only after cleanup, so a failure leaves no child or descriptors behind.
  ASSERT_TRUE(ended) << "the crashed process was still writing its report after 20 s";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace qn
