#include "agents/qn-vuraz-metrics/size/size.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "agents/dbagent/dbagent.h"
#include "base/task/task.h"
#include "base/testing/heaptrim/heaptrim.h"
#include "log/logtest/logtest.h"
#include "tests/actionevents/actionevents.h"

namespace qn::agents::qn_vuraz_metrics::size {
namespace {

using core::telemetry::Sample;
using core::telemetry::Specimen;
using namespace std::chrono_literals;

const std::string M = "org.apache.cassandra.metrics:";
std::string table(const std::string& ks, const std::string& t) {
  return M + "keyspace=" + ks + ",name=TotalDiskSpaceUsed,scope=" + t + ",type=ColumnFamily";
}
std::string keyspace(const std::string& ks) {
  return M + "keyspace=" + ks + ",name=TotalDiskSpaceUsed,type=Keyspace";
}

// A pattern reply with the given value object, checked as the handle checks a real one.
Result<jolokia::requestReply> replyOf(const text::Json& value) {
  text::Json j = {
      {"request", {{"type", "read"}, {"mbean", "pattern"}}}, {"value", value}, {"status", 200}};
  return jolokia::ParseRequestReply(j.dump());
}

text::Json columnReply(double scale = 1) {
  return {{table("shop2019", "orders"), {{"Count", 100 * scale}}},
          {table("shop2020", "orders"), {{"Count", 50 * scale}}},
          {table("system", "peers_v2"), {{"Count", 7 * scale}}}};
}

text::Json keyspaceReply() {
  return {{keyspace("shop2019"), {{"Value", 100}}}, {keyspace("system"), {{"Value", 7}}}};
}

// A reply of n objects, made directly: the JSON library's ordered objects find members
// by a linear search, which makes filling one of this size by name slow.
Result<jolokia::requestReply> manyObjects(size_t n, bool tables) {
  jolokia::requestReply r;
  r.request = {{"type", "read"}};
  r.value = text::Json::object();
  auto& members = r.value.get_ref<text::Json::object_t&>();
  for (size_t i = 0; i < n; ++i) {
    std::string name =
        tables ? table("bulk", "t" + std::to_string(i)) : keyspace("k" + std::to_string(i));
    members.emplace_back(name, text::Json{{tables ? "Count" : "Value", 10}});
  }
  return r;
}

// A handle answering pattern reads from a script; each read moves the fake clock on by its
// latency. Safe to use from the poller's task while the test reads it.
class ScriptedDB final : public jolokia::cassaDB {
 public:
  struct Step {
    Result<jolokia::requestReply> reply;
    Duration latency = 100ms;
  };
  explicit ScriptedDB(FakeClock& clock) : clock_(clock) {}

  void Push(Result<jolokia::requestReply> r, Duration latency = 100ms) {
    std::lock_guard l(mu_);
    script_.push_back({std::move(r), latency});
  }
  std::vector<std::string> Args() {
    std::lock_guard l(mu_);
    return args_;
  }

  using cassaDB::BulkReadRequest;
  Status BulkReadRequest(std::span<jolokia::singleRequest>, std::string_view) override {
    return Err("not scripted");
  }
  void Close() override {}
  Result<jolokia::requestReply> Request(std::string_view op, std::string_view arg) override {
    Step s{Err("script ran out")};
    {
      std::lock_guard l(mu_);
      EXPECT_EQ(op, "read");
      args_.emplace_back(arg);
      if (!script_.empty()) {
        s = std::move(script_.front());
        script_.pop_front();
      } else if (fallback_) {
        s = *fallback_;
      }
    }
    clock_.Advance(s.latency);
    return s.reply;
  }
  std::string String() const override { return "http://127.0.0.1:8778"; }

  // Answers every read past the script.
  void Fallback(Result<jolokia::requestReply> r, Duration latency = 100ms) {
    std::lock_guard l(mu_);
    fallback_ = Step{std::move(r), latency};
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::deque<Step> script_;
  std::optional<Step> fallback_;
  std::vector<std::string> args_;
};

using Events = tests::actionevents::Recorder;

constexpr int64_t kT0 = 1800000000;

class SizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    log::SetLevel(log::kInfo);
    checkin::SetClock(&clock_);
    state_ = checkin::Start("getSizeMetrics");
    settings_.host_id = 42;
    settings_.interval = 1s;
    settings_.clock = &clock_;
    settings_.events = events_;
  }
  void TearDown() override { log::Writer().SetSink(saved_); }

