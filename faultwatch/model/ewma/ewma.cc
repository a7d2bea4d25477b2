/*
 * A level-and-trend forecasting model. Each observation updates a smoothed level and trend, two
 * decaying squared-error averages, and a coverage proportion. One error average is for
 * observations above the forecast and the other for the rest, and coverage tracks how often
 * observations fell inside the prediction interval. The interval spreads the forecast down and up
 * by the multiplier times the rounded-up root of each error. Level, trend and errors start as NaN
 * and are filled over the first two observations.
 */
#include "faultwatch/model/ewma/ewma.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/text/text.h"

namespace qn::faultwatch::model::ewma {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

Model::Model(double alpha, double beta, double error_decay, double multiplier)
    : alpha_(alpha),
      beta_(beta),
      error_decay_(error_decay),
      level_value_(kNaN),
      trend_value_(kNaN),
      error_value_below_(kNaN),
      error_value_above_(kNaN),
      multiplier_(multiplier) {}

interval::Interval Model::PredictionInterval() const {
  const double f = level_value_ + trend_value_;
  // Rounding outward keeps the bounds integer. Level 100, trend 0, below-error 10 and multiplier
  // 2.1 give 100 - 2.1*4 = 91.6, floored to 91.
  const double lower = std::floor(f - multiplier_ * std::ceil(std::sqrt(error_value_below_)));
  const double upper = std::ceil(f + multiplier_ * std::ceil(std::sqrt(error_value_above_)));
  return interval::Interval(lower, upper);
}

void Model::updateCoverage(double x) {
  const interval::Interval iv = PredictionInterval();
  // NaN bounds or a NaN x fail both comparisons and count as uncovered.
  const double k = (iv.Lower() <= x && x <= iv.Upper()) ? 1.0 : 0.0;
  coverage_proportion_ = (1 - alpha_) * coverage_proportion_ + alpha_ * k;
}

void Model::Update(double x) {
  if (std::isnan(level_value_)) {
    // First observation (or the first after a NaN level): it only sets the level.
    level_value_ = x;
    return;
  }
  if (std::isnan(trend_value_)) {
    // Second observation: the interval is still NaN, so it cannot count as covered.
    updateCoverage(x);
    const double d = level_value_ - x;
    error_value_below_ = d * d;
    error_value_above_ = d * d;
    level_value_ = (1 - alpha_) * level_value_ + alpha_ * x;
    // The trend uses the level just updated. Beta 0 gives exactly 0, where 0 times an infinite
    // difference would give NaN.
    trend_value_ = beta_ == 0 ? 0 : beta_ * (x - level_value_);
    return;
  }
  updateCoverage(x);
  const double f = level_value_ + trend_value_;
  const double level = (1 - alpha_) * f + alpha_ * x;
  // Both new values are built before level_value_ is overwritten, since the trend needs the old
  // level.
  const double trend = (1 - beta_) * trend_value_ + beta_ * (level - level_value_);
  const double d = f - x;
  const double e = d * d;
  if (x > f) {
    error_value_above_ = (1 - error_decay_) * error_value_above_ + error_decay_ * e;
  } else {
    // At or below the forecast, and also when x or f is NaN.
    error_value_below_ = (1 - error_decay_) * error_value_below_ + error_decay_ * e;
  }
  level_value_ = level;
  trend_value_ = trend;
}

std::string Model::String() const {
  auto f = [](double v) { return text::FormatFixed(v, 4); };
  return fmt::format("(a={}, b={}, m={}){{l={} t={} e=({}, {}) c={}}}", f(alpha_), f(beta_),
                     f(multiplier_), f(level_value_), f(trend_value_), f(error_value_below_),
                     f(error_value_above_), f(coverage_proportion_));
}

}  // namespace qn::faultwatch::model::ewma
