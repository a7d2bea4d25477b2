// The saved state of a derived (rate) series: the previous value and its time stamp.
// Its saved form wraps the state as DeriverWrap{Private}. Plain values; no locks.
#pragma once

#include "core/ts/ts.h"

namespace qn::core::telemetry::timeseries {

struct DeriverPrivate {
  double PrevVal = 0;
  Ts PrevTs = 0;
  bool operator==(const DeriverPrivate&) const = default;
};

// The form in which a Deriver's state is saved.
struct DeriverWrap {
  DeriverPrivate Private;
};

class Deriver {
 public:
  const DeriverPrivate& State() const { return private_; }

 private:
  DeriverPrivate private_;
};

}  // namespace qn::core::telemetry::timeseries
