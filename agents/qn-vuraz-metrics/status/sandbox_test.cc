// The status poller against the sandbox node's real Jolokia bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "agents/qn-vuraz-metrics/status/status.h"
#include "tests/sandboxnode/sandboxnode.h"
#include "xnet/http.h"

namespace qn::agents::qn_vuraz_metrics::status {
namespace {

using core::telemetry::Sample;

class SandboxStatusTest : public tests::sandboxnode::HandleSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HandleSuite::SetUp());
    state_ = checkin::Start("getStatus");
  }
  // Switches the node's stall mode through its control MBean.
  void SetStall(bool on) {
    auto st = node().Control("Stall", on ? "true" : "false");
    ASSERT_TRUE(st) << st.error().message();
  }
  Sample Tick(statusPoller& p, Ts t) {
    p.tick(t, samples_, nullptr, *state_);
    auto s = samples_.TryRecv();
    EXPECT_TRUE(s);
    return s ? *s : Sample{};
  }

  checkin::StatePtr state_;
  Chan<Sample> samples_{400};
};

TEST_F(SandboxStatusTest, OneBulkReadReturnsEveryRow) {
  statusPoller p(*db_, 1);
  auto rows = p.rows();
  ASSERT_EQ(rows.size(), 189u);
  ASSERT_TRUE(db_->BulkReadRequest(rows));
  for (const auto& r : rows) {
    EXPECT_FALSE(r.err) << r.mbean << "/" << r.attr << ": " << r.err->message();
    if (r.value.Name != "vuraz.status.cluster.node.down.count") {
      EXPECT_NE(r.value.Value, 0) << r.value.Name;
    }
  }

  // Re-records the benchmark's reply when asked to.
  if (const char* out = std::getenv("QN_RECORD_BULK_REPLY")) {
    auto c = xnet::NewHttpClient();
    xnet::HttpRequest req{"POST",
                          node().URL() + "/jolokia/",
                          {{"Content-Type", "application/json"}},
                          jolokia::BulkReadBody(rows)};
    auto r = c->Do(req);
    ASSERT_TRUE(r);
    std::ofstream(out, std::ios::binary) << r->body;
  }
}

TEST_F(SandboxStatusTest, SampleCarriesTheTablesNamesAndTypes) {
  statusPoller p(*db_, 99);
  std::map<std::string, uint8_t> table;
  for (const auto& r : p.rows()) table[r.value.Name] = r.value.Type;
  Sample s = Tick(p, 1000);
  EXPECT_EQ(s.Host, 99u);
  EXPECT_EQ(s.Timestamp, 1000u);
  const std::map<std::string, uint8_t> derived = {
      {"vuraz.status.cql.statements.executed.tput", 'd'},
      {"vuraz.status.cql.statements.inflight.count", 'g'},
      {"vuraz.status.cluster.node.up.pct", 'g'}};
  for (const auto& sp : s.Points) {
    const std::string& name = sp.Name;
    auto it = table.find(name);
    if (it == table.end()) {
      ASSERT_TRUE(derived.count(name)) << name;
      EXPECT_EQ(sp.Type, derived.at(name)) << name;
    } else {
      EXPECT_EQ(sp.Type, it->second) << name;
    }
  }
  // Every row but the down count (0 on a healthy ring) and the three derived metrics.
  EXPECT_EQ(s.Points.size(), 188u + 3u);
  EXPECT_EQ(s.Points.at("vuraz.status.cluster.node.up.pct").Value, 100);
  EXPECT_EQ(s.Points.at("vuraz.status.cql.statements.executed.tput").Value,
            s.Points.at("vuraz.status.cql.regularstatements.executed.tput").Value +
                s.Points.at("vuraz.status.cql.preparedstatements.executed.tput").Value);
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(SandboxStatusTest, UnknownObjectGivesItsRowError) {
  statusPoller p(*db_, 1);
  auto rows = p.rows();
  singleRequest bad;
  bad.mbean = "org.apache.cassandra.metrics:name=NoSuchMetric,type=Nowhere";
  bad.attr = "Value";
  bad.value.Name = "vuraz.status.nosuch";
  rows.insert(rows.begin() + 50, bad);
  ASSERT_TRUE(db_->BulkReadRequest(rows));
  ASSERT_TRUE(rows[50].err);
  EXPECT_EQ(rows[50].err->message(), "missing value attr");
  size_t read = 0;
  for (const auto& r : rows) read += r.err ? 0 : 1;
  EXPECT_EQ(read, 189u);
}

// Totals rise on a working node; a stalled one stops executing while requests pile up.
TEST_F(SandboxStatusTest, StallFreezesExecutedStatements) {
  statusPoller p(*db_, 1);
  const std::string exec = "vuraz.status.cql.statements.executed.tput";
  const std::string inflight = "vuraz.status.cql.statements.inflight.count";
  // Counter-cache hits rise at every step of the node's totals, stalled or not.
  const std::string hits = "vuraz.status.cache.counter.hits.tput";
  Ts ts = 2000;
  // Ticks until name has risen past its value in from: the node steps its totals once a
  // second, later than that on a loaded machine. The sample of that tick, or none in time.
  const auto tickUntilRisen = [&](const Sample& from, const std::string& name) {
    const double was = from.Points.at(name).Value;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // between reads
      Sample s = Tick(p, ++ts);
      if (s.Points.at(name).Value > was) return std::optional<Sample>(s);
      if (std::chrono::steady_clock::now() > end) return std::optional<Sample>();
    }
  };
  Sample a = Tick(p, ts);
  auto b = tickUntilRisen(a, exec);
  ASSERT_TRUE(b) << "executed statements never rose on a working node";
  EXPECT_LT(b->Points.at(inflight).Value, 100);

  SetStall(true);
  Sample c = Tick(p, ++ts);
  // A step of the totals made while stalled.
  auto d = tickUntilRisen(c, hits);
  SetStall(false);
  ASSERT_TRUE(d) << "the node stepped no totals";
  EXPECT_EQ(d->Points.at(exec).Value, c.Points.at(exec).Value);
  EXPECT_GE(d->Points.at(inflight).Value, 500);
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::status
