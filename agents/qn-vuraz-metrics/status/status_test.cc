/*
 * Tests the status tables, the template filling and the poller against a scripted Jolokia handle.
 * ScriptedDB answers every bulk read from maps of values and row errors keyed by full metric name,
 * and CaptureSink keeps the log lines so tests can look for warnings and debug lines. PollerTest
 * points the log at the capture sink at debug level and starts the "getStatus" check-in state
 * before each test, then restores the sink and info level afterwards. Poller tests call tick
 * directly and take the sent sample, if any, with TryRecv; one runs getStatus on its own thread.
 */
#include "agents/qn-vuraz-metrics/status/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics::status {
namespace {

using core::telemetry::Sample;

// Write can run on the poller thread in RunsUntilTheTickQueueCloses, so lines are guarded by mu.
// Has scans a locked copy.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  bool Has(std::string_view part) {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A handle answering every bulk read from a table of values and row errors by metric name.
class ScriptedDB final : public jolokia::cassaDB {
 public:
  using cassaDB::BulkReadRequest;
  // Resets each row's error and value first, so nothing carries over from the last tick. A name in
  // errs becomes a row error, and a name in neither map reads 0 with no error.
  Status BulkReadRequest(std::span<singleRequest> rows, std::string_view body) override {
    last_body.assign(body);
    ++calls;
    // fail returns before any row is touched.
    if (fail) return Err(*fail);
    bool any = false;
    for (auto& r : rows) {
      r.err.reset();
      r.value.Value = 0;
      // errs is checked before values, so a name in both is an error.
      if (auto it = errs.find(r.value.Name); it != errs.end()) {
        r.err = Error(it->second);
        continue;
      }
      if (auto it = values.find(r.value.Name); it != values.end()) r.value.Value = it->second;
      // Any row without an error counts, even a zero. So an all-zero read still succeeds, and only
      // a read where every row failed gets "all requests failed".
      any = true;
    }
    if (!any) return Err("all requests failed");
    return Ok();
  }
  void Close() override {}
  Result<jolokia::requestReply> Request(std::string_view, std::string_view) override {
    return Err("not scripted");
  }
  std::string String() const override { return "http://127.0.0.1:8778"; }

  // Keys are full metric names, written as P + name.
  std::map<std::string, double> values;
  std::map<std::string, std::string> errs;
  std::optional<std::string> fail;
  // Kept so a test can compare it with the body built from the rows.
  std::string last_body;
  int calls = 0;
};

// Matches kPrefix, so keys here equal the poller's filled-in names.
const std::string P = "vuraz.status.";

class PollerTest : public ::testing::Test {
 protected:
  // The debug level is set so the per-row "could not fetch" lines reach the capture sink. The
  // check-in clock is set before Start.
  void SetUp() override {
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    log::SetLevel(log::kDebug);
    checkin::SetClock(&clock_);
    state_ = checkin::Start("getStatus");
  }
  void TearDown() override {
    log::Writer().SetSink(saved_);
    log::SetLevel(log::kInfo);
  }

  // One tick; the sample sent, if any.
  std::optional<Sample> tick(statusPoller& p, Ts t, Chan<faultObservation>* faults = nullptr) {
    // The sink wraps the queue only when one is given, and lives until tick returns.
    std::optional<chanObservations> sink;
    if (faults) sink.emplace(*faults);
    p.tick(t, samples_, faults ? &*sink : nullptr, *state_);
    // Empty when tick returned before sending.
    return samples_.TryRecv();
  }