  // Runs the poller over ticks kT0, kT0+1, ... (n of them) and returns when it does.
  void Run(size_t n, bool column = true) {
    Chan<Time> ticks(n);
    for (size_t i = 0; i < n; ++i) (void)ticks.TrySend(Time(std::chrono::seconds(kT0 + i)));
    ticks.Close();
    getSizeMetrics(samples_, ticks, db_, column, *state_, settings_);
  }
  std::vector<Sample> Sent() {
    std::vector<Sample> out;
    while (auto s = samples_.TryRecv()) out.push_back(std::move(*s));
    return out;
  }
  std::vector<std::string> Lines() { return sink_->Lines(); }
  bool Logged(std::string_view line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }

  FakeClock clock_;
  ScriptedDB db_{clock_};
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped);
  std::shared_ptr<log::Sink> saved_;
  checkin::StatePtr state_;
  sizeSettings settings_;
  Chan<Sample> samples_{400};
};

std::map<std::string, double> valuesOf(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& sp : s.Points) {
    EXPECT_EQ(sp.Type, 'g') << sp.Name;
    out[sp.Name] = sp.Value;
  }
  return out;
}

TEST_F(SizeTest, ColumnLevelSumsPerKeyspaceAndPerTable) {
  db_.Push(replyOf(columnReply()));
  Run(1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Host, 42u);
  EXPECT_EQ(sent[0].Timestamp, kT0);
  const std::map<std::string, double> want = {
      {"host.dbs.shop?.total_length", 150},
      {"host.dbs.system.total_length", 7},
      {"host.tables.orders.total_length", 150},
      {"host.tables.peers_v?.total_length", 7},
  };
  EXPECT_EQ(valuesOf(sent[0]), want);
  EXPECT_EQ(db_.Args(), std::vector<std::string>{columnLevel().pattern});
  EXPECT_EQ(columnLevel().pattern,
            "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,scope=*,"
            "type=ColumnFamily");
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(SizeTest, KeyspaceLevelReadsTheKeyspacePattern) {
  db_.Push(replyOf(keyspaceReply()));
  Run(1, false);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::map<std::string, double> want = {{"host.dbs.shop?.total_length", 100},
                                              {"host.dbs.system.total_length", 7}};
  EXPECT_EQ(valuesOf(sent[0]), want);
  EXPECT_EQ(db_.Args(),
            std::vector<std::string>{
                "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,type=Keyspace"});
}

// The keyspace list is bounded by top-table-limit, the table list by top-schema-limit.
TEST_F(SizeTest, LimitsBoundTheirLists) {
  struct tc {
    int64_t table_limit, schema_limit;
    std::map<std::string, double> want;
    std::string warning;
  };
  const std::vector<tc> cases = {
      {1,
       50,
       {{"host.dbs.shop?.total_length", 150},
        {"host.dbs.other.total_length", 7},
        {"host.tables.orders.total_length", 150},
        {"host.tables.peers_v?.total_length", 7}},
       ""},
      {50,
       1,
       {{"host.dbs.shop?.total_length", 150},
        {"host.dbs.system.total_length", 7},
        {"host.tables.orders.total_length", 150},
        {"host.tables.other.total_length", 7}},
       ""},
      {-2,
       50,
       {{"host.dbs.other.total_length", 157},
        {"host.tables.orders.total_length", 150},
        {"host.tables.peers_v?.total_length", 7}},
       "[WARN] getSizeMetrics: top-table-limit is -2; counting it as 0"},
      {50,
       -1,
       {{"host.dbs.shop?.total_length", 150},
        {"host.dbs.system.total_length", 7},
        {"host.tables.other.total_length", 157}},
       "[WARN] getSizeMetrics: top-schema-limit is -1; counting it as 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.table_limit << " " << c.schema_limit);
    sink_->Take();
    settings_.top_table_limit = c.table_limit;
    settings_.top_schema_limit = c.schema_limit;
    db_.Push(replyOf(columnReply()));
    db_.Push(replyOf(columnReply()));
    Run(2);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(valuesOf(sent[0]), c.want);
    size_t warnings = 0;
    for (const auto& l : Lines()) warnings += l.starts_with("[WARN]") ? 1 : 0;
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, 0u);
    } else {
      EXPECT_EQ(warnings, 1u);  // once at start, not per poll
      EXPECT_TRUE(Logged(c.warning)) << ::testing::PrintToString(Lines());
    }
  }
}

