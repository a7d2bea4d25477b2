// The interface of a forecasting model: a model is fed a series one value at a time and
// forecasts the next value as a prediction interval.
//
// A model is used by one task at a time and holds no locks.
#pragma once

#include <string>

#include "faultwatch/model/interval/interval.h"

namespace qn::faultwatch::model {

class Model {
 public:
  virtual ~Model() = default;
  // The smoothed share of recent observations that fell inside the interval forecast for
  // them.
  virtual double Coverage() const = 0;
  // The current level of the series (without its trend).
  virtual double Mean() const = 0;
  // Where the next observation is expected.
  virtual interval::Interval PredictionInterval() const = 0;
  // The sum of the smoothed squared errors of observations below and above the forecast.
  virtual double SquareError() const = 0;
  // Feeds one observation.
  virtual void Update(double x) = 0;
  // The model's parameters and state, as fault diagnostics print it.
  virtual std::string String() const = 0;
};

}  // namespace qn::faultwatch::model
