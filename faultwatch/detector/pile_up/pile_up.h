// The pile-up detector: a fault while concurrency has stayed at 100 or more for 60
// consecutive observations or longer.
//
// A zeroed (default-constructed) detector is ready. Used by one task at a time; no locks.
#pragma once

#include <cstdint>
#include <optional>

#include "faultwatch/detector/detector.h"
#include "faultwatch/faultwatch.h"

namespace qn::faultwatch::detector::pile_up {

class Detector final : public detector::Detector {
 public:
  // The throughput is not used. Concurrency below 100 or NaN ends the run; the 60th
  // observation of a run and every later one give a fault of severity concurrency / 10.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  // The length of the current run of observations with concurrency of 100 or more.
  int64_t timeOverThreshold() const { return time_over_threshold_; }

 private:
  int64_t time_over_threshold_ = 0;
};

}  // namespace qn::faultwatch::detector::pile_up
