#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"

namespace qn::core::polytick {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(1700000000s);

// A ticker on a fake clock that starts on a whole second; ticks are made one at a time.
// Every clock advance waits until the clock task sleeps on its next timer, so when Tick
// returns the delivery pass is complete.
class TickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ticker_ = New(1s, 1s, clock_);
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the alignment sleep
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the periodic clock
  }
  void TearDown() override { ticker_.reset(); }

  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(1s);
      ASSERT_TRUE(clock_.WaitForTimers(1));
    }
  }

  FakeClock clock_{kT0};
  std::unique_ptr<Ticker> ticker_;
};

TEST(TickerAlignment, FirstTickOnTheWholeSecondAfterAlignment) {
  FakeClock clock(kT0 + 300ms);
  auto t = New(1s, 1s, clock);
  auto sub = t->Subscribe("a");
  auto& ch = sub->C();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(700ms);  // now on the whole second: the periodic clock starts
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(ch.TryRecv().has_value());
  clock.Advance(999ms);
  EXPECT_FALSE(ch.TryRecv().has_value());
  clock.Advance(1ms);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(ch.TryRecv(), kT0 + 2s);
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(ch.TryRecv(), kT0 + 3s);
}

TEST(TickerAlignment, NegativeOffsetStartsAtOnce) {
  FakeClock clock(kT0 + 300ms);
  auto t = New(1s, -1s, clock);
  auto sub = t->Subscribe("a");
  auto& ch = sub->C();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(ch.TryRecv(), kT0 + 1300ms);
}

