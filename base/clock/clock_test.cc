#include "base/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qn {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersFireInOrderWhenAdvanced) {
  FakeClock c;
  auto t0 = c.Now();
  auto a = c.After(2s), b = c.After(1s);
  EXPECT_FALSE(a->Closed());
  c.Advance(1s);
  EXPECT_TRUE(b->Closed());
  EXPECT_FALSE(a->Closed());
  c.Advance(1s);
  EXPECT_TRUE(a->Closed());
  EXPECT_EQ(c.Now() - t0, 2s);
}

TEST(FakeClock, SleepingTaskWakesOnAdvance) {
  FakeClock c;
  std::thread t([&] { EXPECT_TRUE(c.Sleep(5s)); });
  ASSERT_TRUE(c.WaitForTimers(1));
  c.Advance(5s);
  t.join();
}

TEST(FakeClock, RecvForTimesOutAndStops) {
  FakeClock c;
  Chan<int> ch(1);
  Signal stop;
  std::thread t([&] { EXPECT_EQ(c.RecvFor(ch, 3s), std::nullopt); });
  ASSERT_TRUE(c.WaitForTimers(1));
  c.Advance(3s);
  t.join();
  ASSERT_EQ(ch.TrySend(9), ChanStatus::kOk);
  EXPECT_EQ(c.RecvFor(ch, 3s), 9);
  stop.Close();
  EXPECT_FALSE(c.Sleep(1h, &stop));
}

TEST(FakeClock, WallStepsLeaveTimersAndMonotonicTimeAlone) {
  FakeClock c;
  const Time w0 = c.Now();
  const MonoTime m0 = c.Mono();
  auto t = c.After(2s);
  for (Duration step : {Duration(-1h), Duration(3h), Duration(-5min)}) {
    c.StepWall(step);
    EXPECT_FALSE(t->Closed());
    EXPECT_EQ(c.Mono(), m0);
  }
  EXPECT_EQ(c.Now() - w0, 1h + 55min);
  c.Advance(2s);
  EXPECT_TRUE(t->Closed());
  EXPECT_EQ(c.Mono() - m0, 2s);
  EXPECT_EQ(c.Now() - w0, 1h + 55min + 2s);
}

// Sleep waits on the calling thread: the full time without a stop signal, and until the stop
// signal when it comes first.
TEST(RealClock, SleepsAndStops) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(RealClock().Sleep(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
  Signal stop;
  EXPECT_TRUE(RealClock().Sleep(5ms, &stop));
  EXPECT_TRUE(RealClock().Sleep(-1s, &stop));
  std::thread t([&] { stop.Close(); });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(RealClock().Sleep(1h, &stop));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1min);
  t.join();
  EXPECT_FALSE(RealClock().Sleep(1h, &stop));  // already stopped
}

// Timers whose signals were dropped are discarded by the timer thread; the live ones among
// them still fire.
TEST(RealClock, DroppedTimersLeaveLiveOnesFiring) {
  for (int i = 0; i < 100; ++i) (void)RealClock().After(std::chrono::milliseconds(1 + i % 7));
  auto live = RealClock().After(3ms);
  for (int i = 0; i < 100; ++i) (void)RealClock().After(2ms);
  EXPECT_TRUE(live->WaitUntil(std::chrono::steady_clock::now() + 1min));
}

TEST(RealClock, AfterFires) {
  auto s = RealClock().After(5ms);
  s->Wait();
  EXPECT_TRUE(s->Closed());
}

}  // namespace
}  // namespace qn