TEST_F(SizeTest, IntervalOf67PollsAtTicks0And67AndRepeatsBetween) {
  settings_.interval = 67s;
  db_.Push(replyOf(columnReply(1)));
  db_.Push(replyOf(columnReply(2)));
  Run(68);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 68u);
  EXPECT_EQ(db_.Args().size(), 2u);
  auto first = valuesOf(sent[0]);
  for (size_t i = 0; i < 67; ++i) {
    EXPECT_EQ(sent[i].Timestamp, kT0 + i);
    EXPECT_EQ(valuesOf(sent[i]), first) << i;
  }
  EXPECT_EQ(sent[67].Timestamp, kT0 + 67);
  EXPECT_EQ(valuesOf(sent[67]).at("host.dbs.shop?.total_length"), 300);
}

TEST_F(SizeTest, IntervalInWholeSeconds) {
  struct tc {
    Duration interval;
    size_t reads;
    bool invalid;
  };
  const std::vector<tc> cases = {
      {1500ms, 3, false}, {2999ms, 2, false}, {900ms, 0, true}, {0s, 0, true}, {-5s, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", text::D(c.interval)));
    ScriptedDB db(clock_);
    db.Fallback(replyOf(columnReply()));
    sink_->Take();
    settings_.interval = c.interval;
    Chan<Time> ticks(3);
    for (int i = 0; i < 3; ++i) (void)ticks.TrySend(Time(std::chrono::seconds(kT0 + i)));
    ticks.Close();
    getSizeMetrics(samples_, ticks, db, true, *state_, settings_);
    EXPECT_EQ(db.Args().size(), c.reads);
    EXPECT_EQ(Sent().size(), c.invalid ? 0u : 3u);
    EXPECT_EQ(Logged("[WARN] getSizeMetrics: invalid refresh interval; exiting"), c.invalid);
    if (c.invalid) {
      EXPECT_EQ(state_->Get(), "Error");
    }
  }
}

TEST_F(SizeTest, FiveFailuresInARowEndThePoller) {
  for (int i = 0; i < 5; ++i) db_.Push(Err("connection refused"));
  db_.Fallback(replyOf(columnReply()));
  Run(10);
  EXPECT_EQ(db_.Args().size(), 5u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Logged("[WARN] getSizeMetrics column request failed: connection refused"))
      << ::testing::PrintToString(Lines());
  EXPECT_TRUE(Logged("[WARN] getSizeMetrics: too many errors seen; exiting"));
  EXPECT_EQ(state_->Get(), "Error");
}

TEST_F(SizeTest, ASampleResetsTheFailureCount) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) db_.Push(Err("timeout"));
    db_.Push(replyOf(columnReply()));
  }
  Run(15);
  EXPECT_EQ(db_.Args().size(), 15u);
  EXPECT_EQ(Sent().size(), 3u);  // a failed poll sends nothing, not even a repeat
  EXPECT_FALSE(Logged("[WARN] getSizeMetrics: too many errors seen; exiting"));
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(SizeTest, OverTheLimitDowngradesAtColumnLevelAndEndsAtKeyspaceLevel) {
  db_.Push(manyObjects(10000, true));  // at the limit: still summed
  db_.Push(manyObjects(10001, true));
  db_.Push(replyOf(keyspaceReply()));
  db_.Push(manyObjects(10001, false));
  db_.Fallback(replyOf(keyspaceReply()));
  Run(8);
  auto args = db_.Args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], columnLevel().pattern);
  EXPECT_EQ(args[2], keyspaceLevel().pattern);
  EXPECT_EQ(args[3], keyspaceLevel().pattern);
  auto sent = Sent();
  // Tick 0's sample and tick 2's; ticks 1 and 3 send nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(valuesOf(sent[0]).at("host.dbs.bulk.total_length"), 100000);
  EXPECT_EQ(valuesOf(sent[0]).at("host.tables.t?.total_length"), 100000);
  EXPECT_EQ(sent[1].Timestamp, kT0 + 2);
  EXPECT_EQ(valuesOf(sent[1]).size(), 2u);
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_TRUE(Logged(
      "[INFO] getSizeMetrics got 10001 columns, and the max is 10000; downgrading to keyspaces"))
      << ::testing::PrintToString(Lines());
  EXPECT_TRUE(Logged("[WARN] getSizeMetrics got 10001 keyspaces, and the max is 10000; exiting"));
}

