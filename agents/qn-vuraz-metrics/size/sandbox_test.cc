// The size poller against the sandbox node's real Jolokia bridge.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "agents/dbagent/dbagent.h"
#include "agents/qn-vuraz-metrics/size/size.h"
#include "log/logtest/logtest.h"
#include "tests/actionevents/actionevents.h"
#include "tests/sandboxnode/sandboxnode.h"

namespace qn::agents::qn_vuraz_metrics::size {
namespace {

using core::telemetry::Sample;
using namespace std::chrono_literals;
using Sums = std::map<std::string, double>;

using Events = tests::actionevents::Recorder;

// The node's sums read directly, folded by hand: digits to '?' as digest-metrics does.
struct Direct {
  Sums dbs, tables;
};
std::string fold(const std::string& s) { return std::regex_replace(s, std::regex("[0-9]+"), "?"); }
Direct readDirect(jolokia::cassaDB& db, const levelSettings& level) {
  Direct d;
  auto r = db.Request("read", level.pattern);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return d;
  static const std::regex ks("keyspace=([^,]*)"), scope("scope=([^,]*)");
  for (const auto& [name, attrs] : r->value.items()) {
    double v = attrs.at(level.attr).get<double>();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(name, m, ks)) << name;
    d.dbs["host.dbs." + fold(m[1]) + ".total_length"] += v;
    if (std::regex_search(name, m, scope))
      d.tables["host.tables." + fold(m[1]) + ".total_length"] += v;
  }
  return d;
}

class SandboxSizeTest : public tests::sandboxnode::HandleSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HandleSuite::SetUp());
    dbagent::Options().digest_metrics = true;
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    state_ = checkin::Start("getSizeMetrics");
    settings_.host_id = 7;
    settings_.interval = 1s;
    settings_.events = events_;
  }
  void TearDown() override {
    if (started()) (void)node().Control("SlowMillis", "0");
    log::Writer().SetSink(saved_);
  }

  // Polls over n ticks the test sends (one a second from t0), on the real clock.
  void Run(size_t n, bool column, jolokia::cassaDB* db = nullptr) {
    Chan<Time> ticks(n);
    for (size_t i = 0; i < n; ++i) (void)ticks.TrySend(Time(std::chrono::seconds(t0_ + i)));
    ticks.Close();
    getSizeMetrics(samples_, ticks, db ? *db : *db_, column, *state_, settings_);
  }
  std::vector<Sample> Sent() {
    std::vector<Sample> out;
    while (auto s = samples_.TryRecv()) out.push_back(std::move(*s));
    return out;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : sink_->Lines())
      if (l == line) return true;
    return false;
  }

  checkin::StatePtr state_;
  sizeSettings settings_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped);
  std::shared_ptr<log::Sink> saved_;
  Chan<Sample> samples_{400};
  int64_t t0_ = 1800000000;
};

// The counters only rise, so each sum lies between direct reads just before and after.
void expectBetween(const Sums& got, const Sums& before, const Sums& after) {
  for (const auto& [name, v] : before) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_GE(got.at(name), v) << name;
    EXPECT_LE(got.at(name), after.at(name)) << name;
  }
}

