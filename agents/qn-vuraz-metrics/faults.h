// Fault detection: the task that turns the status poller's observations into fault events.
//
// Each observation's executed-statement total becomes a throughput (statements per second
// since the previous observation); throughput and statements in flight feed the detectors
// of a faultwatch::FaultDetector ("stall", and "pile-up" unless disable-pileup-detector is
// on). A fault that begins is handed at once to the fault-file tracker; a fault that ends is
// handed to the API event queue when send-faults is on, and the number of faults that ended
// at an observation goes to the sample queue as "vuraz.status.quarnell_faults".
//
// Thread contract: see faultPipeline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// Fault detection on two tasks, so that an observation with nothing to hand on wakes no
// other task.
//
// Offer runs on the status poller's task: it derives the throughput, feeds the detectors
// and, when faults began or ended, fills the events and hands copies of them, with the
// count of those that ended, to the hand-off task (Run). That task offers each event to its
// queue within its share of 500 ms (the tracker's; the API's when send-faults is on) and
// sends the count sample, waiting as long as that takes. While the hand-off task is busy
// with one observation's hand-off, or is not running, Offer refuses an observation: it is
// lost before the detectors see it, as one offered to an unbuffered queue that nobody
// waits on.
//
// Thread contract: the FaultDetector and its events belong to the task that calls Offer
// (one task); events reach the hand-off task only as copies. Close makes Run return once
// its current hand-off is done.
class faultPipeline final : public status::observationSink {
 public:
  // What one observation leaves to hand on: filled copies of the events of faults that
  // began (for the tracker) and ended (for the API; none when send-faults is off), and how
  // many ended.
  struct handoff {
    Ts timestamp = 0;
    std::vector<faultwatch::EventRef> to_tracker, to_api;
    std::size_t ended = 0;
  };

  // Over a detector owned by the caller; it must outlive the pipeline.
  faultPipeline(faultwatch::FaultDetector& fd, const faultSettings& settings);
  // With a detector of its own, registered from the settings.
  explicit faultPipeline(const faultSettings& settings);

  // The poller's side (never waits).
  bool Offer(const status::faultObservation& o) override;
  // The hand-off task's body: returns after Close.
  void Run(Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
           Chan<api_client::Event>& faultsToSend, Clock& clock);
  void Close() { work_.Close(); }
  // True while Run waits for a hand-off (an observation would be taken).
  bool Idle() const { return idle_.load(std::memory_order_acquire); }

  // The two halves, for a caller that runs both on one task: one observation through the
  // detectors ("fault in progress" is logged here), and none when there is nothing to hand on.
  std::optional<handoff> step(const status::faultObservation& o);
  void handOn(const handoff& h, Chan<core::telemetry::Sample>& samples,
              Chan<api_client::Event>& events, Chan<api_client::Event>& faultsToSend, Clock& clock);

 private:
  std::unique_ptr<faultwatch::FaultDetector> owned_;
  faultwatch::FaultDetector& fd_;
  const faultSettings settings_;
  throughputDeriver tput_;
  std::atomic<bool> idle_{false};
  Chan<handoff> work_{1};
};

// The hand-off task's body with the real clock.
void detectFaults(faultPipeline& pipeline, Chan<core::telemetry::Sample>& samples,
                  Chan<api_client::Event>& events, Chan<api_client::Event>& faultsToSend);

// Every observation of the queue through a pipeline over a prepared FaultDetector, on the
// calling task, each handed on before the next is taken (tests give scripted detectors).
// Returns when the queue is closed.
void detectFaultsWith(faultwatch::FaultDetector& fd, const faultSettings& settings,
                      Chan<status::faultObservation>& observations,
                      Chan<core::telemetry::Sample>& samples, Chan<api_client::Event>& events,
                      Chan<api_client::Event>& faultsToSend, Clock& clock);

}  // namespace qn::agents::qn_vuraz_metrics