// The reply's text of n objects, as the bridge sends it.
std::string manyObjectsText(size_t n, bool tables) {
  std::string body = R"({"request":{"type":"read","mbean":"pattern"},"value":{)";
  for (size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += '"';
    body += tables ? table("bulk", "t" + std::to_string(i)) : keyspace("k" + std::to_string(i));
    body += tables ? R"(":{"Count":10})" : R"(":{"Value":10})";
  }
  body += R"(},"status":200})";
  return body;
}

// A reply ten times over the limit is read as the handle reads it (its text checked and
// parsed) and refused. The parse's work is linear in the reply (bounded in the handle's own
// tests); with a member search per insertion this alone took minutes under the sanitizers.
TEST_F(SizeTest, AHugeReplyIsParsedAndRefused) {
  auto columns = jolokia::ParseRequestReply(manyObjectsText(100000, true));
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->value.size(), 100000u);
  EXPECT_EQ(columns->value.begin().key(), table("bulk", "t0"));
  EXPECT_EQ(columns->value.back(), text::Json({{"Count", 10}}));
  db_.Push(std::move(columns));
  db_.Push(jolokia::ParseRequestReply(manyObjectsText(100000, false)));
  Run(3);
  EXPECT_EQ(db_.Args().size(), 2u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Logged(
      "[INFO] getSizeMetrics got 100000 columns, and the max is 10000; downgrading to keyspaces"))
      << ::testing::PrintToString(Lines());
  EXPECT_TRUE(Logged("[WARN] getSizeMetrics got 100000 keyspaces, and the max is 10000; exiting"));
}

// What a pattern reply past kLargeReplyBytes leaves in the heap goes back once the poll is
// done with it, whether the reply was summed or refused for its object count; the reply of
// a usual node, a few kilobytes every 67 s, never trims the heap.
TEST_F(SizeTest, OnlyALargeReplyTrimsTheHeap) {
  // Read as the handle reads a reply: parsed from its text, its length noted.
  auto fromText = [](const std::string& text) {
    auto r = jolokia::ParseRequestReply(text);
    if (r) r->bytes = text.size();
    return r;
  };
  const std::string usual = manyObjectsText(20, true);
  const std::string large = manyObjectsText(3000, true);
  const std::string too_many = manyObjectsText(kMaxObjects + 1, true);
  ASSERT_LT(usual.size(), jolokia::kLargeReplyBytes);
  ASSERT_GT(large.size(), jolokia::kLargeReplyBytes);
  struct Case {
    const char* name;
    Result<jolokia::requestReply> reply;
    size_t samples;
    int trims;
  };
  const Case cases[] = {
      {"usual reply", fromText(usual), 1, 0},
      {"large reply, summed", fromText(large), 1, 1},
      {"large reply over the object limit", fromText(too_many), 0, 1},
      // The handle gives back what a refused reply left before it returns.
      {"failed read", Err("connection refused"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.reply || c.samples == 0);
    db_.Push(c.reply);
    const int before = base::testing::heaptrim::Trims();
    Run(1);
    EXPECT_EQ(Sent().size(), c.samples);
    EXPECT_EQ(base::testing::heaptrim::Trims() - before, c.trims);
  }
}

// One slow read does not give up a level, the first one included; a second one does.
TEST_F(SizeTest, SlowReadsDowngradeThenEnd) {
  for (int i = 0; i < 2; ++i) db_.Push(replyOf(columnReply()), 800ms);
  for (int i = 0; i < 2; ++i) db_.Push(replyOf(keyspaceReply()), 800ms);
  Run(6);
  auto args = db_.Args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], columnLevel().pattern);
  EXPECT_EQ(args[2], keyspaceLevel().pattern);
  auto sent = Sent();
  // Tick 0 sends, tick 1 downgrades (no sample, so no repeat either: a poll tick), tick 2
  // sends at keyspace level, tick 3 ends the poller.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Timestamp, kT0);
  EXPECT_TRUE(valuesOf(sent[0]).count("host.tables.orders.total_length"));
  EXPECT_EQ(sent[1].Timestamp, kT0 + 2);
  EXPECT_FALSE(valuesOf(sent[1]).count("host.tables.orders.total_length"));
  EXPECT_EQ(state_->Get(), "Error");

  // 700 ms, then 700 + (800 - 700) * 2/31.
  const std::string avg = "706.451612ms";
  auto ev = events_->Got();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Type, "Size Metrics Aborted");
  EXPECT_EQ(ev[0].Message,
            "Poll time exceeded, lasting " + avg + ". Disabling column size metrics");
  EXPECT_EQ(ev[1].Type, "Stale Action");
  EXPECT_EQ(ev[1].Message,
            "Poll time exceeded, lasting " + avg + ". Disabling keyspace size metrics");
  EXPECT_TRUE(Logged("[WARN] Size Metrics Aborted: Poll time exceeded, lasting " + avg +
                     ". Disabling column size metrics"))
      << ::testing::PrintToString(Lines());
}