TEST_F(SandboxSizeTest, ColumnLevelSumsKeyspacesAndTables) {
  Direct before = readDirect(*db_, columnLevel());
  Run(1, true);
  Direct after = readDirect(*db_, columnLevel());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sink_->Lines());
  EXPECT_EQ(sent[0].Host, 7u);
  EXPECT_EQ(sent[0].Timestamp, static_cast<Ts>(t0_));
  Sums dbs, tables;
  for (const auto& sp : sent[0].Points) {
    const std::string& name = sp.Name;
    EXPECT_EQ(sp.Type, 'g') << name;
    (name.starts_with("host.dbs.") ? dbs : tables)[name] = sp.Value;
  }
  const std::set<std::string> want_dbs = {
      "host.dbs.system.total_length", "host.dbs.system_schema.total_length",
      "host.dbs.shop?.total_length", "host.dbs.metrics_ts.total_length"};
  std::set<std::string> got_dbs;
  for (const auto& [n, v] : dbs) got_dbs.insert(n);
  EXPECT_EQ(got_dbs, want_dbs);
  for (const char* t : {"orders", "customers", "line_items", "peers_v?", "local", "rollups_?m"})
    EXPECT_TRUE(tables.count(std::string("host.tables.") + t + ".total_length")) << t;
  EXPECT_EQ(tables.size(), before.tables.size());
  expectBetween(dbs, before.dbs, after.dbs);
  expectBetween(tables, before.tables, after.tables);
  // "orders" of both shop keyspaces share one sum, and so do the two keyspaces.
  EXPECT_GT(tables.at("host.tables.orders.total_length"), 0);
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(SandboxSizeTest, KeyspaceLevelSendsKeyspacesOnly) {
  Direct before = readDirect(*db_, keyspaceLevel());
  Run(1, false);
  Direct after = readDirect(*db_, keyspaceLevel());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sink_->Lines());
  Sums dbs;
  for (const auto& sp : sent[0].Points) {
    EXPECT_TRUE(sp.Name.starts_with("host.dbs.")) << sp.Name;
    dbs[sp.Name] = sp.Value;
  }
  EXPECT_EQ(dbs.size(), 4u);
  expectBetween(dbs, before.dbs, after.dbs);
}

TEST_F(SandboxSizeTest, SlowReadsGiveUpColumnsThenTheTask) {
  ASSERT_TRUE(node().Control("SlowMillis", "800"));
  Run(2, true);
  ASSERT_EQ(Sent().size(), 1u);  // the first slow read alone does not downgrade
  auto ev = events_->Got();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "Size Metrics Aborted");
  EXPECT_TRUE(ev[0].Message.starts_with("Poll time exceeded, lasting ")) << ev[0].Message;
  EXPECT_TRUE(ev[0].Message.ends_with(". Disabling column size metrics")) << ev[0].Message;

  // At keyspace level the second slow poll ends the task.
  Run(3, false);
  EXPECT_EQ(Sent().size(), 1u);
  ev = events_->Got();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Type, "Stale Action");
  EXPECT_TRUE(ev[1].Message.ends_with(". Disabling keyspace size metrics")) << ev[1].Message;
  EXPECT_EQ(state_->Get(), "Error");
}

class SandboxSizeLimit : public tests::sandboxnode::HandleSuite {
 protected:
  static void SetUpTestSuite() { StartSuiteNode({.tables = 10001}); }
};

TEST_F(SandboxSizeLimit, OverTenThousandTablesDowngradesWithoutASample) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped);
  auto saved = log::Writer().GetSink();
  log::Writer().SetSink(sink);
  auto state = checkin::Start("getSizeMetrics");
  Chan<Sample> samples(400);
  Chan<Time> ticks(2);
  (void)ticks.TrySend(Time(1000s));
  (void)ticks.TrySend(Time(1001s));
  ticks.Close();
  sizeSettings s;
  s.interval = 1s;
  getSizeMetrics(samples, ticks, *db_, true, *state, s);
  log::Writer().SetSink(saved);
  auto sample = samples.TryRecv();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Timestamp, 1001u);  // the first poll sent nothing
  EXPECT_TRUE(sample->Points.count("host.dbs.bulk.total_length"));
  EXPECT_EQ(sample->Points.at("host.dbs.bulk.total_length").Value, 4096.0 * 10001);
  for (const auto& sp : sample->Points) EXPECT_TRUE(sp.Name.starts_with("host.dbs.")) << sp.Name;
  EXPECT_FALSE(samples.TryRecv());
  bool logged = false;
  for (const auto& l : sink->Lines())
    logged |= l ==
              "[INFO] getSizeMetrics got 10015 columns, and the max is 10000; downgrading to "
              "keyspaces";
  EXPECT_TRUE(logged) << ::testing::PrintToString(sink->Lines());
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::size
