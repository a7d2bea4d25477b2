// The event reporter with synthetic ticks: common types held and rate-limited, durable
// types retried on a fake clock, the flush when the ticks end, and one event through the
// API client to the fake API.
#include "agents/eventreporter/eventreporter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/task/task.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::eventreporter {
namespace {

using log::logtest::CaptureSink;

using namespace std::chrono_literals;

// Records every Create (the UUIDs); fails while the event's UUID is in `failing`.
class Recorder final : public EventClient {
 public:
  Status Create(Event& e) override {
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back(e.UUID);
    cv_.notify_all();
    if (failing_.count(e.UUID)) return Err("503 Service Unavailable");
    return Ok();
  }
  void Fail(const std::string& uuid, bool on) {
    std::lock_guard<std::mutex> l(mu_);
    if (on)
      failing_.insert(uuid);
    else
      failing_.erase(uuid);
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return sent_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::set<std::string> failing_;
};

Event ev(const std::string& uuid, const std::string& type) {
  Event e;
  e.UUID = uuid;
  e.Type = type;
  e.Start = 1700000000;
  return e;
}

constexpr const char* kCommon = "Database Connection Error";

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetTypes();
    sink_ = std::make_shared<CaptureSink>(CaptureSink::kStripped);
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
  }
  void TearDown() override {
    stop();
    log::Writer().SetSink(saved_);
    detail::ResetTypes();
  }

  void start(Duration resend = 1h, EventClient* client = nullptr) {
    EventClient* c = client ? client : &rec_;
    loop_ = std::thread(
        [this, c, resend] { ReportEvents(*c, events_, ticks_, resend, &finished_, clock_); });
  }

 public:
  void stop() {
    ticks_.Close();
    if (loop_.joinable()) loop_.join();
  }

 protected:
  void event(const Event& e) { ASSERT_EQ(events_.TrySend(e), ChanStatus::kOk); }

  FakeClock clock_;
  Time base_ = Time(std::chrono::seconds(1700000000));
  Recorder rec_;
  Chan<Event> events_{40};
  Chan<Time> ticks_{0};
  Signal finished_;
  std::thread loop_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> saved_;
};

// The loop's steps in order: common types once per resend period, others at once.
TEST_F(ReporterTest, CommonTypeOncePerResendPeriod) {
  AddCommonType(kCommon);
  detail::Reporter r(rec_, 1h, nullptr);
  auto at = [&](Duration d) { return std::optional<Time>(base_ + d); };
  EXPECT_FALSE(r.Holding());
  r.OnEvent(ev("c1", kCommon));
  EXPECT_TRUE(r.Holding());          // ticks are of use now
  r.OnEvent(ev("other1", "Stall"));  // not common: sent at once
  EXPECT_EQ(rec_.Sent(), std::vector<std::string>{"other1"});
  r.OnTick(at(0s));
  EXPECT_FALSE(r.Holding());
  EXPECT_EQ(rec_.Sent(), (std::vector<std::string>{"other1", "c1"}));

  r.OnEvent(ev("c2", kCommon));  // ten minutes later: dropped at the next tick
  r.OnTick(at(10min));
  r.OnEvent(ev("c3", kCommon));  // exactly one period after the send: not yet
  r.OnTick(at(1h));
  r.OnEvent(ev("c4", kCommon));  // 61 minutes after the send
  r.OnEvent(ev("c5", kCommon));  // replaces c4 before the tick
  r.OnTick(at(61min));
  EXPECT_EQ(rec_.Sent(), (std::vector<std::string>{"other1", "c1", "c5"}));
  r.OnTick(at(3h));  // nothing held: nothing sent

  // A failed send counts as sent: nothing of the type for another period.
  rec_.Fail("c6", true);
  r.OnEvent(ev("c6", kCommon));
  r.OnTick(at(4h));
  r.OnEvent(ev("c7", kCommon));
  r.OnTick(at(4h + 30min));
  EXPECT_EQ(rec_.Sent(), (std::vector<std::string>{"other1", "c1", "c5", "c6"}));

  // Types are held apart; the end sends whatever is held, within the period or not.
  AddCommonType("Other Common");
  r.OnEvent(ev("c8", kCommon));
  r.OnEvent(ev("o1", "Other Common"));
  r.OnTick(std::nullopt);
  EXPECT_EQ(rec_.Sent(), (std::vector<std::string>{"other1", "c1", "c5", "c6", "c8", "o1"}));

  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[INFO] created event other1/1700000000 (Stall)");
  EXPECT_EQ(lines[1], "[INFO] created event c1/1700000000 (Database Connection Error)");
  EXPECT_EQ(lines[3], "[WARN] error sending event to API: 503 Service Unavailable");
}

