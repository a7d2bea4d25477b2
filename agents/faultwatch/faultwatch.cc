/*
 * Turns detector names into detectors, runs each observation through every detector, and keeps one
 * shared event per detector while its fault lasts. Each event is held by pointer, so the entry in
 * ongoingFaults_ and the copy queued in unrecordedFaults_ or endedFaults_ are the same record, and
 * later observations update it in place. ForwardFaults is the only step that copies events, when
 * it sends them into a queue.
 */
#include "agents/faultwatch/faultwatch.h"

#include <cmath>

#include "core/uuid/uuid.h"
#include "faultwatch/detector/pile_up/pile_up.h"
#include "faultwatch/detector/stall/stall.h"
#include "log/log.h"

namespace qn::agents::faultwatch {

namespace stall = qn::faultwatch::detector::stall;
namespace pile_up = qn::faultwatch::detector::pile_up;
using qn::faultwatch::detector::Detector;

namespace {
// Keeps the last kMaxPendingFaults entries.
void appendCapped(std::vector<EventRef>& list, EventRef e) {
  list.push_back(std::move(e));
  // Drops the oldest entries: with 16 entries, only the first is erased, which leaves the newest
  // 15.
  if (list.size() > kMaxPendingFaults) list.erase(list.begin(), list.end() - kMaxPendingFaults);
}

// A zero square error makes the severity infinite or NaN (and near-zero ones make it huge);
// JSON cannot carry the first and the second says no more than "very".
double clampScore(double s) { return std::isfinite(s) && s <= kMaxScore ? s : kMaxScore; }
}  // namespace

std::pair<std::string, std::string> splitDetectorAndConfigNames(const std::string& text) {
  const auto colon = text.find(':');
  // No colon, or two or more, keeps the whole text as the name. For example "stall:disk:x" gives
  // ("stall:disk:x", ""), which createDetector then refuses; ":" gives ("", "").
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
    return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

Result<std::unique_ptr<Detector>> createDetector(const std::string& text) {
  auto [name, config] = splitDetectorAndConfigNames(text);
  if (name == "stall") {
    // Any configuration name other than "disk", including an empty one, gives the default stall
    // detector.
    return std::unique_ptr<Detector>(config == "disk" ? stall::New(stall::kDiskConfig)
                                                      : stall::New());
  }
  if (name == "pile-up") return std::unique_ptr<Detector>(std::make_unique<pile_up::Detector>());
  return Errf("faultwatch: unknown detector \"{}\"", text);
}

Status FaultDetector::Register(const std::vector<std::string>& names) {
  // Built in a local map and swapped in only after every name is accepted, so a refused name
  // leaves detectors_ as it was.
  std::map<std::string, std::unique_ptr<Detector>> made;
  for (const auto& name : names) {
    auto d = createDetector(name);
    if (!d) return Err(d.error());
    // Keyed by the full text, so "stall" and "stall:disk" are two detectors; a repeated name keeps
    // only the last one made.
    made[name] = std::move(*d);
  }
  detectors_ = std::move(made);
  return Ok();
}

void FaultDetector::AddDetector(std::string name, std::unique_ptr<Detector> d) {
  // An ongoing event stays keyed by this name, so a replacement detector continues or ends the
  // event of the detector it replaced.
  detectors_[std::move(name)] = std::move(d);
}

Event generateEvent(const qn::faultwatch::Fault& fault, Ts timestamp) {
  Event e;
  e.UUID = core::uuid::Rand();
  e.Start = timestamp;
  e.Duration = static_cast<double>(fault.Duration);
  e.Score = clampScore(fault.Severity);
  return e;
}

bool FaultDetector::AddObservation(double throughput, double concurrency, Ts timestamp) {
  bool any = false;
  // The map iterates in name order, so events that begin or end in the same observation are
  // appended in that order.
  for (auto& [name, detector] : detectors_) {
    auto fault = detector->Update(throughput, concurrency);
    auto ongoing = ongoingFaults_.find(name);
    if (fault) {
      // The detector's own Duration is overwritten, because the event counts observations itself.
      fault->Duration = 1;
      if (ongoing != ongoingFaults_.end()) {
        // Only the score is needed here: a fresh event would draw an identifier (a getrandom
        // call) for nothing.
        Event& o = *ongoing->second;
        const double score = clampScore(fault->Severity);
        if (score > o.Score) o.Score = score;
        o.Duration += 1;
      } else {
        Event e = generateEvent(*fault, timestamp);
        e.Category = name;
        auto ref = std::make_shared<Event>(std::move(e));
        // Both lists hold the same pointer, so whoever took the event from unrecordedFaults_ sees
        // its later Duration and Score.
        ongoingFaults_.emplace(name, ref);
        appendCapped(unrecordedFaults_, std::move(ref));
      }
      any = true;
    } else if (ongoing != ongoingFaults_.end()) {
      // Once removed from ongoingFaults_, the next fault of this detector opens a new event with a
      // new UUID.
      EventRef ended = std::move(ongoing->second);
      ongoingFaults_.erase(ongoing);
      appendCapped(endedFaults_, std::move(ended));
    }
  }
  return any;
}

bool FaultDetector::ForwardFaults(const std::vector<EventRef>& events, Chan<Event>& queue,
                                  const std::string& target, const Fill& fill, Clock& clock) {
  if (events.empty()) return true;
  // The early return rules out a division by zero. With two events, each one gets 250 ms.
  const Duration budget = kForwardBudget / static_cast<Duration::rep>(events.size());
  bool all = true;
  for (const auto& ref : events) {
    fill(*ref);
    const std::string uuid = ref->UUID;
    // Each event's timer starts only when its turn comes, so a list held back by a full queue
    // costs at most the whole budget in total.
    auto expired = clock.After(budget);
    if (queue.Send(*ref, expired.get()) != ChanStatus::kOk) {
      log::Warnf("unable to send fault event {} to {}", uuid, target);
      all = false;
    }
  }
  return all;
}

}  // namespace qn::agents::faultwatch
