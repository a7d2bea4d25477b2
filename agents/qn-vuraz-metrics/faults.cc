#include "agents/qn-vuraz-metrics/faults.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "agents/dbagent/dbagent.h"
#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics {

double throughputDeriver::Next(Ts t, double total) {
  double tput = 0;
  if (prev_ts_ != 0 && t > prev_ts_ && total >= prev_total_) {
    tput = (total - prev_total_) / static_cast<double>(static_cast<uint32_t>(t - prev_ts_));
  }
  prev_ts_ = t;
  prev_total_ = total;
  return tput;
}

faultSettings currentFaultSettings() {
  return {.host = dbagent::Options().host_id,
          .send_faults = Options().send_faults,
          .disable_pileup_detector = Options().disable_pileup_detector};
}

void registerDetectors(faultwatch::FaultDetector& fd, bool disable_pileup_detector) {
  std::vector<std::string> names{"stall"};
  if (!disable_pileup_detector) names.push_back("pile-up");
  // Only built-in names are given: nothing here can be refused.
  (void)fd.Register(names);
}

void fillFaultEvent(api_client::Event& e, uint64_t host) {
  e.Host = host;
  e.Type = "Cassandra Server Stall";
  e.Metric = "vuraz.status.cql.statements.executed.tput";
  e.Level = "warn";
  e.Message = fmt::format("Cassandra Server Stall - Duration {:.2f}s, Severity {:.2f}", e.Duration,
                          e.Score);
}

namespace {
// One ±Inf fed to a grid would keep its level infinite for good; NaN is no fault and is
// forgotten as the errors decay.
double finiteOrNaN(double v) {
  return std::isinf(v) ? std::numeric_limits<double>::quiet_NaN() : v;
}
}  // namespace

void detectFaultsWith(faultwatch::FaultDetector& fd, const faultSettings& settings,
                      Chan<status::faultObservation>& observations,
                      Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
                      Chan<api_client::Event>& faultsToSend, Clock& clock) {
  const uint64_t host = settings.host;
  // Each copy is filled as it is handed on, to the tracker or to the API.
  const faultwatch::Fill fill = [host](api_client::Event& e) { fillFaultEvent(e, host); };
  throughputDeriver tput;
  while (auto obs = observations.Recv()) {
    const double throughput = finiteOrNaN(tput.Next(obs->timestamp, obs->total));
    const double conc = finiteOrNaN(obs->conc);
    if (fd.AddObservation(throughput, conc, obs->timestamp)) {
      log::Print("fault in progress");
      (void)fd.ForwardFaults(fd.TakeUnrecordedFaults(), faultsToSend, "tracker", fill, clock);
    }
    const auto ended = fd.TakeEndedFaults();
    if (settings.send_faults) (void)fd.ForwardFaults(ended, events, "API", fill, clock);
    if (!ended.empty()) {
      core::telemetry::Sample s;
      s.Host = host;
      s.Timestamp = obs->timestamp;
      s.Add(kFaultCountMetric, static_cast<double>(ended.size()), 'c');
      // The sample queue is closed only after this task has ended.
      (void)samples.Send(std::move(s));
    }
  }
}

void detectFaults(Chan<status::faultObservation>& observations,
                  Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
                  Chan<api_client::Event>& faultsToSend) {
  const faultSettings settings = currentFaultSettings();
  faultwatch::FaultDetector fd;
  registerDetectors(fd, settings.disable_pileup_detector);
  detectFaultsWith(fd, settings, observations, samples, events, faultsToSend, RealClock());
}

}  // namespace qn::agents::qn_vuraz_metrics
