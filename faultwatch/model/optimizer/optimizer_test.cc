/*
 * Tests how the optimizer feeds its grid, counts the warm-up and picks a model, mostly with fixed
 * models whose coverage and square error each case sets, then with two real ewma models.
 */
#include "faultwatch/model/optimizer/optimizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "faultwatch/model/ewma/ewma.h"

namespace qn::faultwatch::model::optimizer {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model whose coverage and square error are set by the test; it logs what it is fed.
class FixedModel final : public model::Model {
 public:
  // fed may be null, and then Update records nothing; otherwise the vector must outlive the model.
  FixedModel(int id, double coverage, double square_error, std::vector<std::string>* fed)
      : id_(id), coverage_(coverage), square_error_(square_error), fed_(fed) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  interval::Interval PredictionInterval() const override { return {0, 0}; }
  double SquareError() const override { return square_error_; }
  // Entries read "id:x" with x cut to an int, so the tests feed whole numbers.
  void Update(double x) override {
    if (fed_) fed_->push_back(std::to_string(id_) + ":" + std::to_string(static_cast<int>(x)));
  }
  std::string String() const override { return "fixed"; }

 private:
  int id_;
  double coverage_;
  double square_error_;
  std::vector<std::string>* fed_;
};

struct Fit {
  double coverage, square_error;
};

// Ids are grid indexes, so an expected pick is checked by position in models(); every case uses
// the threshold 0.8.
Optimizer makeOptimizer(const std::vector<Fit>& fits, std::vector<std::string>* fed = nullptr) {
  std::vector<std::unique_ptr<model::Model>> models;
  for (size_t i = 0; i < fits.size(); ++i) {
    models.push_back(std::make_unique<FixedModel>(static_cast<int>(i), fits[i].coverage,
                                                  fits[i].square_error, fed));
  }
  return New(0.8, std::move(models));
}

TEST(Optimizer, UpdateFeedsEveryModelInGridOrderAndCounts) {
  std::vector<std::string> fed;
  auto o = makeOptimizer({{1, 1}, {1, 1}, {1, 1}}, &fed);
  EXPECT_EQ(o.observed(), 0);
  o.Update(7);
  o.Update(8);
  // The second observation reaches any model only after the first has reached all three.
  EXPECT_EQ(fed, (std::vector<std::string>{"0:7", "1:7", "2:7", "0:8", "1:8", "2:8"}));
  EXPECT_EQ(o.observed(), 2);
}

TEST(Optimizer, WarmsUpThroughThirtyObservations) {
  auto o = makeOptimizer({{1, 1}});
  // Select runs before each update, at 0 to 30 observations, and must refuse each time; after the
  // 31st update it returns the only model.
  for (int i = 0; i <= 30; ++i) {
    auto r = o.Select();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kErrWarmingUp);
    EXPECT_EQ(r.error().message(), "optimizer: warming up");
    o.Update(1);
  }
  auto r = o.Select();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, o.models()[0].get());
}

TEST(Optimizer, SelectsTheLeastErrorAmongModelsCoveringEnough) {
  // -1 marks cases expecting kErrAllModelsUnsuitable instead of an index.
  constexpr int kUnsuitable = -1;
  struct C {
    const char* name;
    std::vector<Fit> fits;
    int want;
  } cases[] = {
      {"no models", {}, kUnsuitable},
      {"coverage equal to the threshold", {{0.8, 1}}, kUnsuitable},
      {"NaN coverage", {{kNaN, 1}, {0.5, 1}}, kUnsuitable},
      {"one candidate", {{0.5, 1}, {0.81, 9}}, 1},
      {"least error wins", {{0.9, 5}, {0.85, 3}, {0.99, 4}}, 1},
      {"tie goes to the earlier", {{0.9, 5}, {0.85, 3}, {0.95, 3}}, 1},
      {"all zero errors", {{0.9, 0}, {0.9, 0}, {0.9, 0}}, 0},
      {"smaller error below the threshold ignored", {{0.9, 5}, {0.7, 1}, {0.81, 4}}, 2},
      {"NaN error kept when first", {{0.9, kNaN}, {0.9, 1}}, 0},
      {"NaN error never replaces", {{0.9, 2}, {0.9, kNaN}, {0.9, 1}}, 2},
  };
  // Coverage equal to 0.8 or NaN fails the strict comparison; a NaN error, compared with <,
  // neither takes the lead from an earlier model nor loses it to a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = makeOptimizer(c.fits);
    // 31 observations, one past the warm-up, so only the models' fits decide.
    for (int i = 0; i < 31; ++i) o.Update(0);
    auto r = o.Select();
    if (c.want == kUnsuitable) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kErrAllModelsUnsuitable);
      EXPECT_EQ(r.error().message(), "optimizer: all models unsuitable");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, o.models()[c.want].get());
    }
  }
}

TEST(Optimizer, RealModelsAreUnsuitableUntilTheyCoverTheSeries) {
  // One slow model and one fast model on a constant series: the fast one passes 0.8 first.
  std::vector<std::unique_ptr<model::Model>> models;
  models.push_back(std::make_unique<ewma::Model>(0.01, 0, 0.03686635944700463, 2.1));
  models.push_back(std::make_unique<ewma::Model>(0.5, 0, 0.03686635944700463, 2.1));
  auto o = New(0.8, std::move(models));
  // By the recurrence the ewma tests show, the slow model's coverage is then 1 - 0.99^29, about
  // 0.25, and the fast one's 1 - 0.5^29.
  for (int i = 0; i < 31; ++i) o.Update(42);
  auto r = o.Select();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, o.models()[1].get());
  EXPECT_LT(o.models()[0]->Coverage(), 0.8);
}

}  // namespace
}  // namespace qn::faultwatch::model::optimizer
