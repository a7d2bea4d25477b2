// The stall detector: a fault when throughput falls below its forecast while concurrency
// rises above its own.
//
// Throughput and concurrency each feed a grid of level-and-trend models (faultwatch/model/
// ewma) behind an optimizer that picks the best-fitting model of the grid. An observation is
// tested against the models as they were before it and then fed to them. From the 32nd
// observation on, once both grids offer a model, an observation is a fault when
//   throughput < lower end of the throughput interval,
//   concurrency > upper end of the concurrency interval,
//   the concurrency level is at least 4 * MultFactorMin, and
//   |throughput - level| / sqrt(square error) + |concurrency - level| / sqrt(square error)
//   (the severity) is not below MinSeverityThreshold.
// NaN inputs fail every comparison and are fed to the models as they are.
//
// A detector is used by one task at a time and holds no locks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "faultwatch/detector/detector.h"
#include "faultwatch/faultwatch.h"
#include "faultwatch/model/model.h"
#include "faultwatch/model/optimizer/optimizer.h"

namespace qn::faultwatch::detector::stall {

// The grid and thresholds of a stall detector. Level factors run from LevelFactorMin while
// below LevelFactorMax, multiplied by LevelFactorInc each time; multipliers likewise.
struct Config {
  double ErrorDecay;
  double LevelFactorMin;
  double LevelFactorMax;
  double LevelFactorInc;
  double MultFactorMin;
  double MultFactorMax;
  double MultFactorInc;
  double TrendFactor;
  double MinCoverage;
  double MinSeverityThreshold;
};

// 5 level factors x 5 multipliers, no trend.
inline constexpr Config kDefaultConfig = {
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.01,
    .LevelFactorMax = 0.03,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 2.1,
    .MultFactorMax = 6.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0.0,
    .MinCoverage = 0.8,
    .MinSeverityThreshold = 6.0,
};

// "disk": slow level factors with a small trend, wider intervals; 8 x 5 models.
inline constexpr Config kDiskConfig = {
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.0002,
    .LevelFactorMax = 0.001,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 3.0,
    .MultFactorMax = 8.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0.00089,
    .MinCoverage = 0.85,
    .MinSeverityThreshold = 6.0,
};

class Detector final : public detector::Detector {
 public:
  explicit Detector(const Config& config);

  std::optional<Fault> Update(double throughput, double concurrency) override;

  const Config& config() const { return config_; }
  const model::optimizer::Optimizer& tputOptimizer() const { return tput_optimizer_; }
  const model::optimizer::Optimizer& concOptimizer() const { return conc_optimizer_; }

 private:
  // The decision on one observation, with models that have not seen it.
  std::optional<Fault> test(double throughput, double concurrency) const;

  Config config_;
  model::optimizer::Optimizer tput_optimizer_;
  model::optimizer::Optimizer conc_optimizer_;
};

// A new detector with its own copy of config (kDefaultConfig when none).
std::unique_ptr<Detector> New(std::optional<Config> config = std::nullopt);

// The models of one grid, ordered by level factor, then multiplier, both ascending; each
// call makes new models.
std::vector<std::unique_ptr<model::Model>> buildModels(const Config& config);

}  // namespace qn::faultwatch::detector::stall