  FakeClock clock_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> saved_;
  checkin::StatePtr state_;
  // Capacity 400, so a tick's send never waits in these single-thread tests.
  Chan<Sample> samples_{400};
  ScriptedDB db_;
};

// Checks group sizes adding to 189, unique filled-in names, and each object/attribute pair read
// once. It also checks the type letters, the Cassandra metrics prefix and ",type=<group>" suffix
// outside Cluster, and that only ThreadPools templates use placeholders.
TEST(Tables, ElevenGroupsOf189Rows) {
  auto t = getStatusMetricsDesc();
  const std::map<std::string, size_t> sizes = {{"Cache", 24},          {"ClientRequest", 31},
                                               {"ColumnFamily", 13},   {"CommitLog", 3},
                                               {"Compaction", 4},      {"Connection", 1},
                                               {"DroppedMessage", 11}, {"Storage", 4},
                                               {"ThreadPools", 92},    {"CQL", 4},
                                               {"Cluster", 2}};
  ASSERT_EQ(t.size(), sizes.size());
  size_t total = 0;
  std::set<std::string> names, reads;
  for (const auto& [g, rows] : t) {
    ASSERT_TRUE(sizes.count(g)) << g;
    EXPECT_EQ(rows.size(), sizes.at(g)) << g;
    for (const auto& d : rows) {
      auto r = metricsDescToRequest(d);
      EXPECT_TRUE(names.insert(r.value.Name).second) << r.value.Name;
      EXPECT_TRUE(reads.insert(d.mbean + "/" + d.attrName).second) << d.mbean;
      EXPECT_TRUE(d.metricType == 'd' || d.metricType == 'g');
      if (g != "Cluster") {
        EXPECT_TRUE(d.mbean.starts_with("org.apache.cassandra.metrics:name=")) << d.mbean;
        EXPECT_TRUE(d.mbean.ends_with(",type=" + g)) << d.mbean;
      }
      // A placeholder is a '{' in the template, and it must appear in ThreadPools rows and nowhere
      // else.
      EXPECT_EQ(d.metricName.find('{') != std::string::npos, g == "ThreadPools") << d.metricName;
    }
    total += rows.size();
  }
  EXPECT_EQ(total, 189u);
}

// Rows picked from every group, as the tables list them.
TEST(Tables, Rows) {
  auto t = getStatusMetricsDesc();
  // Returns the first row matching the object and attribute. If none matches, it records a failure
  // and returns an empty request, so the loop goes on.
  auto find = [&](const std::string& g, const std::string& mbean, const std::string& attr) {
    for (const auto& d : t[g])
      if (d.mbean == mbean && d.attrName == attr) return metricsDescToRequest(d);
    ADD_FAILURE() << g << " lacks " << mbean << "/" << attr;
    return singleRequest{};
  };
  // The common object-name prefix of the metrics rows.
  const std::string M = "org.apache.cassandra.metrics:";
  struct Want {
    std::string group, mbean, attr, name;
    uint8_t type;
  };
  const Want want[] = {
      {"Cache", M + "name=Capacity,scope=KeyCache,type=Cache", "Value", "cache.key.capacity.bytes",
       'g'},
      {"Cache", M + "name=Hits,scope=CounterCache,type=Cache", "Count", "cache.counter.hits.tput",
       'd'},
      {"Cache", M + "name=Size,scope=ChunkCache,type=Cache", "Value", "cache.chunk.size.bytes",
       'g'},
      {"ClientRequest", M + "name=ConditionNotMet,scope=CASRead,type=ClientRequest", "Count",
       "clientrequest.casread.conditionnotmet.tput", 'd'},
      {"ClientRequest", M + "name=TotalLatency,scope=RangeSlice,type=ClientRequest", "Count",
       "clientrequest.rangeslice.latency.time_us", 'd'},
      {"ClientRequest", M + "name=ViewPendingMutations,scope=ViewWrite,type=ClientRequest", "Value",
       "clientrequest.viewwrite.viewpendingmutations.count", 'g'},
      {"ClientRequest", M + "name=ViewReplicasAttempted,scope=ViewWrite,type=ClientRequest",
       "Count", "clientrequest.viewwrite.viewreplicasattempted.tput", 'd'},
      {"ColumnFamily", M + "name=BloomFilterFalseRatio,type=ColumnFamily", "Value",
       "columnfamily.bloomfilterfalseratio.ratio", 'g'},
      {"ColumnFamily", M + "name=MemtableSwitchCount,type=ColumnFamily", "Value",
       "columnfamily.memtableswitch.tput", 'd'},
      {"CommitLog", M + "name=TotalCommitLogSize,type=CommitLog", "Value", "commitlog.size.bytes",
       'g'},
      {"Compaction", M + "name=BytesCompacted,type=Compaction", "Count",
       "compaction.compacted.bytes", 'd'},
      {"Compaction", M + "name=CompletedTasks,type=Compaction", "Value", "compaction.tasks.tput",
       'd'},
      {"Connection", M + "name=TotalTimeouts,type=Connection", "Count", "connection.timeouts.tput",
       'd'},
      {"DroppedMessage", M + "name=Dropped,scope=_TRACE,type=DroppedMessage", "Count",
       "droppedmessage.trace.tput", 'd'},
      {"DroppedMessage", M + "name=Dropped,scope=REQUEST_RESPONSE,type=DroppedMessage", "Count",
       "droppedmessage.request_response.tput", 'd'},
      {"Storage", M + "name=TotalHintsInProgress,type=Storage", "Count",
       "storage.hintsinprogress.count", 'g'},
      {"Storage", M + "name=Load,type=Storage", "Count", "storage.load.bytes", 'g'},
      {"ThreadPools",
       M + "name=TotalBlockedTasks,path=transport,scope=Native-Transport-Requests,type=ThreadPools",
       "Count", "threadpools.transport.blockedtasks.native_transport_requests.count", 'd'},
      {"ThreadPools",
       M + "name=PendingTasks,path=transport,scope=Native-Transport-Requests,type=ThreadPools",
       "Value", "threadpools.transport.pendingtasks.native_transport_requests.count", 'g'},
      {"ThreadPools",
       M + "name=CompletedTasks,path=internal,scope=PerDiskMemtableFlushWriter_0,type=ThreadPools",
       "Value", "threadpools.internal.completedtasks.perdiskmemtableflushwriter_0.tput", 'd'},
      {"CQL", M + "name=PreparedStatementsCount,type=CQL", "Value", "cql.preparedstatements.count",
       'g'},
      {"CQL", M + "name=RegularStatementsExecuted,type=CQL", "Count",
       "cql.regularstatements.executed.tput", 'd'},
      {"Cluster", "org.apache.cassandra.net:type=FailureDetector", "DownEndpointCount",
       "cluster.node.down.count", 'g'},
  };
  // Each picked row gets P + name and the table's type, starts at value 0 and has no error.
  for (const auto& w : want) {
    auto r = find(w.group, w.mbean, w.attr);
    EXPECT_EQ(r.value.Name, P + w.name) << w.mbean;
    EXPECT_EQ(r.value.Type, w.type) << w.mbean;
    EXPECT_EQ(r.value.Value, 0);
    EXPECT_FALSE(r.err);
  }
  // Thread pools: all 23 pools for one attribute, then the next attribute.
  const auto& tp = t["ThreadPools"];
  // Attribute-major order with 23 pools per attribute: index 22 is the last ActiveTasks pool and
  // 23 the first CompletedTasks. With 92 rows, index 91 is the last row.
  EXPECT_EQ(tp[0].mbean,
            M + "name=ActiveTasks,path=internal,scope=AntiEntropyStage,type=ThreadPools");
  EXPECT_EQ(tp[22].mbean,
            M + "name=ActiveTasks,path=transport,scope=Native-Transport-Requests,type=ThreadPools");
  EXPECT_EQ(tp[23].mbean,
            M + "name=CompletedTasks,path=internal,scope=AntiEntropyStage,type=ThreadPools");
  EXPECT_EQ(tp[91].attrName, "Count");
}

TEST(MetricsDescToRequest, Templates) {
  // Placeholders take the value of that key in the object name, lowercased with dashes turned to
  // underscores. For example, scope=Native-Transport-Requests gives native_transport_requests and
  // type=ThreadPools gives threadpools.
  auto r =
      metricsDescToRequest({"org.apache.cassandra.metrics:name=TotalBlockedTasks,path=transport,"
                            "scope=Native-Transport-Requests,type=ThreadPools",
                            "Count", "{type}.{path}.blockedtasks.{scope}.count", 'd'});
  EXPECT_EQ(r.value.Name,
            "vuraz.status.threadpools.transport.blockedtasks.native_transport_requests.count");
  // Only the first occurrence of a placeholder is filled, and a plain template stays as it is.
  auto dash = metricsDescToRequest({"d:name=A-b,type=T", "Value", "{type}.{name}", 'g'});
  // The value "A-b" gives "a_b".
  EXPECT_EQ(dash.value.Name, "vuraz.status.t.a_b");
  auto plain = metricsDescToRequest({"d:name=A,type=T", "Value", "x.y", 'd'});
  EXPECT_EQ(plain.value.Name, "vuraz.status.x.y");
  // A template with no placeholder keeps the table's type.
  EXPECT_EQ(plain.value.Type, 'd');
}

// The log is redirected so the test can check that the crash was also logged.
TEST(MetricsDescToRequest, DefectsCrash) {
  auto saved = log::Writer().GetSink();
  auto sink = std::make_shared<CaptureSink>();
  log::Writer().SetSink(sink);
  struct Case {
    metricDesc d;
    std::string msg;
  };
  // In the first case {scope} is not a key of the object name, so it stays unfilled. In the second
  // an empty path value leaves "..".
  const Case cases[] = {
      {{"d:name=A,type=T", "Value", "{type}.{scope}.x", 'g'},
       "invalid metric desc {type}.{scope}.x -> t.{scope}.x for mbean d:name=A,type=T\n"},
      {{"d:name=A,path=,type=T", "Value", "{type}.{path}.x", 'g'},
       "invalid metric desc {type}.{path}.x -> t..x for mbean d:name=A,path=,type=T\n"},
  };
  for (const auto& c : cases) {
    try {
      (void)metricsDescToRequest(c.d);
      ADD_FAILURE() << "no crash for " << c.d.metricName;
    } catch (const Crash& e) {
      // The message gives the template, what it became, and the object name.
      EXPECT_EQ(e.message(), c.msg);
    }
  }
  // The sink is restored before the check; Has reads the captured lines, not the log.
  log::Writer().SetSink(saved);
  EXPECT_TRUE(sink->Has("invalid metric desc"));
}

// Two ticks mean two bulk reads, each with the body built from the rows at construction.
TEST_F(PollerTest, BuildsRowsAndBodyOnce) {
  statusPoller p(db_, 42);
  EXPECT_EQ(p.rows().size(), 189u);
  // One non-zero value so each tick has a point to send.
  db_.values[P + "cache.key.hits.tput"] = 5;
  tick(p, 100);
  tick(p, 101);
  EXPECT_EQ(db_.calls, 2);
  EXPECT_EQ(db_.last_body, jolokia::BulkReadBody(p.rows()));
  EXPECT_TRUE(db_.last_body.starts_with(R"([{"type":"read","mbean":"org.apache.cassandra.)"));
}

// The poller's main path: non-zero rows plus the three derived metrics from their inputs.
TEST_F(PollerTest, SampleHoldsNonZeroPointsAndDerivedMetrics) {
  statusPoller p(db_, 42);
  db_.values = {
      {P + "cql.regularstatements.executed.tput", 1000},
      {P + "cql.preparedstatements.executed.tput", 500},
      {P + "threadpools.transport.activetasks.native_transport_requests.count", 3},
      {P + "threadpools.transport.pendingtasks.native_transport_requests.count", 4},
      {P + "threadpools.transport.blockedtasks.native_transport_requests.count", 10},
      {P + "cluster.node.up.count", 3},
      {P + "cluster.node.down.count", 1},
      {P + "cache.key.hits.tput", 0},
      {P + "columnfamily.compression.ratio", 0.25},
  };
  auto s = tick(p, 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, 100u);
  // The zero cache-hit value is left out.
  EXPECT_EQ(s->Points.count(P + "cache.key.hits.tput"), 0u) << "a zero is left out";
  EXPECT_EQ(s->Points.at(P + "columnfamily.compression.ratio").Value, 0.25);
  EXPECT_EQ(s->Points.at(P + "columnfamily.compression.ratio").Type, 'g');
  EXPECT_EQ(s->Points.at(P + "cql.regularstatements.executed.tput").Type, 'd');
  auto exec = s->Points.at(P + "cql.statements.executed.tput");
  // 1000 regular + 500 prepared.
  EXPECT_EQ(exec.Value, 1500);
  EXPECT_EQ(exec.Type, 'd');
  auto inflight = s->Points.at(P + "cql.statements.inflight.count");
  // No blocked rate on the first tick, since last_t_ is 0: pending 4 + active 3 = 7.
  EXPECT_EQ(inflight.Value, 7) << "first tick: pending + active";
  EXPECT_EQ(inflight.Type, 'g');
  // 100*3/(3+1) = 75.
  EXPECT_EQ(s->Points.at(P + "cluster.node.up.pct").Value, 75);
  // Eight non-zero rows (the cache-hit zero is out) plus the three derived points.
  EXPECT_EQ(s->Points.size(), 8u + 3u);
  // Name order, one point per name: the order the aggregator writes them in.
  EXPECT_EQ(std::adjacent_find(s->Points.begin(), s->Points.end(),
                               [](const auto& a, const auto& b) { return a.Name >= b.Name; }),
            s->Points.end());
  EXPECT_EQ(state_->Get(), "OK");

  // Blocked total 10 -> 16 over 3 s adds 2 a second; a fall (node restart) adds 0.
  db_.values[P + "threadpools.transport.blockedtasks.native_transport_requests.count"] = 16;
  // (16-10)/(103-100) = 2 a second, and 2 + 4 + 3 = 9.
  EXPECT_EQ(tick(p, 103)->Points.at(P + "cql.statements.inflight.count").Value, 9);
  db_.values[P + "threadpools.transport.blockedtasks.native_transport_requests.count"] = 4;
  // 16 to 4 is a fall, so the rate is 0 and the result is 7. The memory is now 4 at second 104.
  EXPECT_EQ(tick(p, 104)->Points.at(P + "cql.statements.inflight.count").Value, 7);
  db_.values[P + "threadpools.transport.blockedtasks.native_transport_requests.count"] = 5;
  // (5-4)/(105-104) = 1, so 1 + 4 + 3 = 8.
  EXPECT_EQ(tick(p, 105)->Points.at(P + "cql.statements.inflight.count").Value, 8);
  // The same second again: no rate.
  EXPECT_EQ(tick(p, 105)->Points.at(P + "cql.statements.inflight.count").Value, 7);
}

TEST_F(PollerTest, RowErrorsLeaveOutTheirDerivedMetrics) {
  const std::string kExec = P + "cql.statements.executed.tput";
  const std::string kInflight = P + "cql.statements.inflight.count";
  const std::string kPct = P + "cluster.node.up.pct";
  struct Case {
    std::string failed;  // metric name without prefix
    std::string absent;  // "" = all three derived metrics made
  };
  // Each case fails one input row. The last case fails an ordinary row and drops no derived
  // metric.
  const Case cases[] = {
      {"cql.regularstatements.executed.tput", kExec},
      {"cql.preparedstatements.executed.tput", kExec},
      {"threadpools.transport.activetasks.native_transport_requests.count", kInflight},
      {"threadpools.transport.pendingtasks.native_transport_requests.count", kInflight},
      {"threadpools.transport.blockedtasks.native_transport_requests.count", kInflight},
      {"cluster.node.up.count", kPct},
      {"cluster.node.down.count", kPct},
      {"cache.key.hits.tput", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    // A fresh poller for each case, so no blocked-task memory carries over. The maps below are
    // replaced, not merged.
    statusPoller p(db_, 1);
    db_.values = {{P + "cql.regularstatements.executed.tput", 10},
                  {P + "cluster.node.up.count", 2},
                  {P + "cache.key.hits.tput", 1}};
    db_.errs = {{P + c.failed, "missing value attr"}};
    // Capacity 1, so the offer succeeds without a waiting receiver and TryRecv can read it
    // afterwards.
    Chan<faultObservation> faults(1);
    auto s = tick(p, 50, &faults);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Points.count(P + c.failed), 0u);
    for (const auto& d : {kExec, kInflight, kPct})
      EXPECT_EQ(s->Points.count(d), d == c.absent ? 0u : 1u) << d;
    // A down count of 0 is no point, and reads as 0: every node is up.
    if (c.absent != kPct) {
      // Up 2 with down absent, read as 0, gives 100.
      EXPECT_EQ(s->Points.at(kPct).Value, 100);
    }
    // The observation needs both the executed and the in-flight metric.
    auto obs = faults.TryRecv();
    EXPECT_EQ(obs.has_value(), c.absent != kExec && c.absent != kInflight);
    if (obs) {
      EXPECT_EQ(obs->timestamp, 50u);
      // Regular 10 plus the absent prepared value read as 0.
      EXPECT_EQ(obs->total, 10);
      // No thread-pool values and the first tick, so nothing is in flight.
      EXPECT_EQ(obs->conc, 0);
    }
    // A single failed row doesn't change the state while the sample is sent and any offer is
    // taken.
    EXPECT_EQ(state_->Get(), "OK");
  }
  // Logged at debug level from the down-count case, with the object name and attribute of the
  // failed row.
  EXPECT_TRUE(sink_->Has(
      "could not fetch [org.apache.cassandra.net:type=FailureDetector / DownEndpointCount]: "
      "missing value attr"));
}

TEST_F(PollerTest, NothingToSend) {
  statusPoller p(db_, 1);
  // Every value 0: no sample, and the state says so.
  db_.values = {{P + "cache.key.hits.tput", 0}};
  // Only zeros give no sample and the Error state.
  EXPECT_FALSE(tick(p, 10));
  EXPECT_EQ(state_->Get(), "Error");

  // The bulk read fails as a whole: a warning, the Error state, nothing sent.
  db_.fail = "Post \"http://127.0.0.1:8778/jolokia/\": connection refused";
  // Reset to OK first, so the Error that follows comes from the failed read.
  state_->Ok();
  EXPECT_FALSE(tick(p, 11));
  EXPECT_EQ(state_->Get(), "Error");
  // The warning line carries the level and the process id.
  EXPECT_TRUE(sink_->Has(
      "[WARN] pid[" + std::to_string(getpid()) +
      "] could not fetch metrics: Post \"http://127.0.0.1:8778/jolokia/\": connection refused"));
}

TEST_F(PollerTest, RefusedObservationStillSendsTheSample) {
  statusPoller p(db_, 1);
  db_.values = {{P + "cql.regularstatements.executed.tput", 10},
                {P + "threadpools.transport.activetasks.native_transport_requests.count", 2}};
  // Capacity 0 with no receiver, so TrySend refuses and Offer returns false.
  Chan<faultObservation> nobody(0);  // no fault detector waiting
  auto s = tick(p, 10, &nobody);
  ASSERT_TRUE(s);
  // Only active 2: nothing pending, and no rate on the first tick.
  EXPECT_EQ(s->Points.at(P + "cql.statements.inflight.count").Value, 2);
  EXPECT_TRUE(sink_->Has("unable to send observation to fault detector"));
  // The sample was already sent; only the state reflects the refusal.
  EXPECT_EQ(state_->Get(), "Error");
  // Without a fault-observation queue there is nothing to refuse.
  EXPECT_TRUE(tick(p, 11, nullptr));
  // A null sink means no offer, so the state is OK again.
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(PollerTest, RunsUntilTheTickQueueCloses) {
  db_.values = {{P + "cql.regularstatements.executed.tput", 10},
                {P + "threadpools.transport.activetasks.native_transport_requests.count", 2}};
  // Capacity 1, so the send returns without waiting for the task to receive.
  Chan<Time> ticks(1);
  // Unbuffered: the offer succeeds only if the detector is already blocked in Recv, which is why
  // both outcomes are accepted below.
  Chan<faultObservation> faults(0);
  chanObservations sink(faults);
  std::thread task([&] { getStatus(samples_, ticks, db_, &sink, *state_, 7); });
  std::optional<faultObservation> obs;
  std::thread detector([&] { obs = faults.Recv(); });
  // 1700000000250 ms is cut to second 1700000000.
  ASSERT_EQ(ticks.Send(Time(std::chrono::milliseconds(1700000000250))), ChanStatus::kOk);
  auto s = samples_.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 7u);
  EXPECT_EQ(s->Timestamp, 1700000000u);
  // Closing the tick queue ends getStatus's loop. The join comes before faults closes, so the task
  // can no longer offer.
  ticks.Close();
  task.join();
  // Releases the detector if it is still waiting in Recv.
  faults.Close();
  detector.join();
  // The detector was waiting (or not yet) — either the observation arrived or was refused.
  if (obs) {
    EXPECT_EQ(obs->total, 10);
  }
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::status
