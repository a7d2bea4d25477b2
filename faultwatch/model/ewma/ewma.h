// The level-and-trend forecasting model: exponentially smoothed level and trend, with
// separately smoothed squared errors for observations below and above the forecast, so that
// the prediction interval can be wider on one side than on the other.
//
// Not to be confused with the moving averages under ewma/ at the repository root.
//
// A model is used by one task at a time and holds no locks. Plain IEEE double arithmetic:
// NaN and infinities are accepted and flow through the formulas (a NaN observation fails
// every comparison and leaves NaN in what it touches; a NaN level or trend makes the next
// observations start the model over).
#pragma once

#include <string>

#include "faultwatch/model/interval/interval.h"
#include "faultwatch/model/model.h"

namespace qn::faultwatch::model::ewma {

class Model final : public model::Model {
 public:
  // alpha: level factor; beta: trend factor; error_decay: smoothing factor of the squared
  // errors; multiplier: width multiplier of the prediction interval.
  Model(double alpha, double beta, double error_decay, double multiplier);

  double Coverage() const override { return coverage_proportion_; }
  double Mean() const override { return level_value_; }
  // lower = floor(f - m * ceil(sqrt(error below))), upper = ceil(f + m * ceil(sqrt(error
  // above))), with f = level + trend and m the multiplier.
  interval::Interval PredictionInterval() const override;
  double SquareError() const override { return error_value_below_ + error_value_above_; }
  void Update(double x) override;
  // "(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}" of alpha, beta,
  // multiplier, level, trend, error below, error above and coverage.
  std::string String() const override;

  double Alpha() const { return alpha_; }
  double Beta() const { return beta_; }
  double ErrorDecay() const { return error_decay_; }
  double Multiplier() const { return multiplier_; }
  double Trend() const { return trend_value_; }
  double ErrorBelow() const { return error_value_below_; }
  double ErrorAbove() const { return error_value_above_; }

 private:
  // Smooths into the coverage whether x lies inside the interval forecast for it.
  void updateCoverage(double x);

  double alpha_;
  double beta_;
  double error_decay_;
  // NaN until the first observation (level) and the second (trend, errors).
  double level_value_;
  double trend_value_;
  double error_value_below_;
  double error_value_above_;
  double coverage_proportion_ = 0;
  double multiplier_;
};

}  // namespace qn::faultwatch::model::ewma
