#include "faultwatch/model/optimizer/optimizer.h"

#include <utility>

namespace qn::faultwatch::model::optimizer {

namespace {
// Select needs more observations than this.
constexpr int64_t kWarmUpObservations = 30;
}  // namespace

Optimizer::Optimizer(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models)
    : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

Optimizer New(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models) {
  return Optimizer(coverage_threshold, std::move(models));
}

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

Result<const model::Model*> Optimizer::Select() const {
  if (observed_ <= kWarmUpObservations) return Err(kErrWarmingUp);
  const model::Model* best = nullptr;
  double best_error = 0;
  for (const auto& m : models_) {
    // Written so that a NaN coverage never qualifies.
    if (!(m->Coverage() > coverage_threshold_)) continue;
    const double e = m->SquareError();
    // Only a strictly smaller error replaces the best so far: ties and NaN keep the
    // earlier model.
    if (best == nullptr || e < best_error) {
      best = m.get();
      best_error = e;
    }
  }
  if (best == nullptr) return Err(kErrAllModelsUnsuitable);
  return best;
}

}  // namespace qn::faultwatch::model::optimizer
