// The optimizer: a grid of forecasting models fed the same series, and the choice of the
// best-fitting one.
//
// Every model sees every observation. Once more than 30 observations were fed, Select offers
// the model with the least square error among those whose coverage is above the threshold;
// ties go to the model earlier in the grid.
//
// An optimizer is used by one task at a time and holds no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error/error.h"
#include "faultwatch/model/model.h"

namespace qn::faultwatch::model::optimizer {

// Select before the 31st observation.
inline const Error kErrWarmingUp("optimizer: warming up");
// Select when no model covers enough of the series.
inline const Error kErrAllModelsUnsuitable("optimizer: all models unsuitable");

class Optimizer {
 public:
  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models);

  // Feeds x to every model in grid order, then counts the observation.
  void Update(double x);
  // The best model now (owned by the optimizer, valid while it lives), or kErrWarmingUp,
  // or kErrAllModelsUnsuitable.
  [[nodiscard]] Result<const model::Model*> Select() const;

  double coverageThreshold() const { return coverage_threshold_; }
  const std::vector<std::unique_ptr<model::Model>>& models() const { return models_; }
  int64_t observed() const { return observed_; }

 private:
  double coverage_threshold_;
  std::vector<std::unique_ptr<model::Model>> models_;
  int64_t observed_ = 0;
};

// A new optimizer over models (in grid order) that have seen nothing yet.
Optimizer New(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models);

}  // namespace qn::faultwatch::model::optimizer
