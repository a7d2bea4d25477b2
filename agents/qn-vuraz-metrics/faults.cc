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

faultPipeline::faultPipeline(faultwatch::FaultDetector& fd, const faultSettings& settings)
    : fd_(fd), settings_(settings) {}

faultPipeline::faultPipeline(const faultSettings& settings)
    : owned_(std::make_unique<faultwatch::FaultDetector>()), fd_(*owned_), settings_(settings) {
  registerDetectors(fd_, settings_.disable_pileup_detector);
}

std::optional<faultPipeline::handoff> faultPipeline::step(const status::faultObservation& o) {
  const double throughput = finiteOrNaN(tput_.Next(o.timestamp, o.total));
  const double conc = finiteOrNaN(o.conc);
  handoff h;
  h.timestamp = o.timestamp;
  // Each event is filled where it lives and handed on as a copy: the tracker's copy gives
  // the duration and score at the start, the API's the final ones.
  auto copies = [this](const std::vector<faultwatch::EventRef>& events,
                       std::vector<faultwatch::EventRef>& out) {
    for (const auto& e : events) {
      fillFaultEvent(*e, settings_.host);
      out.push_back(std::make_shared<api_client::Event>(*e));
    }
  };
  if (fd_.AddObservation(throughput, conc, o.timestamp)) {
    log::Print("fault in progress");
    copies(fd_.TakeUnrecordedFaults(), h.to_tracker);
  }
  const auto ended = fd_.TakeEndedFaults();
  h.ended = ended.size();
  if (settings_.send_faults) copies(ended, h.to_api);
  if (h.to_tracker.empty() && h.to_api.empty() && h.ended == 0) return std::nullopt;
  return h;
}

void faultPipeline::handOn(const handoff& h, Chan<core::telemetry::Sample>& samples,
                           Chan<api_client::Event>& events, Chan<api_client::Event>& faultsToSend,
                           Clock& clock) {
  // The copies are filled already.
  const faultwatch::Fill filled = [](api_client::Event&) {};
  (void)faultwatch::FaultDetector::ForwardFaults(h.to_tracker, faultsToSend, "tracker", filled,
                                                 clock);
  (void)faultwatch::FaultDetector::ForwardFaults(h.to_api, events, "API", filled, clock);
  if (h.ended != 0) {
    core::telemetry::Sample s;
    s.Host = settings_.host;
    s.Timestamp = h.timestamp;
    s.Add(kFaultCountMetric, static_cast<double>(h.ended), 'c');
    // The sample queue is closed only after this task has ended.
    (void)samples.Send(std::move(s));
  }
}

bool faultPipeline::Offer(const status::faultObservation& o) {
  if (!idle_.load(std::memory_order_acquire)) return false;
  std::optional<handoff> h = step(o);
  if (!h) return true;
  // Busy from here until Run has handed this on; the slot is free, as Run emptied it before
  // it went idle.
  idle_.store(false, std::memory_order_release);
  (void)work_.TrySend(std::move(*h));
  return true;
}

void faultPipeline::Run(Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
                        Chan<api_client::Event>& faultsToSend, Clock& clock) {
  for (;;) {
    idle_.store(true, std::memory_order_release);
    std::optional<handoff> h = work_.Recv();
    if (!h) break;
    handOn(*h, samples, events, faultsToSend, clock);
  }
  idle_.store(false, std::memory_order_release);
}

void detectFaults(faultPipeline& pipeline, Chan<core::telemetry::Sample>& samples,
                  Chan<api_client::Event>& events, Chan<api_client::Event>& faultsToSend) {
  pipeline.Run(samples, events, faultsToSend, RealClock());
}

void detectFaultsWith(faultwatch::FaultDetector& fd, const faultSettings& settings,
                      Chan<status::faultObservation>& observations,
                      Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
                      Chan<api_client::Event>& faultsToSend, Clock& clock) {
  faultPipeline p(fd, settings);
  while (auto obs = observations.Recv())
    if (auto h = p.step(*obs)) p.handOn(*h, samples, events, faultsToSend, clock);
}

}  // namespace qn::agents::qn_vuraz_metrics
