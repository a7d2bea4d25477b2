/*
 * Tests for the error-repeat logger, the fatal-exit helpers and the crash catcher. The ErrLogger
 * tests swap the global log sink for a Capture at debug level and count its tagged lines while a
 * FakeClock sets the time. The Fatal tests run each call in a death test and check the exit code
 * and the standard error text, including cases where standard error or standard output is a full
 * pipe that nobody reads.
 */
#include "agents/common/common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/task/task.h"
#include "base/testing/testing.h"
#include "log/log.h"

namespace qn::agents::common {
namespace {

using namespace std::chrono_literals;

// Log sink that keeps every written line, so tests can count lines by level tag.
class Capture : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
  int count(std::string_view tag) const {
    int n = 0;
    // Each line adds at most one, however often the tag appears in it.
    for (auto& l : lines) n += l.find(tag) != std::string::npos;
    return n;
  }
};

class ErrLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous sink is kept so TearDown can restore it for later tests.
    saved = log::Writer().GetSink();
    log::Writer().SetSink(cap);
    // Debug level keeps the [DEBUG] lines visible, which the zero-interval test counts.
    log::SetLevel(log::kDebug);
  }
  void TearDown() override {
    log::Writer().SetSink(saved);
    // Resets to kInfo rather than to the level that was set before SetUp.
    log::SetLevel(log::kInfo);
  }
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<log::Sink> saved;
  FakeClock clock;
};

TEST_F(ErrLoggerTest, RepeatsOnlyAfterTheInterval) {
  // With a 600s interval, the first Update logs; 599 one-second steps stay under 600s and return
  // false; the step to 600s logs a second WARN.
  auto e = ErrLogger("db:", 600s, false, &clock);
  Error refused("connection refused");
  EXPECT_TRUE(e.Update(refused));
  for (int i = 0; i < 599; ++i) {
    clock.Advance(1s);
    EXPECT_FALSE(e.Update(refused));
  }
  EXPECT_EQ(cap->count("[WARN]"), 1);
  clock.Advance(1s);
  e.Update(refused);
  EXPECT_EQ(cap->count("[WARN]"), 2);
  // The prefix "db:" and the message are joined by one space.
  EXPECT_NE(cap->lines[0].find("] db: connection refused\n"), std::string::npos) << cap->lines[0];
  EXPECT_TRUE(e.Update(Error("timeout")));  // a different error logs at once
  EXPECT_EQ(cap->count("[WARN]"), 3);
}

TEST_F(ErrLoggerTest, SuccessForgetsUnlessSticky) {
  for (bool sticky : {false, true}) {
    cap->lines.clear();
    auto e = ErrLogger("", 600s, sticky, &clock);
    e.Update(Error("x"));
    // std::nullopt reports success to the logger.
    e.Update(std::nullopt);
    // Not sticky: the success clears the last error, so "x" logs again (true, 2 WARN lines);
    // sticky keeps it (false, 1 WARN line).
    EXPECT_EQ(e.Update(Error("x")), !sticky);
    EXPECT_EQ(cap->count("[WARN]"), sticky ? 1 : 2);
  }
}

TEST_F(ErrLoggerTest, ZeroIntervalSendsRepeatsToDebugAndCodesDecide) {
  auto e = ErrLogger("p", 0s, false, &clock);
  e.Update(Error("dial 10.0.0.1: refused", "ECONNREFUSED"));
  // The text differs but the code matches, so the logger treats it as a repeat; with a 0s interval
  // both repeats go to DEBUG.
  e.Update(Error("dial 10.0.0.2: refused", "ECONNREFUSED"));  // same code: a repeat
  e.Update(Error("dial 10.0.0.2: refused", "ECONNREFUSED"));
  EXPECT_EQ(cap->count("[WARN]"), 1);
  EXPECT_EQ(cap->count("[DEBUG]"), 2);
}

}  // namespace
}  // namespace qn::agents::common

namespace qn::agents::common {
namespace {

TEST(Fatal, FatallnWritesOneLineAndExitsWithItsStatus) {
  // Anchored on both ends: date, time, level tag, pid, then the arguments joined by spaces.
  EXPECT_EXIT(Fatalln(4, "bad proxy:", Error("unknown scheme ftp")), testing::ExitedWithCode(4),
              "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp\n$");
  EXPECT_EXIT(
      {
        log::SetLevel(log::kWarn);  // the FATAL form keeps its pid whatever the level
        Fatalf(2, "no connection after {} attempts", 3);
      },
      testing::ExitedWithCode(2), "\\[FATAL\\] pid\\[[0-9]+\\] no connection after 3 attempts\n$");
  // Even with logging disabled the exit code is still 3, and nothing is written.
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        Fatalln(3, "api-token flag required.");
      },
      testing::ExitedWithCode(3), "^$");
}

TEST(Fatal, WatchdogEndsTheProcessWhenLoggingBlocks) {
  // The pipe is filled while non-blocking and then made blocking, so Fatalln's write would block;
  // the test expects exit code 4 anyway.
  EXPECT_EXIT(
      {
        // Standard error becomes a pipe that nobody reads, filled up first.
        int p[2];
        if (pipe(p) != 0) _exit(9);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        std::string junk(1 << 16, 'x');
        while (write(p[1], junk.data(), junk.size()) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);
        dup2(p[1], 2);
        Fatalln(4, "blocked");
      },
      testing::ExitedWithCode(4), "");
}

TEST(Fatal, ExitsWhileAnotherTaskIsStuckWritingStandardOutput) {
  EXPECT_EXIT(
      {
        // Standard output is a full pipe that nobody reads; a task blocks in a write to it
        // while holding the stream's lock.
        int p[2];
        if (pipe(p) != 0) _exit(9);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        std::string junk(1 << 16, 'x');
        while (write(p[1], junk.data(), junk.size()) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);
        dup2(p[1], 1);
        static std::atomic<pid_t> writer{0};
        std::thread([] {
          // The thread id lets the main thread see where this writer sleeps.
          writer = gettid();
          std::string big(1 << 20, 'y');
          fwrite(big.data(), 1, big.size(), stdout);
          fflush(stdout);
        }).detach();
        // The stream's lock is held once the task sleeps in its write.
        if (!base::testing::Eventually([] {
              return writer != 0 && base::testing::ThreadSleepsIn(writer, SYS_write);
            })) {
          fprintf(stderr, "the writing task never blocked in its write\n");
          _exit(5);
        }
        Fatalln(4, "bad proxy:", Error("x"));
      },
      testing::ExitedWithCode(4), "bad proxy: x");
}

TEST(Fatal, CatchPanicExitsWith125) {
  EXPECT_EXIT(CatchPanic([] { throw Crash("entry died"); }), testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: entry died");
  // Whatever was thrown: a value that is no std::exception is a crash too.
  EXPECT_EXIT(CatchPanic([] { throw 42; }), testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: unknown exception");
  // When nothing is thrown, CatchPanic runs the function and returns normally.
  int ran = 0;
  CatchPanic([&] { ran = 1; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qn::agents::common