// Fast reads after a slow one bring the average back below the limit.
TEST_F(SizeTest, FastReadsKeepTheLevel) {
  db_.Push(replyOf(columnReply()), 5s);
  db_.Fallback(replyOf(columnReply()), 100ms);
  Run(20);
  EXPECT_EQ(Sent().size(), 20u);
  for (const auto& a : db_.Args()) EXPECT_EQ(a, columnLevel().pattern);
  EXPECT_TRUE(events_->Got().empty());
}

TEST_F(SizeTest, ARepeatIsACopyOfThePoll) {
  settings_.interval = 67s;
  db_.Push(replyOf(columnReply()));
  Chan<Time> ticks(0);
  std::thread poller([&] { getSizeMetrics(samples_, ticks, db_, true, *state_, settings_); });
  ASSERT_EQ(ticks.Send(Time(std::chrono::seconds(kT0))), ChanStatus::kOk);
  auto first = samples_.Recv();
  ASSERT_TRUE(first);
  const auto points = first->Points;
  // What a reader does to its sample (the aggregator adds its own point).
  first->Add("agents.qn_vuraz_metrics.aggr.sent_points", 4, 'c');
  first->Add(first->Points.begin()->Name, -1, 'g');
  // Handed back as the aggregator does: the next copy is made in its storage.
  core::telemetry::Recycle(std::move(*first));
  ASSERT_EQ(ticks.Send(Time(std::chrono::seconds(kT0 + 1))), ChanStatus::kOk);
  auto second = samples_.Recv();
  ticks.Close();
  poller.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Timestamp, kT0 + 1);
  EXPECT_EQ(second->Points, points);
}

