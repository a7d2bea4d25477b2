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

// WaitAnyUntil on both clocks: the first ready source wins (an item, a close, a signal),
// null entries are skipped, and the deadline gives sources.size().
TEST(Clock, WaitAnyUntilReturnsTheReadySourceOrTheDeadline) {
  FakeClock fake;
  for (Clock* c : {static_cast<Clock*>(&fake), &RealClock()}) {
    Chan<int> ch(1);
    Signal stop;
    // Nothing ready and a deadline already past.
    EXPECT_EQ(c->WaitAnyUntil({&ch, nullptr, &stop}, c->Mono()), 3u);
    ASSERT_EQ(ch.TrySend(1), ChanStatus::kOk);
    EXPECT_EQ(c->WaitAnyUntil({nullptr, &ch, &stop}, c->Mono() + 1h), 1u);
    ASSERT_TRUE(ch.TryRecv());
    // A signal closed by another thread while the wait sleeps.
    std::thread t([&] { stop.Close(); });
    EXPECT_EQ(c->WaitAnyUntil({&ch, &stop}, c->Mono() + 1h), 1u);
    t.join();
  }
  // The fake deadline passes only when the clock is moved; an item sent meanwhile wins.
  Chan<int> ch(1);
  std::size_t got = 9;
  std::thread t([&] { got = fake.WaitAnyUntil({&ch}, fake.Mono() + 2s); });
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(1s);
  ASSERT_EQ(ch.TrySend(5), ChanStatus::kOk);
  t.join();
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(ch.TryRecv());
  std::thread t2([&] { got = fake.WaitAnyUntil({&ch, nullptr}, fake.Mono() + 2s); });
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(2s);
  t2.join();
  EXPECT_EQ(got, 2u);
  // The real clock's deadline: a wait of its own length, and no timer left behind.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RealClock().WaitAnyUntil({&ch}, RealClock().Mono() + 5ms), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
}

TEST(RealClock, AfterFires) {
  auto s = RealClock().After(5ms);
  s->Wait();
  EXPECT_TRUE(s->Closed());
}

}  // namespace
}  // namespace qn
