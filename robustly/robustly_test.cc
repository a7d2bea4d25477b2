/*
 * Tests Run against crashes of every kind, the custom and default report paths, the retry delay
 * and the rule for giving up. The rate cases use a fake clock that the crashing function advances
 * itself, so each crash lands a fixed interval after the previous one and the crash count at which
 * Run gives up is exact. The retry-delay test runs Run on its own thread and moves the clock only
 * once the sleep's timer is pending. The death test checks that giving up inside a task ends the
 * process.
 */
#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/task/task.h"
#include "log/log.h"

// Outside the anonymous namespace so that the crash stack names it.
namespace qn::robustly::test {
// noinline keeps this frame separate from its callers, so its name shows up in the stacks the
// tests match.
[[noreturn, gnu::noinline]] void robustlyTestCrashHere(const std::string& msg) { throw Crash(msg); }
}  // namespace qn::robustly::test

namespace qn::robustly {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(Run, ReturnsTheNumberOfCrashesCaught) {
  EXPECT_EQ(robustly::Run([] {}), 0);
  int n = 0;
  // Crashes on the first two calls and returns on the third, so Run reports 2.
  EXPECT_EQ(robustly::Run([&] {
              if (++n <= 2) test::robustlyTestCrashHere("boom");
            }),
            2);
}

TEST(Run, CatchesEveryKindOfCrash) {
  int n = 0;
  std::vector<std::string> lines;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](std::string_view s) { lines.emplace_back(s); };
  int crashes = robustly::Run(
      [&] {
        // Every case leaves by throwing, so none falls through into the next.
        switch (++n) {
          case 1: test::robustlyTestCrashHere("boom");
          case 2: log::Panicf("panic {}", 2);
          case 3: throw std::runtime_error("plain");
          case 4: throw 42;
          default: return;
        }
      },
      o);
  EXPECT_EQ(crashes, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("[robustly] boom\n"));
  EXPECT_THAT(lines[0], HasSubstr("robustlyTestCrashHere"));  // the stack of the crash
  EXPECT_THAT(lines[1], HasSubstr("[robustly] panic 2\n"));
  EXPECT_THAT(lines[2], HasSubstr("[robustly] plain\n"));
  EXPECT_THAT(lines[3], HasSubstr("[robustly] unknown exception\n"));
}

TEST(Run, DefaultLoggerWritesThroughThePlainLineWriter) {
  struct Capture : log::Sink {
    std::vector<std::string> lines;
    // Keeps each Write call separately, so the count shows how many writes a report took.
    void Write(std::string_view l) override { lines.emplace_back(l); }
  };
  auto cap = std::make_shared<Capture>();
  auto old = log::Writer().GetSink();
  log::Writer().SetSink(cap);
  int n = 0;
  RunOptions o;
  o.PrintStack = true;
  robustly::Run([&] { if (++n == 1) test::robustlyTestCrashHere("to stderr"); }, o);
  // The previous sink is put back before any assertion can return early.
  log::Writer().SetSink(old);
  ASSERT_EQ(cap->lines.size(), 1u);
  // One write holds the whole report: a date and time prefix, no level tag, then the text and the
  // stack across several lines.
  EXPECT_THAT(cap->lines[0], ::testing::MatchesRegex(
                                 "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "\\[robustly\\] to stderr\n(.|\n)*robustlyTestCrashHere(.|\n)*"));
}

// A function that crashes every `every` of fake time, `times` times, then returns.
struct Case {
  const char* name;
  RunOptions opts;
  Duration every;
  int times;
  int givesUpAt;  // 0: returns after `times` crashes
};

TEST(Run, GivesUpWhenTheRateStaysAboveTheLimitPastTheTimeout) {
  const Case cases[] = {
      // Defaults: a variable average of decay 1 and a ten-value warm-up; above the limit
      // from the 11th crash (1.1 s), given up at the first crash 1 s after that.
      {"defaults", {}, 100ms, 100, 21},
      {"first ten never give up", {}, 1us, 10, 0},
      {"negative limits act as the defaults", {.RateLimit = -3, .Timeout = -5s}, 100ms, 100, 21},
      {"zero limits act as the defaults", {.RateLimit = 0, .Timeout = 0s}, 100ms, 100, 21},
      {"rate 1, timeout 5s, every 0.1s", {.RateLimit = 1, .Timeout = 5s}, 100ms, 200, 61},
      {"rate 1, timeout 5s, every 2s", {.RateLimit = 1, .Timeout = 5s}, 2s, 300, 0},
      // Age 30 is the simple average: no warm-up, above the limit from the first crash.
      {"timeout 30s", {.RateLimit = 1, .Timeout = 30s}, 100ms, 400, 301},
      {"high limit", {.RateLimit = 20, .Timeout = 1s}, 100ms, 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RunOptions o = c.opts;
    o.clock = &clock;
    int n = 0;
    // The clock moves before each throw. Run starts at fake time 0, so every gap is exactly
    // `every`, giving a rate of 1/every: 10/s for 100 ms, which matches the 10.00/sec expected in
    // the give-up text.
    auto fn = [&] {
      if (n == c.times) return;
      ++n;
      clock.Advance(c.every);
      throw Crash("again");
    };
    if (c.givesUpAt == 0) {
      EXPECT_EQ(robustly::Run(fn, o), c.times);
      continue;
    }
    try {
      robustly::Run(fn, o);
      ADD_FAILURE() << "did not give up";
    } catch (const Crash& e) {
      EXPECT_EQ(n, c.givesUpAt);
      EXPECT_THAT(e.message(), ::testing::StartsWith(fmt::format(
                                   "giving up after {} errors at 10.00/sec since ", c.givesUpAt)));
    }
  }
}

TEST(Run, WaitsTheRetryDelayBetweenRuns) {
  FakeClock clock;
  // A limit of 100 cannot be reached by two crashes 3 s apart, so only the delay is under test.
  RunOptions o{.RateLimit = 100, .RetryDelay = 3s, .clock = &clock};
  int n = 0;
  std::thread t([&] { EXPECT_EQ(robustly::Run([&] { if (++n <= 2) throw Crash("x"); }, o), 2); });
  for (int i = 0; i < 2; ++i) {
    // Advancing only after the sleep's timer is pending makes sure the 3 s lands on that sleep.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(3s);
  }
  t.join();
  // Two crashed runs plus the final normal one.
  EXPECT_EQ(n, 3);
}

TEST(RunDeathTest, GivingUpEndsTheProcessWithStatus2AndTheCrashReport) {
  // The threadsafe style re-runs the test binary for the death test, which suits a test that
  // starts extra threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeClock clock;
        RunOptions o{.clock = &clock};
        auto t = GoJoinable("supervised", [&] {
          // With default options and 100 ms per run, the rate is 10/s, and Run gives up at the
          // 21st crash, as in the defaults case above.
          robustly::Run([&] {
            clock.Advance(100ms);
            throw Crash("again");
          }, o);
        });
        t.join();
      },
      ::testing::ExitedWithCode(2), "panic: giving up after 21 errors at 10.00/sec since ");
}

}  // namespace
}  // namespace qn::robustly
