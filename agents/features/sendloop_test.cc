// The publication schedule (one step per tick, against a recording publisher) and SendLoop
// against the fake API over HTTPS.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "agents/features/features.h"
#include "base/task/task.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::features {
namespace {

using log::logtest::CaptureSink;

using S = ServiceState;
using Sev = ServiceStateSeverity;
using api_client::AgentFeature;

class Recorder final : public ApiClient {
 public:
  Status PublishFeatures(uint64_t host, const std::string& agent,
                         const std::vector<AgentFeature>& features) override {
    EXPECT_EQ(host, 7u);
    EXPECT_EQ(agent, "qn-vuraz-metrics");
    calls.push_back(features);
    if (fail) return Err("connection refused");
    return Ok();
  }
  std::vector<std::vector<AgentFeature>> calls;
  bool fail = false;
};

std::vector<std::string> names(const std::vector<AgentFeature>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Name);
  return out;
}

class SendLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::Reset();
    SetClock(&clock_);
    sink_ = std::make_shared<CaptureSink>(CaptureSink::kWhole);
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    t0_ = clock_.UnixSeconds();
  }
  void TearDown() override {
    log::Writer().SetSink(saved_);
    SetClock(nullptr);
    detail::Reset();
  }

  // Ticks every second from `from` to `to` (inclusive) and returns the seconds at which a
  // publication was attempted.
  // A tick before the limit the publisher last gave (through skip()) is not handed to it,
  // as the ticker spares a waiting loop those.
  std::vector<int64_t> run(detail::Publisher& p, int64_t from, int64_t to) {
    std::vector<int64_t> at;
    for (int64_t t = from; t <= to; ++t) {
      if (Time(std::chrono::seconds(t)) < limit_) continue;
      size_t before = rec_.calls.size();
      p.OnTick(t);
      if (rec_.calls.size() != before) at.push_back(t - t0_);
    }
    return at;
  }

  // The captured lines as "[LEVEL] message", without date, time and pid.
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (auto& l : sink_->Take()) {
      std::string s = l.substr(std::min(l.find('['), l.size()));
      auto p = s.find(" pid[");
      if (p != std::string::npos) s.erase(p, s.find("] ", p) + 1 - p);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(std::move(s));
    }
    return out;
  }

  // The publisher's limit setter.
  std::function<void(Time)> skip() {
    return [this](Time t) { limit_ = t; };
  }

  FakeClock clock_;
  int64_t t0_ = 0;
  Time limit_{};
  Recorder rec_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> saved_;
};

// The schedule is the same whether the publisher gets every tick or only those from the
// limits it gives (quiet spells included: a change hands it every tick again).
class ScheduleTest : public SendLoopTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(EveryTickOrSpared, ScheduleTest, ::testing::Bool());

TEST_P(ScheduleTest, Schedule) {
  FeaturePtr a = Register("a", "first");
  FeaturePtr b = Register("b", "second");
  FeaturePtr c = Register("c", "third");
  c->SetState(S::kFailed);
  detail::Publisher p("qn-vuraz-metrics", 7, &rec_, t0_,
                      GetParam() ? skip() : std::function<void(Time)>());

  // The first publication goes out at +15 with everything; the log line shows the full list.
  EXPECT_EQ(run(p, t0_, t0_ + 15), std::vector<int64_t>{15});
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(names(rec_.calls[0]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rec_.calls[0][0].State, "Uninitialized");
  EXPECT_EQ(rec_.calls[0][0].Severity, "?");
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("[INFO] features.SendLoop: []api_client.AgentFeature{", 0), 0u) << l[0];

  // A quiet spell, then a burst over three seconds: one publication 3 s after the tick that
  // saw the first change. c is set again to its state: its time stamp moves, but it is
  // neither marked changed nor among the changed records.
  EXPECT_TRUE(run(p, t0_ + 16, t0_ + 40).empty());
  clock_.Advance(std::chrono::seconds(40));
  a->SetState(S::kOk);
  EXPECT_TRUE(run(p, t0_ + 41, t0_ + 42).empty());
  b->SetAttribute("version", "4.1");
  c->SetState(S::kFailed);
  EXPECT_EQ(run(p, t0_ + 43, t0_ + 50), std::vector<int64_t>{44});
  ASSERT_EQ(rec_.calls.size(), 2u);
  EXPECT_EQ(names(rec_.calls[1]), (std::vector<std::string>{"a", "b", "c"}));
  l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0],
            "[INFO] features.SendLoop changed: []api_client.AgentFeature{"
            "api_client.AgentFeature{Name:\"a\", Description:\"first\", State:\"Ok\", "
            "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), "
            "Ts:0x6553f128}, "
            "api_client.AgentFeature{Name:\"b\", Description:\"second\", State:\"Uninitialized\", "
            "Severity:\"?\", StateExtra:\"\", Attributes:map[string]string{\"version\":\"4.1\"}, "
            "Ts:0x6553f128}}");
  EXPECT_EQ(rec_.calls[1][2].Ts, 0x6553f128u);
  a->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "timeout");

  // Changes within 15 s after a publication go out at once when the 15 s are over.
  EXPECT_EQ(run(p, t0_ + 51, t0_ + 60), std::vector<int64_t>{59});
  l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("changed: []api_client.AgentFeature{api_client.AgentFeature{Name:\"a\""),
            std::string::npos);
  EXPECT_EQ(l[0].find("Name:\"b\""), std::string::npos) << l[0];
  EXPECT_EQ(l[0].find("Name:\"c\""), std::string::npos) << l[0];
  EXPECT_EQ(rec_.calls[2].size(), 3u);

  // A failure: warning, the whole set again 37 s later, then the normal spacing.
  rec_.fail = true;
  b->SetState(S::kDisabled);
  EXPECT_EQ(run(p, t0_ + 61, t0_ + 100), (std::vector<int64_t>{74}));
  l = logs();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1], "[WARN] SendLoop error: connection refused");
  rec_.fail = false;
  EXPECT_EQ(run(p, t0_ + 101, t0_ + 130), (std::vector<int64_t>{111}));
  l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("changed: []api_client.AgentFeature{api_client.AgentFeature{Name:\"b\""),
            std::string::npos)
      << l[0];

  // A change undone before the loop looks: the flag was set, nothing differs, nothing goes
  // out and nothing is logged.
  EXPECT_TRUE(run(p, t0_ + 131, t0_ + 140).empty());
  a->SetState(S::kOk);
  a->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "timeout");
  EXPECT_TRUE(run(p, t0_ + 141, t0_ + 200).empty());
  EXPECT_TRUE(logs().empty());

  // A restarted loop has no last published set: the next change publishes everything.
  detail::Publisher restarted("qn-vuraz-metrics", 7, &rec_, t0_ + 200,
                              GetParam() ? skip() : std::function<void(Time)>());
  EXPECT_TRUE(run(restarted, t0_ + 200, t0_ + 230).empty());
  a->SetState(S::kOk);
  EXPECT_EQ(run(restarted, t0_ + 231, t0_ + 240), std::vector<int64_t>{234});
  l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("[INFO] features.SendLoop: ", 0), 0u) << l[0];
}

