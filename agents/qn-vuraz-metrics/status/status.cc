// The status poller's tick.
#include "agents/qn-vuraz-metrics/status/status.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics::status {
namespace {

using core::telemetry::Sample;

// Inputs of the derived metrics, in their filled-in form (kPrefix + metric). A row error on any of
// them drops that derived metric for the tick.
constexpr std::string_view kRegularExecuted = "vuraz.status.cql.regularstatements.executed.tput";
constexpr std::string_view kPreparedExecuted = "vuraz.status.cql.preparedstatements.executed.tput";
constexpr std::string_view kNtrActive =
    "vuraz.status.threadpools.transport.activetasks.native_transport_requests.count";
constexpr std::string_view kNtrPending =
    "vuraz.status.threadpools.transport.pendingtasks.native_transport_requests.count";
constexpr std::string_view kNtrBlocked =
    "vuraz.status.threadpools.transport.blockedtasks.native_transport_requests.count";
constexpr std::string_view kNodeUp = "vuraz.status.cluster.node.up.count";
constexpr std::string_view kNodeDown = "vuraz.status.cluster.node.down.count";

// The three points added on top of the table rows, whose names also count toward name_bytes_.
constexpr std::string_view kExecuted = "vuraz.status.cql.statements.executed.tput";
constexpr std::string_view kInflight = "vuraz.status.cql.statements.inflight.count";
constexpr std::string_view kNodeUpPct = "vuraz.status.cluster.node.up.pct";

// A missing point reads as 0. Zero values are never inserted, so an absent down count gives an up
// percentage of 100.
double valueOf(const Sample& s, std::string_view name) {
  const core::telemetry::Specimen* p = s.Points.Find(name);
  return p ? p->Value : 0;
}

// Samples kept for reuse: one is in flight at a time while the aggregator keeps up.
constexpr std::size_t kSpareSamples = 2;

}  // namespace

// spares_ holds at most kSpareSamples returned samples, which Reuse takes before allocating a new
// one.
statusPoller::statusPoller(jolokia::cassaDB& db, uint64_t host_id)
    : db_(db), host_id_(host_id), spares_(std::make_shared<Chan<Sample>>(kSpareSamples)) {
  for (const auto& [group, descs] : getStatusMetricsDesc())
    for (const auto& d : descs) rows_.push_back(metricsDescToRequest(d));
  // Built once: every tick posts this same body for the same rows.
  body_ = jolokia::BulkReadBody(rows_);
  // The rows in name order, ties in table order: the sample is filled in its own order, and
  // of two rows of one name the first in the tables counts, as with any insert.
  by_name_.resize(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) by_name_[i] = i;
  // A stable sort, so rows that share a name keep their table order.
  std::stable_sort(by_name_.begin(), by_name_.end(), [this](std::size_t a, std::size_t b) {
    return rows_[a].value.Name < rows_[b].value.Name;
  });
  // The longest point name, counting rows and derived names, lets Reserve size the sample so later
  // inserts fit.
  for (const auto& r : rows_) name_bytes_ = std::max(name_bytes_, r.value.Name.size());
  for (auto n : {kExecuted, kInflight, kNodeUpPct}) name_bytes_ = std::max(name_bytes_, n.size());
}

void statusPoller::tick(Ts t, Chan<Sample>& samples, observationSink* faults,
                        checkin::State& state) {
  // On a whole-read failure the state is Error and no sample is sent. The blocked-task memory
  // stays as it was.
  if (auto st = db_.BulkReadRequest(rows_, body_); !st) {
    state.Error("");
    log::Warnln("could not fetch metrics:", st.error());
    return;
  }
  // Clears a flag when one of its input rows failed this tick.
  bool executed = true, inflight = true, node_up = true;
  for (const auto& r : rows_) {
    if (!r.err) continue;
    log::Debugf("could not fetch [{} / {}]: {}", r.mbean, r.attr, *r.err);
    const std::string& n = r.value.Name;
    if (n == kRegularExecuted || n == kPreparedExecuted) executed = false;
    if (n == kNtrActive || n == kNtrPending || n == kNtrBlocked) inflight = false;
    if (n == kNodeUp || n == kNodeDown) node_up = false;
  }
  // Takes a spare sample if one has come back through spares_.
  Sample s = core::telemetry::Reuse(spares_);
  s.Points.Reserve(rows_.size() + 3, name_bytes_);
  s.Host = host_id_;
  s.Timestamp = t;
  for (std::size_t i : by_name_) {
    const auto& r = rows_[i];
    // Rows go in by name order, and zeros and failed rows are skipped.
    if (!r.err && r.value.Value != 0) s.Points.Insert(r.value.Name, r.value.Value, r.value.Type);
  }
  // With no point to send, the sample is recycled and the state is not OK.
  if (s.Points.empty()) {
    core::telemetry::Recycle(std::move(s));
    state.CondOk(false);
    return;
  }
  double e = 0, c = 0;
  if (executed) {
    e = valueOf(s, kRegularExecuted) + valueOf(s, kPreparedExecuted);
    s.Add(kExecuted, e, core::telemetry::kDerive);
  }
  if (inflight) {
    double b = valueOf(s, kNtrBlocked);
    double rate = 0;
    // The blocked-task total becomes a per-second rate. For example, 10 at t=100 and 16 at t=103
    // gives (16-10)/3 = 2. The rate is 0 on the first tick, within the same second, or when the
    // total falls. The memory is updated even then.
    if (last_t_ != 0 && t > last_t_ && b >= last_blocked_)
      rate = (b - last_blocked_) / static_cast<double>(t - last_t_);
    last_blocked_ = b;
    last_t_ = t;
    // For example, rate 2 + pending 4 + active 3 = 9.
    c = (rate + valueOf(s, kNtrPending)) + valueOf(s, kNtrActive);
    s.Add(kInflight, c, core::telemetry::kGauge);
  }
  if (node_up) {
    double u = valueOf(s, kNodeUp), d = valueOf(s, kNodeDown);
    // For example, up 3 and down 1 give 100*3/4 = 75. u > 0 keeps the divisor non-zero.
    if (u > 0 && d >= 0) s.Add(kNodeUpPct, (100 * u) / (u + d), core::telemetry::kGauge);
  }
  // The sample queue is closed only after every ticker subscription has let go, so a
  // refused send can only mean shutdown: the sample has nowhere to go.
  (void)samples.Send(std::move(s));
  bool ok = true;
  // The fault detector needs both totals, so no offer is made unless both derived metrics were
  // made. A refused offer makes the state not OK, but the sample has already gone.
  if (faults && executed && inflight) {
    if (!faults->Offer(faultObservation{t, c, e})) {
      log::Warnln("unable to send observation to fault detector");
      ok = false;
    }
  }
  state.CondOk(ok);
}

void getStatus(Chan<Sample>& samples, Chan<Time>& ticks, jolokia::cassaDB& db,
               observationSink* faults, checkin::State& state, uint64_t host_id) {
  statusPoller p(db, host_id);
  // Ends when Recv reports the queue closed. Tick times are cut to whole seconds: 1700000000250 ms
  // becomes second 1700000000.
  while (auto tick = ticks.Recv()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    p.tick(static_cast<Ts>(secs), samples, faults, state);
  }
}

}  // namespace qn::agents::qn_vuraz_metrics::status