// Bad objects in a reply: none crashes, only valid ones count.
TEST(SumObjects, BadObjects) {
  const std::string huge(1 << 20, 'k');
  struct tc {
    std::string name;
    text::Json value;
    std::map<std::string, double> keyspaces, tables;
  };
  const auto ok = table("ks", "t");
  const std::vector<tc> cases = {
      {"counter 0.5",
       {{table("a", "x"), {{"Count", 0.5}}}, {ok, {{"Count", 3}}}},
       {{"ks", 3}},
       {{"t", 3}}},
      {"counter 0", {{table("a", "x"), {{"Count", 0}}}}, {}, {}},
      {"negative", {{table("a", "x"), {{"Count", -10}}}}, {}, {}},
      {"counter 1 counts", {{table("a", "x"), {{"Count", 1}}}}, {{"a", 1}}, {{"x", 1}}},
      {"two attributes", {{table("a", "x"), {{"Count", 5}, {"Value", 5}}}}, {}, {}},
      {"other attribute", {{table("a", "x"), {{"Value", 5}}}}, {}, {}},
      {"text", {{table("a", "x"), {{"Count", "5"}}}}, {}, {}},
      {"null", {{table("a", "x"), {{"Count", nullptr}}}}, {}, {}},
      {"bool", {{table("a", "x"), {{"Count", true}}}}, {}, {}},
      {"nested", {{table("a", "x"), {{"Count", {{"Count", 5}}}}}}, {}, {}},
      {"list", {{table("a", "x"), {{"Count", {1, 2}}}}}, {}, {}},
      {"no keyspace=",
       {{M + "name=TotalDiskSpaceUsed,scope=x,type=ColumnFamily", {{"Count", 5}}}},
       {},
       {}},
      {"empty keyspace=", {{table("", "x"), {{"Count", 5}}}}, {{"_", 5}}, {{"x", 5}}},
      {"empty scope=", {{table("a", ""), {{"Count", 5}}}}, {{"a", 5}}, {{"_", 5}}},
      {"keyspace= last", {{M + "name=X,keyspace=ks", {{"Count", 5}}}}, {{"ks", 5}}, {}},
      {"value not an object", {{table("a", "x"), 5}, {table("b", "y"), "text"}}, {}, {}},
      {"value a list", {{table("a", "x"), text::Json::array({1})}}, {}, {}},
      {"empty value", {{table("a", "x"), text::Json::object()}}, {}, {}},
      {"huge name", {{table(huge, "x"), {{"Count", 5}}}}, {{huge, 5}}, {{"x", 5}}},
      {"huge counter",
       {{table("a", "x"), {{"Count", 1e300}}}, {table("a", "y"), {{"Count", 1e300}}}},
       {{"a", 2e300}},
       {{"x", 1e300}, {"y", 1e300}}},
      {"reply not an object", text::Json::array({1, 2}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sumObjects(c.value, "Count");
    EXPECT_EQ(s.keyspaces, c.keyspaces);
    EXPECT_EQ(s.tables, c.tables);
  }
}

// Digits fold only while digest-metrics is on; keyspaces that differ only in digits share a sum.
TEST(SumObjects, DigitsFoldWithDigestMetrics) {
  text::Json v = {{table("shop2019", "t1"), {{"Count", 2}}},
                  {table("shop2020", "t2"), {{"Count", 3}}}};
  bool saved = dbagent::Options().digest_metrics;
  dbagent::Options().digest_metrics = false;
  auto plain = sumObjects(v, "Count");
  dbagent::Options().digest_metrics = true;
  auto folded = sumObjects(v, "Count");
  dbagent::Options().digest_metrics = saved;
  EXPECT_EQ(plain.keyspaces, (std::map<std::string, double>{{"shop2019", 2}, {"shop2020", 3}}));
  EXPECT_EQ(folded.keyspaces, (std::map<std::string, double>{{"shop?", 5}}));
  EXPECT_EQ(folded.tables, (std::map<std::string, double>{{"t?", 5}}));
}

// A reply with no valid object sends nothing and leaves the failure count as it was.
TEST_F(SizeTest, NoValidObjectSendsNothing) {
  db_.Push(replyOf({{table("a", "x"), {{"Count", 0.5}}}}));
  db_.Push(replyOf({{M + "name=TotalDiskSpaceUsed", {{"Count", 5}}}}));
  db_.Push(replyOf(columnReply()));
  Run(3);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Timestamp, kT0 + 2);
}

TEST(FirstCappedAverage, CapsOnlyTheFirstValue) {
  firstCappedAverage a(ewma::NewMovingAverage(), 700);
  a.Add(5000);
  EXPECT_EQ(a.Value(), 700);
  a.Add(800);
  EXPECT_NEAR(a.Value(), 700 + 100 * 2.0 / 31, 1e-9);
  firstCappedAverage b(ewma::NewMovingAverage(), 700);
  b.Add(100);
  EXPECT_EQ(b.Value(), 100);
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::size
