// The fault record of the fault-watch library.
//
// A detector (faultwatch/detector) turns one observation of throughput and concurrency into
// a Fault or none; the stall detector forecasts both series with the models of
// faultwatch/model, the pile-up detector counts a long run of high concurrency. The fault
// pipeline that owns the detectors numbers a fault's observations in Duration.
//
// Plain values; no locks.
#pragma once

#include <cstdint>
#include <string>

namespace qn::faultwatch {

// One detected fault at one observation.
struct Fault {
  // "stall" or "pile-up".
  std::string Detector;
  // Left 0 by the detectors; the pipeline counts the fault's observations here.
  int64_t Duration = 0;
  // How far the observation lies outside what was expected of it.
  double Severity = 0;
  // A human-readable dump of the observation and the models behind the decision.
  std::string Diagnostics;

  bool operator==(const Fault&) const = default;
};

}  // namespace qn::faultwatch