TEST_F(SendLoopTest, WithoutClientOnlyLogs) {
  FeaturePtr a = Register("a", "");
  detail::Publisher p("qn-vuraz-metrics", 7, nullptr, t0_);
  p.OnTick(t0_ + 15);
  EXPECT_EQ(p.Due(), t0_ + 30);
  EXPECT_EQ(logs().size(), 1u);
  // Nothing counts as published: a later change shows the whole set again.
  a->SetState(S::kOk);
  p.OnTick(t0_ + 30);
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("[INFO] features.SendLoop: ", 0), 0u) << l[0];
}

TEST(LiteralList, Forms) {
  EXPECT_EQ(LiteralList({}), "[]api_client.AgentFeature{}");
  AgentFeature f;
  f.Name = "Query \"Samples\"";
  f.State = "Ok";
  f.Severity = "info";
  f.StateExtra = "a\tb";
  f.Attributes = {{"z", "1"}, {"a", "\x01"}};
  f.Ts = 10;
  EXPECT_EQ(LiteralList({f}),
            "[]api_client.AgentFeature{api_client.AgentFeature{Name:\"Query \\\"Samples\\\"\", "
            "Description:\"\", State:\"Ok\", Severity:\"info\", StateExtra:\"a\\tb\", "
            "Attributes:map[string]string{\"a\":\"\\x01\", \"z\":\"1\"}, Ts:0xa}}");
}

// SendLoop over a tick queue, publishing through the API client to the fake API.
TEST_F(SendLoopTest, PublishesThroughTheApi) {
  auto api = tests::fakeapi::FakeApi::Start();
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE(tests::fakeapi::TrustForTransport(**api));
  api_client::SetApiURI((*api)->BaseURL());
  auto client = api_client::NewClient("tok");
  AgentsPublisher pub(client->Agents);

  FeaturePtr db = Register("DB Connection", "database connection");
  db->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "timeout");
  db->SetAttribute("port", "8778");

  Chan<Time> ticks(0);  // hand-over: a send returns once the loop waits for the next tick
  std::thread loop([&] { SendLoop("qn-vuraz-metrics", 7, &pub, ticks); });
  struct Stop {
    Chan<Time>& ticks;
    std::thread& loop;
    ~Stop() {
      ticks.Close();
      loop.join();
    }
  } stop{ticks, loop};
  auto at = [&](int64_t s) { return Time(std::chrono::seconds(t0_ + s)); };
  for (int s = 1; s <= 15; ++s) ASSERT_EQ(ticks.Send(at(s)), ChanStatus::kOk);
  ASSERT_TRUE((*api)->WaitForRequests(1)) << testing::PrintToString(logs());
  auto r = (*api)->Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/hosts/7/agents/qn-vuraz-metrics/features");
  ASSERT_TRUE(r.json);
  EXPECT_EQ(r.json->dump(),
            "[{\"name\":\"DB Connection\",\"description\":\"database connection\","
            "\"state\":\"TemporaryFailure\",\"severity\":\"warn\",\"extra\":\"timeout\","
            "\"attributes\":{\"port\":\"8778\"},\"ts\":" +
                std::to_string(t0_) + "}]");

  // A refused publication is offered again 37 s later.
  (*api)->Push({.status = 503});
  db->SetState(S::kOk);
  for (int s = 16; s <= 30; ++s) ASSERT_EQ(ticks.Send(at(s)), ChanStatus::kOk);
  ASSERT_TRUE((*api)->WaitForRequests(2));
  for (int s = 31; s <= 67; ++s) ASSERT_EQ(ticks.Send(at(s)), ChanStatus::kOk);
  ASSERT_TRUE((*api)->WaitForRequests(3));
  auto reqs = (*api)->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_TRUE(reqs[2].json);
  EXPECT_EQ((*reqs[2].json)[0]["state"], "Ok");
  bool warned = false;
  for (auto& l : logs()) warned = warned || l.rfind("[WARN] SendLoop error: ", 0) == 0;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace qn::agents::features
