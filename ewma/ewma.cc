/*
 * Updates the two moving averages and picks one by age. SimpleEWMA blends every value at once,
 * while VariableEWMA sums its first ten values before it starts blending.
 */
#include "ewma/ewma.h"

namespace qn::ewma {

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    // Age 9 gives decay 0.2: values 1 to 10 sum to 55, the mean is 5.5, and a value of 16 then
    // gives 5.5*0.8 + 16*0.2 = 7.6.
    value_ = value_ / kWarmupSamples;
    value_ = value_ * (1 - decay_) + x * decay_;
  } else {
    value_ = value_ * (1 - decay_) + x * decay_;
  }
}

void VariableEWMA::Set(double x) {
  value_ = x;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage() { return std::make_unique<SimpleEWMA>(); }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kAvgMetricAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace qn::ewma
