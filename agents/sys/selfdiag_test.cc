// The self-metric reporters: every point's name, type and value, on synthetic ticks.
#include "agents/sys/selfdiag.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api-client/api_client.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::sys {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;
using core::telemetry::Specimen;
using Points = core::telemetry::PointSet;

Specimen pt(const std::string& name, double v, uint8_t type) { return Specimen{name, v, type}; }

Points points(std::initializer_list<Specimen> ps) { return Points(ps); }

TEST(GetApiTraffic, PointsPerTick) {
  using api_client::Stats;
  struct Step {
    Stats stats;
    Points want;
  } steps[] = {
      {Stats{0, 0, {}}, points({pt("agents.vuraz_metrics.api.total.req_count", 0, 'd'),
                                pt("agents.vuraz_metrics.api.total.bytes_sent", 0, 'd')})},
      {Stats{3, 300, {{"hosts", 200}, {"Events-X", 100}}},
       points({pt("agents.vuraz_metrics.api.total.req_count", 3, 'd'),
               pt("agents.vuraz_metrics.api.total.bytes_sent", 300, 'd'),
               pt("agents.all.api.total.bytes_sent", 300, 'c'),
               pt("agents.all.api.total.req_count", 3, 'c'),
               pt("agents.vuraz_metrics.api.hosts.bytes_sent", 200, 'd'),
               pt("agents.vuraz_metrics.api.events_x.bytes_sent", 100, 'd')})},
      // No traffic since the previous tick: no "agents.all" points.
      {Stats{3, 300, {{"hosts", 200}, {"Events-X", 100}}},
       points({pt("agents.vuraz_metrics.api.total.req_count", 3, 'd'),
               pt("agents.vuraz_metrics.api.total.bytes_sent", 300, 'd'),
               pt("agents.vuraz_metrics.api.hosts.bytes_sent", 200, 'd'),
               pt("agents.vuraz_metrics.api.events_x.bytes_sent", 100, 'd')})},
      // A request without a body: only the request count grew.
      {Stats{4, 300, {{"hosts", 200}, {"Events-X", 100}}},
       points({pt("agents.vuraz_metrics.api.total.req_count", 4, 'd'),
               pt("agents.vuraz_metrics.api.total.bytes_sent", 300, 'd'),
               pt("agents.all.api.total.req_count", 1, 'c'),
               pt("agents.vuraz_metrics.api.hosts.bytes_sent", 200, 'd'),
               pt("agents.vuraz_metrics.api.events_x.bytes_sent", 100, 'd')})},
      // A new segment among the others: every segment's name still goes with its own count.
      {Stats{5, 350, {{"hosts", 200}, {"Agents", 50}, {"Events-X", 100}}},
       points({pt("agents.vuraz_metrics.api.total.req_count", 5, 'd'),
               pt("agents.vuraz_metrics.api.total.bytes_sent", 350, 'd'),
               pt("agents.all.api.total.bytes_sent", 50, 'c'),
               pt("agents.all.api.total.req_count", 1, 'c'),
               pt("agents.vuraz_metrics.api.agents.bytes_sent", 50, 'd'),
               pt("agents.vuraz_metrics.api.hosts.bytes_sent", 200, 'd'),
               pt("agents.vuraz_metrics.api.events_x.bytes_sent", 100, 'd')})},
  };
  Chan<Sample> out(400);
  Chan<Time> ticks(1);
  auto state = checkin::Start("GetApiTraffic");
  size_t i = 0;
  std::thread t([&] {
    detail::GetApiTraffic(out, 42, "Vuraz-Metrics", ticks, state,
                          [&] { return steps[std::min(i, std::size(steps) - 1)].stats; });
  });
  for (; i < std::size(steps); ++i) {
    Time tick = Time(std::chrono::seconds(1700000000 + i)) + 300ms;
    ASSERT_EQ(ticks.Send(tick), ChanStatus::kOk);
    auto s = out.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, 1700000000u + i);
    EXPECT_EQ(s->Points, steps[i].want) << "step " << i;
  }
  ticks.Close();
  t.join();
  EXPECT_EQ(checkin::GetStatus("GetApiTraffic"), "OK");
}

// The real counters of the API client: requests to the fake API show up as totals.
TEST(GetApiTraffic, ReadsTheApiClientCounters) {
  auto api = tests::fakeapi::FakeApi::Start();
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE(tests::fakeapi::TrustForTransport(**api));
  api_client::SetApiURI((*api)->BaseURL());
  auto client = api_client::NewClient("tok");
  api_client::Event e;
  ASSERT_TRUE(client->Events.Create(e));
  ASSERT_TRUE(client->Events.Create(e));
  auto reqs = (*api)->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  double bytes = static_cast<double>(reqs[0].raw_body.size() + reqs[1].raw_body.size());

  Chan<Sample> out(400);
  Chan<Time> ticks(1);
  std::thread t([&] { GetApiTraffic(out, 1, "a", ticks, nullptr); });
  ASSERT_EQ(ticks.Send(Time(std::chrono::seconds(5))), ChanStatus::kOk);
  auto s = out.Recv();
  ticks.Close();
  t.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points, points({pt("agents.a.api.total.req_count", 2, 'd'),
                               pt("agents.a.api.total.bytes_sent", bytes, 'd'),
                               pt("agents.all.api.total.bytes_sent", bytes, 'c'),
                               pt("agents.all.api.total.req_count", 2, 'c'),
                               pt("agents.a.api.events.bytes_sent", bytes, 'd')}));
}

