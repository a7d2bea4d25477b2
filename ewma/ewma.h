// Exponentially weighted moving averages.
//
// SimpleEWMA has the fixed age 30 (decay 2/31) and no warm-up: its first value is taken as
// it comes. VariableEWMA has any age (decay 2/(age+1)) and a warm-up of ten values, during
// which Value gives 0; the eleventh value starts the average from the mean of the first ten.
// An average has no lock and belongs to one user.
#pragma once

#include <cstdint>
#include <memory>

namespace qn::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

inline constexpr double kAvgMetricAge = 30;
inline constexpr double kDecay = 2 / (kAvgMetricAge + 1);
inline constexpr int kWarmupSamples = 10;

class SimpleEWMA final : public MovingAverage {
 public:
  // A value of 0 takes the next one as it comes.
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double x) override;
  // Ends the warm-up.
  void Set(double x) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;  // the sum of the values during the warm-up
  uint8_t count_ = 0;  // values seen during the warm-up; 11 once it is over
};

// A SimpleEWMA; with an age, a VariableEWMA of that age unless the age is exactly 30.
std::unique_ptr<MovingAverage> NewMovingAverage();
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qn::ewma