// Ticks are scheduled on the monotonic clock and stamped with the wall clock: a step of the
// wall clock either way by minutes neither stalls nor bunches the ticks.
TEST_F(TickerTest, WallClockStepsKeepTicksOnTimeStampedWithWallTime) {
  auto sub = ticker_->Subscribe("a");
  auto& ch = sub->C();
  Tick();
  ASSERT_EQ(ch.TryRecv(), kT0 + 2s);
  for (Duration step : {Duration(-3min), Duration(-1h), Duration(5min), Duration(2h)}) {
    clock_.StepWall(step);
    for (int i = 0; i < 3; ++i) {
      Tick();
      auto tick = ch.TryRecv();
      ASSERT_TRUE(tick.has_value()) << "step " << step.count() << " tick " << i;
      EXPECT_EQ(*tick, clock_.Now());
    }
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

// A step back by a fraction of a second re-aligns the ticks to the wall clock's whole
// seconds; no tick ever carries a second ahead of the wall clock.
TEST_F(TickerTest, TickIsNeverAheadOfTheWallClock) {
  auto sub = ticker_->Subscribe("a");
  auto& ch = sub->C();
  Tick();
  ASSERT_EQ(ch.TryRecv(), kT0 + 2s);
  // The wall clock falls 10 ms behind the monotonic schedule: the wake-up comes just before
  // the whole second and waits out the rest.
  clock_.StepWall(-10ms);
  Tick();
  EXPECT_FALSE(ch.TryRecv().has_value());
  clock_.Advance(10ms);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(ch.TryRecv(), kT0 + 3s);
  // Half a second back: the tick comes on time, stamped with the wall time, and the next one
  // falls on the whole second again.
  clock_.StepWall(-500ms);
  Tick();
  EXPECT_EQ(ch.TryRecv(), kT0 + 3500ms);
  clock_.Advance(500ms);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(ch.TryRecv(), kT0 + 4s);
  Tick();
  EXPECT_EQ(ch.TryRecv(), kT0 + 5s);
}

TEST(TickerAlignment, RealClockTicks) {
  auto t = New(20ms, -1s, RealClock());
  auto sub = t->Subscribe("a");
  auto tick = RealClock().RecvFor(sub->C(), 10s);
  ASSERT_TRUE(tick.has_value());
  t->Stop();
  while (sub->C().Recv()) {
  }
  sub->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
}

TEST_F(TickerTest, UnstartedSubscriberGetsNothingAndDropsNothing) {
  auto sub = ticker_->Subscribe("idle");
  Tick(3);
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_FALSE(sub->C().TryRecv().has_value());  // started only now
  Tick();
  EXPECT_EQ(sub->C().TryRecv(), kT0 + 5s);
}

TEST_F(TickerTest, SlowReaderFindsTheLatestTickAndCountsDrops) {
  auto slow = ticker_->Subscribe("slow");
  auto fast = ticker_->Subscribe("fast");
  auto& sc = slow->C();
  auto& fc = fast->C();
  Time last{};
  for (int read = 1; read <= 3; ++read) {
    for (int i = 0; i < 3; ++i) {
      Tick();
      auto t = fc.TryRecv();
      ASSERT_TRUE(t.has_value());
      last = *t;
    }
    EXPECT_EQ(sc.TryRecv(), last);
    EXPECT_EQ(ticker_->Dropped(), 2 * read);
  }
  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details, (std::map<std::string, int64_t>{{"fast", 0}, {"slow", 6}, {"ticker", 6}}));
}

// A subscriber that waits is spared the ticks before its limit; one that is busy gets them
// queued and dropped as ever, so the counts are those of a subscriber that takes every tick
// and ignores the early ones.
TEST_F(TickerTest, SkipBeforeSparesOnlyAWaitingSubscriber) {
  auto sub = ticker_->Subscribe("every3");
  sub->NukeOnDroppedRate(50);
  auto& ch = sub->C();
  std::vector<Time> got;
  std::mutex mu;
  std::thread reader([&] {
    while (auto t = ch.Recv()) {
      std::lock_guard<std::mutex> l(mu);
      got.push_back(*t);
      sub->SkipBefore(*t + 3s);
    }
  });
  auto waiting = [&] {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!ch.ReceiverWaiting() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return ch.ReceiverWaiting();
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(waiting());
    Tick();
  }
  ASSERT_TRUE(waiting());
  sub->Unsubscribe();
  reader.join();
  std::vector<Time> want;
  for (int s = 2; s <= 41; s += 3) want.push_back(kT0 + std::chrono::seconds(s));
  EXPECT_EQ(got, want);
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_FALSE(sub->NukedByDroppedRate());  // the spared ticks count as taken

  // Busy (not waiting): every tick is queued, the stale ones dropped and counted.
  auto busy = ticker_->Subscribe("busy");
  auto& bc = busy->C();
  busy->SkipBefore(Time::max());
  Tick(3);
  EXPECT_EQ(bc.TryRecv(), kT0 + 44s);
  EXPECT_EQ(ticker_->DroppedDetails()["busy"], 2);
  // Time{} hands every tick over again.
  busy->SkipBefore(Time{});
  Tick();
  EXPECT_EQ(bc.TryRecv(), kT0 + 45s);
}

TEST_F(TickerTest, DroppedDetailsAlwaysHoldsTheTotal) {
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));
  // The total is written last and hides a subscriber of that name.
  auto sub = ticker_->Subscribe("ticker");
  auto other = ticker_->Subscribe("other");
  sub->C();
  other->C();
  Tick(2);
  other->Unsubscribe();
  auto d = ticker_->DroppedDetails();
  EXPECT_EQ(d, (std::map<std::string, int64_t>{{"ticker", 2}}));
}

