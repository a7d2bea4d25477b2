// The fault pipeline's bookkeeping: detectors by name, one event per detector while its
// fault lasts, and the hand-over of events to the queues of the fault-file tracker and the
// API.
//
// A FaultDetector is fed one observation (throughput, concurrency, second) at a time. A
// detector that reports a fault where it reported none opens an event (Duration 1, Score the
// fault's severity) that is kept in ongoingFaults and queued in unrecordedFaults; while the
// fault lasts the same event counts one more observation in Duration and keeps the highest
// severity in Score; at the first observation without a fault the event moves to
// endedFaults. Each list keeps at most its last 15 events. ForwardFaults hands copies of a
// list to a queue, giving each event its share of 500 ms.
//
// Scores are always finite (a NaN or infinite severity, which a zero square error gives,
// becomes kMaxScore), so every event can be written as JSON.
//
// Thread contract: a FaultDetector, its detectors and its events belong to one task; events
// leave it only as copies through the queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api-client/records.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "core/ts/ts.h"
#include "faultwatch/detector/detector.h"
#include "faultwatch/faultwatch.h"

namespace qn::agents::faultwatch {

using api_client::Event;
using EventRef = std::shared_ptr<Event>;
using Fill = std::function<void(Event&)>;

// The longest a list of events not yet handed on may grow.
inline constexpr std::size_t kMaxPendingFaults = 15;
// The score of an event whose severity is above it, infinite or NaN.
inline constexpr double kMaxScore = 1e6;
// What ForwardFaults shares out among the events of one list.
inline constexpr Duration kForwardBudget = std::chrono::milliseconds(500);

class FaultDetector {
 public:
  // Replaces the detectors by those named ("stall", "stall:disk", "pile-up"); on the first
  // name that is refused, returns its error and keeps the detectors it had.
  [[nodiscard]] Status Register(const std::vector<std::string>& names);
  // Adds one detector under name (tests and benchmarks feed scripted ones).
  void AddDetector(std::string name, std::unique_ptr<qn::faultwatch::detector::Detector> d);

  // Feeds one observation to every detector; true when at least one reported a fault.
  bool AddObservation(double throughput, double concurrency, Ts timestamp);

  // Offers a fill-ed copy of each event to queue, waiting at most 500 ms / events.size()
  // for each; an event that does not get in is dropped for this queue with the warning
  // "unable to send fault event <uuid> to <target>". True when every event went in.
  // It uses nothing of the detector's own, so any task may call it on events it owns.
  static bool ForwardFaults(const std::vector<EventRef>& events, Chan<Event>& queue,
                            const std::string& target, const Fill& fill, Clock& clock);

  // The events of faults that began (ended) and were not yet taken; the lists start empty
  // again.
  std::vector<EventRef> TakeUnrecordedFaults() { return std::exchange(unrecordedFaults_, {}); }
  std::vector<EventRef> TakeEndedFaults() { return std::exchange(endedFaults_, {}); }

  const std::map<std::string, std::unique_ptr<qn::faultwatch::detector::Detector>>& detectors()
      const {
    return detectors_;
  }
  const std::map<std::string, EventRef>& ongoingFaults() const { return ongoingFaults_; }
  const std::vector<EventRef>& unrecordedFaults() const { return unrecordedFaults_; }
  const std::vector<EventRef>& endedFaults() const { return endedFaults_; }

 private:
  std::map<std::string, std::unique_ptr<qn::faultwatch::detector::Detector>> detectors_;
  std::map<std::string, EventRef> ongoingFaults_;
  std::vector<EventRef> unrecordedFaults_;
  std::vector<EventRef> endedFaults_;
};

// "name:config" as (name, config); any other number of ':'-separated parts gives (the whole
// text, "").
std::pair<std::string, std::string> splitDetectorAndConfigNames(const std::string& text);

// "stall" (with the "disk" grids for "stall:disk", the default ones otherwise), "pile-up"
// (any configuration name), else the error `faultwatch: unknown detector "<text>"`.
[[nodiscard]] Result<std::unique_ptr<qn::faultwatch::detector::Detector>> createDetector(
    const std::string& text);

// A new event for fault at timestamp: a new random UUID, Start, Duration and Score (the
// severity, capped at kMaxScore; NaN and infinities give kMaxScore).
Event generateEvent(const qn::faultwatch::Fault& fault, Ts timestamp);

}  // namespace qn::agents::faultwatch
