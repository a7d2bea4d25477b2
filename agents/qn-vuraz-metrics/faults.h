// Fault detection: the task that turns the status poller's observations into fault events.
//
// Each observation's executed-statement total becomes a throughput (statements per second
// since the previous observation); throughput and statements in flight feed the detectors
// of a faultwatch::FaultDetector ("stall", and "pile-up" unless disable-pileup-detector is
// on). A fault that begins is handed at once to the fault-file tracker; a fault that ends is
// handed to the API event queue when send-faults is on, and the number of faults that ended
// at an observation goes to the sample queue as "vuraz.status.quarnell_faults".
//
// Thread contract: detectFaults is one task and owns its FaultDetector; events leave it as
// copies through the queues.
#pragma once

#include <cstdint>

#include "agents/faultwatch/faultwatch.h"
#include "agents/qn-vuraz-metrics/status/status.h"
#include "api-client/records.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qn::agents::qn_vuraz_metrics {

inline constexpr char kFaultCountMetric[] = "vuraz.status.quarnell_faults";

// The throughput between consecutive observations of a running total.
class throughputDeriver {
 public:
  // (total - previous total) / (t - previous t) when there is a previous time stamp, t is
  // after it and the total did not fall (NaN fails this); else 0. Remembers t and total in
  // every case.
  double Next(Ts t, double total);

 private:
  Ts prev_ts_ = 0;
  double prev_total_ = 0;
};

// What fault detection reads of the options.
struct faultSettings {
  uint64_t host = 0;
  bool send_faults = true;
  bool disable_pileup_detector = true;
};
// The settings as the options hold them now.
faultSettings currentFaultSettings();

// Registers "stall", and "pile-up" unless disable_pileup_detector.
void registerDetectors(faultwatch::FaultDetector& fd, bool disable_pileup_detector);

// Fills a fault event before it is handed on: host, type, metric, level and the message of
// its current duration and score.
void fillFaultEvent(api_client::Event& e, uint64_t host);

// The task body: runs until the observation queue is closed.
void detectFaults(Chan<status::faultObservation>& observations,
                  Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
                  Chan<api_client::Event>& faultsToSend);

// The same over a prepared FaultDetector (tests give it scripted detectors).
void detectFaultsWith(faultwatch::FaultDetector& fd, const faultSettings& settings,
                      Chan<status::faultObservation>& observations,
                      Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
                      Chan<api_client::Event>& faultsToSend, Clock& clock);

}  // namespace qn::agents::qn_vuraz_metrics
