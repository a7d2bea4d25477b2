// The status poller's tick.
#include "agents/qn-vuraz-metrics/status/status.h"

#include <chrono>

#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics::status {
namespace {

using core::telemetry::Sample;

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

constexpr std::string_view kExecuted = "vuraz.status.cql.statements.executed.tput";
constexpr std::string_view kInflight = "vuraz.status.cql.statements.inflight.count";
constexpr std::string_view kNodeUpPct = "vuraz.status.cluster.node.up.pct";

double valueOf(const Sample& s, std::string_view name) {
  auto it = s.Points.find(std::string(name));
  return it == s.Points.end() ? 0 : it->second.Value;
}

}  // namespace

statusPoller::statusPoller(jolokia::cassaDB& db, uint64_t host_id) : db_(db), host_id_(host_id) {
  for (const auto& [group, descs] : getStatusMetricsDesc())
    for (const auto& d : descs) rows_.push_back(metricsDescToRequest(d));
  body_ = jolokia::BulkReadBody(rows_);
}

void statusPoller::tick(Ts t, Chan<Sample>& samples, Chan<faultObservation>* faults,
                        checkin::State& state) {
  if (auto st = db_.BulkReadRequest(rows_, body_); !st) {
    state.Error("");
    log::Warnln("could not fetch metrics:", st.error());
    return;
  }
  Sample s;
  s.Host = host_id_;
  s.Timestamp = t;
  bool executed = true, inflight = true, node_up = true;
  for (const auto& r : rows_) {
    if (r.err) {
      log::Debugf("could not fetch [{} / {}]: {}", r.mbean, r.attr, *r.err);
      const std::string& n = r.value.Name;
      if (n == kRegularExecuted || n == kPreparedExecuted) executed = false;
      if (n == kNtrActive || n == kNtrPending || n == kNtrBlocked) inflight = false;
      if (n == kNodeUp || n == kNodeDown) node_up = false;
      continue;
    }
    if (r.value.Value != 0) s.Points.emplace(r.value.Name, r.value);
  }
  if (s.Points.empty()) {
    state.CondOk(false);
    return;
  }
  double e = 0, c = 0;
  if (executed) {
    e = valueOf(s, kRegularExecuted) + valueOf(s, kPreparedExecuted);
    s.Add(std::string(kExecuted), e, core::telemetry::kDerive);
  }
  if (inflight) {
    double b = valueOf(s, kNtrBlocked);
    double rate = 0;
    if (last_t_ != 0 && t > last_t_ && b >= last_blocked_)
      rate = (b - last_blocked_) / static_cast<double>(t - last_t_);
    last_blocked_ = b;
    last_t_ = t;
    c = (rate + valueOf(s, kNtrPending)) + valueOf(s, kNtrActive);
    s.Add(std::string(kInflight), c, core::telemetry::kGauge);
  }
  if (node_up) {
    double u = valueOf(s, kNodeUp), d = valueOf(s, kNodeDown);
    if (u > 0 && d >= 0)
      s.Add(std::string(kNodeUpPct), (100 * u) / (u + d), core::telemetry::kGauge);
  }
  // The sample queue is closed only after every ticker subscription has let go, so a
  // refused send can only mean shutdown: the sample has nowhere to go.
  (void)samples.Send(std::move(s));
  bool ok = true;
  if (faults && executed && inflight) {
    if (faults->TrySend(faultObservation{t, c, e}) != ChanStatus::kOk) {
      log::Warnln("unable to send observation to fault detector");
      ok = false;
    }
  }
  state.CondOk(ok);
}

void getStatus(Chan<Sample>& samples, Chan<Time>& ticks, jolokia::cassaDB& db,
               Chan<faultObservation>* faults, checkin::State& state, uint64_t host_id) {
  statusPoller p(db, host_id);
  while (auto tick = ticks.Recv()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    p.tick(static_cast<Ts>(secs), samples, faults, state);
  }
}

}  // namespace qn::agents::qn_vuraz_metrics::status
