// Prediction intervals: the range a forecasting model expects its next observation in.
//
// Plain values; safe to copy between tasks.
#pragma once

#include <string>

namespace qn::faultwatch::model::interval {

class Interval {
 public:
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  double Lower() const { return lower_; }
  double Upper() const { return upper_; }
  // "(lower, upper)" with six decimals each; NaN and infinities as "NaN", "+Inf", "-Inf".
  std::string String() const;

 private:
  double lower_;
  double upper_;
};

}  // namespace qn::faultwatch::model::interval