TEST_F(TickerTest, PeriodsAndPhases) {
  struct Case {
    int n, phase;
    std::vector<int> want;  // ticks (counted from 1 after SetPeriod) that deliver, up to 130
  };
  const Case cases[] = {
      {60, 0, {60, 120}},
      {60, 59, {1, 61, 121}},
      {60, 60, {1, 61, 121}},  // a phase outside 0..n-1 delivers on the next tick
      {60, -1, {1, 61, 121}},
      {3, 1, {2, 5, 8}},
      {0, 0, {}},
      {-5, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SetPeriod(" << c.n << ", " << c.phase << ")");
    auto sub = ticker_->Subscribe("p");
    auto& ch = sub->C();
    sub->SetPeriod(c.n, c.phase);
    std::vector<int> got;
    int upto = c.want.empty() ? 130 : c.want.back();
    for (int i = 1; i <= upto; ++i) {
      Tick();
      if (ch.TryRecv()) got.push_back(i);
    }
    EXPECT_EQ(got, c.want);
    sub->Unsubscribe();
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, ChangingThePeriodTakesBackAPendingTickUncounted) {
  auto sub = ticker_->Subscribe("p");
  auto& ch = sub->C();
  Tick();
  ASSERT_EQ(ch.Size(), 1u);
  sub->SetPeriod(2, 1);  // the next tick delivers
  EXPECT_EQ(ch.Size(), 0u);
  Tick();
  EXPECT_TRUE(ch.TryRecv().has_value());
  Tick(2);
  sub->SetPeriod(2, 0);  // same period: no change, the pending tick stays
  EXPECT_TRUE(ch.TryRecv().has_value());
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, DrySubscriptionIsNeverFedButHoldsItsName) {
  auto dry = ticker_->DrySubscribe("GetMissedMultiticks");
  auto& ch = dry->C();
  EXPECT_TRUE(ch.Closed());
  Tick(2);
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_TRUE(ticker_->IsSubscribed("GetMissedMultiticks"));
  EXPECT_EQ(ticker_->DroppedDetails().count("GetMissedMultiticks"), 1u);
  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh().Closed());
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

// A watch sees every tick, holds no name, and never counts the ticks it was not there for.
TEST_F(TickerTest, WatchGetsTheLatestTickUncountedAndClosesOnStop) {
  auto dry = ticker_->DrySubscribe("GetMissedMultiticks");
  auto w = ticker_->Watch();
  ASSERT_TRUE(w);
  Tick();
  EXPECT_EQ(w->TryRecv(), kT0 + 2s);
  Tick(3);  // not taken: replaced, uncounted
  EXPECT_EQ(w->TryRecv(), kT0 + 5s);
  EXPECT_FALSE(w->TryRecv().has_value());
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, int64_t>{{"GetMissedMultiticks", 0}, {"ticker", 0}}));
  // A watch let go of is forgotten; the others go on.
  auto gone = ticker_->Watch();
  std::weak_ptr<Chan<Time>> weak = gone;
  gone.reset();
  Tick();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(w->TryRecv(), kT0 + 6s);
  // Stop closes it (after a tick still queued); a watch made later comes closed.
  Tick();
  ticker_->Stop();
  EXPECT_EQ(w->Recv(), kT0 + 7s);
  EXPECT_FALSE(w->Recv().has_value());
  EXPECT_TRUE(ticker_->Watch()->Closed());
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

// A watch is fed once the pass has let go of the mutex, as the dropped-tick reporter needs:
// a watcher woken by a tick reads counts that already hold that tick's drops, and may call
// back into the ticker from its wake-up (a subscription, a watch, a stop) without waiting
// on the clock task. It sees each tick once and in order; a watch made from a wake-up gets
// the ticks after it, and a stop from a wake-up ends the watcher's own wait.
TEST_F(TickerTest, WatchersWokenByATickSeeItsCountsAndMayCallBack) {
  auto stuck = ticker_->Subscribe("stuck");
  (void)stuck->C();  // started and never read: every tick after the first is dropped
  auto w = ticker_->Watch();
  struct Seen {
    Time tick;
    std::map<std::string, int64_t> dropped;
  };
  Chan<Seen> seen(8);
  std::shared_ptr<Subscriber> made;     // by the watcher on its 2nd tick
  std::shared_ptr<Chan<Time>> watched;  // by the watcher on its 3rd tick
  std::thread watcher([&] {
    int n = 0;
    while (auto t = w->Recv()) {
      ++n;
      Seen s{*t, ticker_->DroppedDetails()};
      if (n == 2) (void)(made = ticker_->Subscribe("made"))->C();
      if (n == 3) watched = ticker_->Watch();
      if (n == 5) ticker_->Stop();
      if (seen.Send(std::move(s)) != ChanStatus::kOk) return;
    }
    seen.Close();
  });
  // A failed assertion returns early: end the watcher (the stop closes its watch, the close
  // its queue) and join it, or its joinable thread would abort the whole binary.
  struct JoinWatcher {
    Ticker& ticker;
    Chan<Seen>& seen;
    std::thread& watcher;
    ~JoinWatcher() {
      if (!watcher.joinable()) return;
      ticker.Stop();
      seen.Close();
      watcher.join();
    }
  } join_watcher{*ticker_, seen, watcher};
  auto next = [&] { return RealClock().RecvFor(seen, 10s); };  // none: the watcher hangs
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    if (i < 5) {
      Tick();
    } else {
      clock_.Advance(1s);  // the clock task ends on the watcher's stop: no timer to wait for
    }
    auto s = next();
    ASSERT_TRUE(s.has_value());
    const Time want = kT0 + std::chrono::seconds(1 + i);
    EXPECT_EQ(s->tick, want);
    EXPECT_EQ(s->dropped["stuck"], i - 1);
    EXPECT_EQ(s->dropped["ticker"], i - 1);
    if (i >= 3) {
      EXPECT_EQ(made->C().TryRecv(), want);  // subscribed from the 2nd wake-up, read
    }
    if (i == 4) {
      EXPECT_EQ(watched->TryRecv(), want);  // made in the 3rd wake-up: the 4th tick first
    }
  }
  watcher.join();
  EXPECT_FALSE(next().has_value()) << "a tick after the stop";
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_EQ(watched->Recv(), kT0 + 6s);  // the last tick, still queued, then closed
  EXPECT_FALSE(watched->Recv().has_value());
  stuck->Unsubscribe();
  made->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, StopClosesEveryQueueAndFinishWaitsForTheLastLetGo) {
  auto a = ticker_->Subscribe("a");
  auto b = ticker_->Subscribe("b");
  auto unstarted = ticker_->Subscribe("c");
  auto& ac = a->C();
  auto& bc = b->C();
  Tick();
  EXPECT_FALSE(ticker_->Stopped());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().Closed());
  ticker_->Stop();  // a second Stop does nothing
  // The clock task closes the queues; a tick already queued is still received first.
  EXPECT_TRUE(ac.Recv().has_value());
  EXPECT_FALSE(ac.Recv().has_value());
  EXPECT_TRUE(bc.Recv().has_value());
  EXPECT_FALSE(bc.Recv().has_value());
  EXPECT_FALSE(unstarted->C().Recv().has_value());

  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C().Closed());

  a->Unsubscribe();
  b->Unsubscribe();
  unstarted->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().Closed());
  late->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
  late->Unsubscribe();  // letting go twice is harmless
  EXPECT_FALSE(ticker_->IsSubscribed("late"));
}