// A ticker whose counts the test sets.
class FakeTicker : public core::polytick::Ticker {
 public:
  void Set(std::map<std::string, int64_t> details) {
    std::lock_guard<std::mutex> l(mu_);
    int64_t total = 0;
    for (auto& [k, v] : details) total += v;
    details["ticker"] = total;
    details_ = std::move(details);
    total_ = total;
  }
  void SetStopped() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
    }
    stop_.Close();
  }
  int64_t Dropped() override {
    std::lock_guard<std::mutex> l(mu_);
    return total_;
  }
  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> l(mu_);
    return details_;
  }
  bool Stopped() override {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }
  std::shared_ptr<core::polytick::Subscriber> DrySubscribe(const std::string&) override {
    return nullptr;
  }
  const Signal& FinishCh() override { return sig_; }
  bool IsSubscribed(const std::string&) override { return false; }
  void Stop() override {}
  const Signal& StopCh() override { return stop_; }
  std::shared_ptr<core::polytick::Subscriber> Subscribe(const std::string&) override {
    return nullptr;
  }
  // None unless the test gives it ticks to show.
  std::shared_ptr<Chan<Time>> Watch() override { return beat; }
  std::shared_ptr<Chan<Time>> beat;

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> details_{{"ticker", 0}};
  int64_t total_ = 0;
  bool stopped_ = false;
  Signal sig_;
  Signal stop_;
};

TEST(GetMissedMultiticks, PointsPerSecondUntilEveryTickerStops) {
  FakeClock clock;
  FakeTicker a, b;
  Chan<Sample> out(400);
  std::thread t([&] { GetMissedMultiticks(out, 9, "Vuraz-Metrics", {&a, &b}, clock); });
  auto second = [&] {
    EXPECT_TRUE(clock.WaitForTimers(1));
    clock.Advance(1s);
    auto s = out.Recv();
    EXPECT_TRUE(s);
    if (s) {
      EXPECT_EQ(s->Host, 9u);
      EXPECT_EQ(s->Timestamp, static_cast<Ts>(clock.UnixSeconds()));
    }
    return s ? s->Points : Points{};
  };
  const std::string total = "agents.vuraz_metrics.dropped_ticks";
  EXPECT_EQ(second(), points({pt(total, 0, 'c')}));

  a.Set({{"getStatus", 2}, {"idle", 0}, {"!!!", 5}});
  b.Set({{"Size-Poller", 1}});
  EXPECT_EQ(second(),
            points({pt(total, 8, 'c'), pt("agents.vuraz_metrics.getstatus.dropped_ticks", 2, 'g'),
                    pt("agents.vuraz_metrics.size_poller.dropped_ticks", 1, 'g')}));
  // Unchanged totals: the sum alone, still the running total.
  EXPECT_EQ(second(), points({pt(total, 8, 'c')}));

  a.Set({{"getStatus", 3}, {"!!!", 5}});
  EXPECT_EQ(second(), points({pt(total, 9, 'c'),
                              pt("agents.vuraz_metrics.getstatus.dropped_ticks", 3, 'g')}));

  // One of two stopped: its stop wakes the wait (one sample at once), and samples go on.
  a.SetStopped();
  auto early = out.Recv();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Points, points({pt(total, 9, 'c')}));
  EXPECT_EQ(second(), points({pt(total, 9, 'c')}));
  // The last one stopped: the reporter returns at once (the shutdown waits for it), without a
  // sample, and with no clock moved.
  b.SetStopped();
  t.join();
  EXPECT_EQ(out.Size(), 0u);
}

