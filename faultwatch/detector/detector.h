// The interface every fault detector implements.
//
// A detector is fed one observation per status tick and decides at once whether that
// observation is a fault. A detector keeps state between observations and is used by one task
// at a time; it holds no locks.
#pragma once

#include <optional>

#include "faultwatch/faultwatch.h"

namespace qn::faultwatch::detector {

class Detector {
 public:
  virtual ~Detector() = default;
  // Takes one observation: the throughput (statements per second) and the concurrency
  // (statements in flight). Returns a new Fault when the observation is one, else none.
  // Any value is accepted, NaN and infinities included.
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace qn::faultwatch::detector