TEST_F(TickerTest, StopWithNothingRegisteredFinishesAtOnce) {
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST(TickerStop, StopDuringAlignmentClosesQueues) {
  FakeClock clock(kT0 + 300ms);
  auto t = New(1s, 1s, clock);
  auto sub = t->Subscribe("a");
  ASSERT_TRUE(clock.WaitForTimers(1));
  t->Stop();
  EXPECT_FALSE(sub->C().Recv().has_value());
  sub->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
}

TEST_F(TickerTest, ResubscribingReplacesTheEarlierSubscriber) {
  auto first = ticker_->Subscribe("n");
  first->C();
  Tick(3);  // two drops
  auto second = ticker_->Subscribe("n");
  EXPECT_TRUE(first->C().TryRecv().has_value());
  EXPECT_TRUE(first->C().Closed());
  EXPECT_FALSE(second->C().Closed());
  Tick(2);  // one more drop
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"n", 3}, {"ticker", 3}}));

  // The replaced subscriber letting go must not remove its replacement.
  first->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("n"));
  Tick();
  EXPECT_EQ(ticker_->Dropped(), 4);

  // Nor when the earlier queue was already closed when it was replaced.
  second->Nuke();
  auto third = ticker_->Subscribe("n");
  second->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("n"));
  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh().Closed());
  third->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, NukeClosesTheQueueAndKeepsTheName) {
  auto sub = ticker_->Subscribe("n");
  auto& ch = sub->C();
  sub->Nuke();
  Tick();
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_TRUE(ticker_->IsSubscribed("n"));
  EXPECT_FALSE(sub->NukedByDroppedRate());
}