// With ticks to show, the ticks make the seconds (stamped with the tick's second, no timer
// of its own firing); a tick 500 ms overdue makes the reporter go on by its own clock every
// second, and a late tick of a second it reported that way gives no second sample.
TEST(GetMissedMultiticks, TicksDriveTheSecondsAndAStalledTickerFallsBackToItsOwnClock) {
  FakeClock clock(Time(std::chrono::seconds(1700000000)));
  FakeTicker a;
  a.beat = std::make_shared<Chan<Time>>(1);
  Chan<Sample> out(400);
  std::thread t([&] { GetMissedMultiticks(out, 9, "agent", {&a}, clock); });
  const std::string total = "agents.agent.dropped_ticks";
  auto next = [&] {
    auto s = RealClock().RecvFor(out, 10s);
    EXPECT_TRUE(s);
    return s ? std::make_pair(s->Timestamp, s->Points) : std::make_pair(Ts{0}, Points{});
  };
  // Moves the clock once the reporter waits again.
  auto advance = [&](Duration d) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(d);
  };
  // A tick stamped `back` before the current time, once the reporter has taken the one
  // before: the one-slot queue has room again only then.
  auto tick = [&](Duration back = Duration::zero()) {
    auto give_up = RealClock().After(20s);
    ASSERT_EQ(a.beat->Send(clock.Now() - back, give_up.get()), ChanStatus::kOk)
        << "the reporter never took the tick before";
  };

  // Ticks 300 ms into the second: each one is a sample of its second, at once.
  advance(1300ms);
  tick();
  EXPECT_EQ(next(), std::make_pair(Ts{1700000001}, points({pt(total, 0, 'c')})));
  a.Set({{"getStatus", 4}});
  advance(1s);
  tick();
  EXPECT_EQ(next(), std::make_pair(Ts{1700000002},
                                   points({pt(total, 4, 'c'),
                                           pt("agents.agent.getstatus.dropped_ticks", 4, 'g')})));
  // The ticker stalls: nothing until the tick is 500 ms overdue, then one sample a second.
  advance(1s);
  EXPECT_EQ(out.Size(), 0u);
  advance(500ms);
  EXPECT_EQ(next(), std::make_pair(Ts{1700000003}, points({pt(total, 4, 'c')})));
  advance(1s);
  EXPECT_EQ(next(), std::make_pair(Ts{1700000004}, points({pt(total, 4, 'c')})));
  // A tick of 1700000003, stamped before the reporter's own samples and taken after them,
  // and the late tick of 1700000004 are passed over; the next second's tick is reported at
  // once.
  tick(1s);
  tick();
  advance(500ms);
  tick();
  EXPECT_EQ(next(), std::make_pair(Ts{1700000005}, points({pt(total, 4, 'c')})));
  advance(1s);
  tick();
  EXPECT_EQ(next(), std::make_pair(Ts{1700000006}, points({pt(total, 4, 'c')})));
  a.SetStopped();
  t.join();
  EXPECT_EQ(out.Size(), 0u);
}

// The real ticker on a fake clock, past its alignment and waiting for its first tick.
class GetMissedMultiticksOnRealTicker : public ::testing::Test {
 protected:
  void SetUp() override {
    ticker = core::polytick::New(1s, 1s, clock);
    ASSERT_TRUE(clock.WaitForTimers(1));  // the ticker's alignment
    clock.Advance(1s);
    ASSERT_TRUE(clock.WaitForTimers(1));
  }

  FakeClock clock{Time(std::chrono::seconds(1700000000))};
  std::unique_ptr<core::polytick::Ticker> ticker;
};

// On the real ticker: one sample per tick, each with the counts of the delivery pass that
// woke it, and the ticker's stop ends the reporter.
TEST_F(GetMissedMultiticksOnRealTicker, FollowsTheRealTicker) {
  auto dry = ticker->DrySubscribe("GetMissedMultiticks");
  auto slow = ticker->Subscribe("slow");
  (void)slow->C();  // started, never read
  Chan<Sample> out(400);
  std::thread t([&] { GetMissedMultiticks(out, 9, "agent", {ticker.get()}, clock); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the ticker's and the reporter's waits
  const std::string total = "agents.agent.dropped_ticks";
  for (int i = 0; i < 4; ++i) {
    clock.Advance(1s);
    auto s = RealClock().RecvFor(out, 10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, Ts(1700000002 + i));
    Points want = points({pt(total, i, 'c')});
    if (i > 0) want.Set("agents.agent.slow.dropped_ticks", i, 'g');
    EXPECT_EQ(s->Points, want) << i;
    ASSERT_TRUE(clock.WaitForTimers(2));
  }
  ticker->Stop();
  t.join();
  EXPECT_EQ(out.Size(), 0u);
  slow->Unsubscribe();
  dry->Unsubscribe();
}

// A step of the wall clock half a second back makes the real ticker deliver a tick of the
// second already reported: it gives no second sample, and the next seconds come on time.
TEST_F(GetMissedMultiticksOnRealTicker, AWallClockStepBackGivesNoSecondTwice) {
  auto dry = ticker->DrySubscribe("GetMissedMultiticks");
  Chan<Sample> out(400);
  std::thread t([&] { GetMissedMultiticks(out, 9, "agent", {ticker.get()}, clock); });
  ASSERT_TRUE(clock.WaitForTimers(2));
  auto second = [&]() -> Ts {
    auto s = RealClock().RecvFor(out, 10s);
    EXPECT_TRUE(s);
    return s ? s->Timestamp : 0;
  };
  clock.Advance(1s);
  EXPECT_EQ(second(), Ts(1700000002));
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.StepWall(-500ms);
  clock.Advance(1s);  // the tick stamped 1700000002.5
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(500ms);  // the wall clock's next whole second
  EXPECT_EQ(second(), Ts(1700000003));
  for (Ts want : {Ts(1700000004), Ts(1700000005)}) {
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(1s);
    EXPECT_EQ(second(), want);
  }
  ticker->Stop();
  t.join();
  EXPECT_EQ(out.Size(), 0u);
  dry->Unsubscribe();
}

}  // namespace
}  // namespace qn::agents::sys
