/*
 * Builds two identical grids of forecasting models, one for throughput and one for concurrency,
 * each behind an optimizer that picks one model. It turns each observation into a fault or none.
 * Update tests the observation against the selected models first and only then feeds it to both
 * optimizers, so a fault is judged against forecasts that have not yet seen it.
 */
#include "faultwatch/detector/stall/stall.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/text/text.h"
#include "faultwatch/model/ewma/ewma.h"

namespace qn::faultwatch::detector::stall {

namespace {
constexpr char kName[] = "stall";
}  // namespace

std::vector<std::unique_ptr<model::Model>> buildModels(const Config& config) {
  std::vector<std::unique_ptr<model::Model>> models;
  // Repeated multiplication, not min * inc^i: the grid values are the products as they
  // round step by step.
  for (double a = config.LevelFactorMin; a < config.LevelFactorMax; a *= config.LevelFactorInc) {
    for (double m = config.MultFactorMin; m < config.MultFactorMax; m *= config.MultFactorInc) {
      models.push_back(
          std::make_unique<model::ewma::Model>(a, config.TrendFactor, config.ErrorDecay, m));
    }
  }
  return models;
}

// Each optimizer gets its own call to buildModels, so the two grids share no model.
Detector::Detector(const Config& config)
    : config_(config),
      tput_optimizer_(model::optimizer::New(config.MinCoverage, buildModels(config))),
      conc_optimizer_(model::optimizer::New(config.MinCoverage, buildModels(config))) {}

std::unique_ptr<Detector> New(std::optional<Config> config) {
  return std::make_unique<Detector>(config.value_or(kDefaultConfig));
}

std::optional<Fault> Detector::Update(double throughput, double concurrency) {
  auto fault = test(throughput, concurrency);
  tput_optimizer_.Update(throughput);
  conc_optimizer_.Update(concurrency);
  return fault;
}

std::optional<Fault> Detector::test(double throughput, double concurrency) const {
  auto t = tput_optimizer_.Select();
  if (!t) return std::nullopt;
  auto c = conc_optimizer_.Select();
  if (!c) return std::nullopt;
  const model::Model& tm = **t;
  const model::Model& cm = **c;
  // Each comparison is written so that NaN gives no fault.
  const auto ti = tm.PredictionInterval();
  if (!(throughput < ti.Lower())) return std::nullopt;
  const auto ci = cm.PredictionInterval();
  if (!(concurrency > ci.Upper())) return std::nullopt;
  // With the default MultFactorMin of 2.1, a concurrency level below 8.4 gives no fault.
  if (4 * config_.MultFactorMin > cm.Mean()) return std::nullopt;
  // A zero square error with a nonzero deviation makes its term infinite.
  const double s = std::abs(throughput - tm.Mean()) / std::sqrt(tm.SquareError()) +
                   std::abs(concurrency - cm.Mean()) / std::sqrt(cm.SquareError());
  // A NaN severity (a zero square error can give one) is still a fault.
  if (config_.MinSeverityThreshold > s) return std::nullopt;
  Fault f;
  f.Detector = kName;
  f.Severity = s;
  f.Duration = 0;
  f.Diagnostics = fmt::format(
      "{{t: {} {}, c: {} {}}} ms{{t: [{}], c: [{}]", text::FormatFixed(throughput), ti.String(),
      text::FormatFixed(concurrency), ci.String(), tm.String(), cm.String());
  return f;
}

}  // namespace qn::faultwatch::detector::stall