// The loop tells which ticks it has a use for: none until a common event is held, every one
// while it is; a non-common event changes nothing.
TEST_F(ReporterTest, LoopWantsTicksOnlyWhileHolding) {
  AddCommonType(kCommon);
  std::mutex mu;
  std::vector<Time> limits;
  auto last = [&] {
    std::lock_guard<std::mutex> l(mu);
    return limits;
  };
  loop_ = std::thread([this, &mu, &limits] {
    ReportEvents(rec_, events_, ticks_, 1h, &finished_, clock_, [&](Time t) {
      std::lock_guard<std::mutex> l(mu);
      limits.push_back(t);
    });
  });
  ASSERT_EQ(ticks_.Send(base_), ChanStatus::kOk);  // taken: the loop is set up
  event(ev("s1", "Stall"));
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(last(), std::vector<Time>{Time::max()});
  event(ev("c1", kCommon));
  ASSERT_EQ(ticks_.Send(base_ + 1s), ChanStatus::kOk);  // a hand-over: c1 was taken first
  ASSERT_TRUE(rec_.WaitFor(2));
  ASSERT_EQ(ticks_.Send(base_ + 2s), ChanStatus::kOk);  // the loop waits again
  EXPECT_EQ(last(), (std::vector<Time>{Time::max(), Time{}, Time::max()}));
  stop();
}

// The loop over its queues: a closed event queue is let go, and closing the ticks sends the
// held events and closes the finished signal.
TEST_F(ReporterTest, FlushWhenTicksEnd) {
  AddCommonType(kCommon);
  start(1h);
  event(ev("c1", kCommon));
  ASSERT_EQ(ticks_.Send(base_), ChanStatus::kOk);
  ASSERT_TRUE(rec_.WaitFor(1));
  event(ev("c2", kCommon));  // within the period: only the end lets it out
  event(ev("other", "Stall"));
  ASSERT_TRUE(rec_.WaitFor(2));  // c2 was taken before "other"
  events_.Close();
  ASSERT_EQ(ticks_.Send(base_ + 1s), ChanStatus::kOk);  // ticks still served: c2 dropped
  ASSERT_EQ(ticks_.Send(base_ + 2s), ChanStatus::kOk);
  EXPECT_EQ(rec_.Sent(), (std::vector<std::string>{"c1", "other"}));
  EXPECT_FALSE(finished_.Closed());
  stop();
  EXPECT_TRUE(finished_.Closed());

  // Again, with an event held at the end.
  Chan<Event> events(40);
  Chan<Time> ticks(0);
  ASSERT_EQ(events.TrySend(ev("c3", kCommon)), ChanStatus::kOk);
  ticks.Close();
  Signal done;
  ReportEvents(rec_, events, ticks, 1h, &done, clock_);
  EXPECT_EQ(rec_.Sent(), (std::vector<std::string>{"c1", "other", "c3"}));
  EXPECT_TRUE(done.Closed());
}

TEST_F(ReporterTest, DurableRetriedUntilAccepted) {
  AddDurableType("Fault");
  AddDurableType(kCommon);
  AddCommonType(kCommon);
  start(1h);
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the durable sender waits for its first retry

  rec_.Fail("f1", true);
  event(ev("f1", "Fault"));
  ASSERT_TRUE(rec_.WaitFor(1));
  rec_.Fail("f2", true);
  event(ev("f2", "Fault"));  // the latest failed one of its type replaces f1
  ASSERT_TRUE(rec_.WaitFor(2));
  rec_.Fail("f2", false);

  // The held common event of a type that is also durable goes through the durable sender.
  event(ev("c1", kCommon));
  ASSERT_EQ(ticks_.Send(base_), ChanStatus::kOk);
  ASSERT_TRUE(rec_.WaitFor(3));

  clock_.Advance(kDurableRetryPeriod);
  ASSERT_TRUE(rec_.WaitFor(4));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // re-armed after the retries
  clock_.Advance(kDurableRetryPeriod);   // nothing unsent is left
  ASSERT_TRUE(clock_.WaitForTimers(1));
  stop();
  EXPECT_EQ(rec_.Sent(), (std::vector<std::string>{"f1", "f2", "c1", "f2"}));
}

// Adds a durable type while the reporter runs (from inside its first send).
class AddsDurableType final : public EventClient {
 public:
  Status Create(Event&) override {
    AddDurableType("Late");
    return Ok();
  }
};

TEST_F(ReporterTest, DurableTypeAfterStartCrashes) {
  // The durable set is empty at the start, so there is no durable sender to serve the type.
  AddsDurableType client;
  event(ev("first", "Stall"));
  event(ev("x", "Late"));
  std::string crash;
  try {
    ReportEvents(client, events_, ticks_, 1h, &finished_, clock_);
  } catch (const Crash& c) {
    crash = c.message();
  }
  EXPECT_EQ(crash, "Event registered after ReportEvents");
  EXPECT_TRUE(finished_.Closed());
}

// Through the API client: the event is posted to "/v2/events" with the group filled in.
TEST_F(ReporterTest, SendsThroughTheApi) {
  auto api = tests::fakeapi::FakeApi::Start();
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE(tests::fakeapi::TrustForTransport(**api));
  api_client::SetApiURI((*api)->BaseURL());
  auto client = api_client::NewClient("tok");
  EventsClient events(client->Events);
  struct Stop {  // the loop ends before the client goes, whatever the test's outcome
    ReporterTest* t;
    ~Stop() { t->stop(); }
  } guard{this};
  start(1h, &events);
  event(ev("u-1", "Stall"));
  ASSERT_TRUE((*api)->WaitForRequests(1));
  stop();
  auto r = (*api)->Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/events");
  ASSERT_TRUE(r.json);
  EXPECT_EQ((*r.json)["uuid"], "u-1");
  EXPECT_EQ((*r.json)["group"], "system");
}

}  // namespace
}  // namespace qn::agents::eventreporter