// Plays a list of recorded outcomes: 'D' ticks with an empty queue (a delivery), 'L' ticks
// with the previous tick still queued (a loss), '-' ticks after a loss with the tick still
// queued (a loss that is counted but not recorded).
class DropRateTest : public TickerTest {
 protected:
  void Play(Subscriber& sub, const std::string& outcomes) {
    auto& ch = sub.C();
    for (char c : outcomes) {
      if (c == 'D') (void)ch.TryRecv();
      Tick();
    }
  }
};

TEST_F(DropRateTest, ClosesWhenTooFewOfTheLast32Delivered) {
  struct Case {
    std::string history;  // 31 recorded outcomes before the deciding loss
    bool nuked;
  };
  std::string d29 = "DLDL" + std::string(27, 'D');    // 29 deliveries
  std::string d28 = "DLDLDL" + std::string(25, 'D');  // 28 deliveries
  const Case cases[] = {{d29, false}, {d28, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history);
    ASSERT_EQ(c.history.size(), 31u);
    auto sub = ticker_->Subscribe("r");
    sub->NukeOnDroppedRate(10);
    Play(*sub, c.history);
    EXPECT_FALSE(sub->C().Closed());
    Play(*sub, "DL");  // the deciding loss: 29 or 28 deliveries among 32 outcomes
    EXPECT_EQ(sub->NukedByDroppedRate(), c.nuked);
    EXPECT_EQ(sub->C().Closed(), c.nuked);
    sub->Unsubscribe();
  }
}

TEST_F(DropRateTest, RunOfLossesCountsOnceAndRuleCanBeTurnedOff) {
  auto sub = ticker_->Subscribe("r");
  sub->NukeOnDroppedRate(10);
  Play(*sub, std::string(31, 'D') + "L" + std::string(60, '-'));
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_FALSE(sub->C().Closed());
  EXPECT_EQ(ticker_->Dropped(), 61);

  for (int pct : {0, 100, -3}) {
    sub->NukeOnDroppedRate(pct);  // off
    Play(*sub, std::string(40, 'D') + std::string(40, 'L'));
    EXPECT_FALSE(sub->C().Closed());
  }
}

TEST(TickerConcurrency, SubscribersReadersAndStopRace) {
  FakeClock clock(kT0);
  auto t = New(1s, 1s, clock);
  std::atomic<int> received{0}, ready{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      auto sub = t->Subscribe("task" + std::to_string(i % 4));
      if (i % 3 == 0) sub->SetPeriod(2, 0);
      auto& ch = sub->C();
      ready.fetch_add(1);
      while (ch.Recv()) {
        received.fetch_add(1);
        (void)t->DroppedDetails();
        (void)t->IsSubscribed("task0");
      }
      sub->Unsubscribe();
    });
  }
  std::thread dry([&] {
    auto sub = t->DrySubscribe("dry");
    t->StopCh().Wait();
    sub->Unsubscribe();
  });
  std::thread watcher([&] {
    auto w = t->Watch();
    while (w->Recv()) (void)t->Dropped();
  });
  // Ticks start once every task has subscribed; a loaded machine may start threads late.
  ASSERT_TRUE(base::testing::Eventually([&] { return ready.load() == 8; }))
      << ready.load() << " of 8 tasks subscribed";
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(1s);
  }
  t->Stop();
  for (auto& th : tasks) th.join();
  dry.join();
  watcher.join();
  t->FinishCh().Wait();
  EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace qn::core::polytick
