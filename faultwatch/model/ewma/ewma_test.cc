#include "faultwatch/model/ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qn::faultwatch::model::ewma {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The state a model should hold after one more observation. Every number is exact in binary,
// so the comparisons are exact.
struct Step {
  double x;
  double level, trend, below, above, coverage;
  double lower, upper;  // the interval for the next observation
};

// Equal values, NaN equal to NaN.
testing::AssertionResult same(double got, double want) {
  if ((std::isnan(got) && std::isnan(want)) || got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got " << got << ", want " << want;
}

void runSteps(Model& m, const std::vector<Step>& steps) {
  int i = 0;
  for (const auto& s : steps) {
    m.Update(s.x);
    SCOPED_TRACE(testing::Message() << "step " << ++i << " x=" << s.x);
    EXPECT_TRUE(same(m.Mean(), s.level));
    EXPECT_TRUE(same(m.Trend(), s.trend));
    EXPECT_TRUE(same(m.ErrorBelow(), s.below));
    EXPECT_TRUE(same(m.ErrorAbove(), s.above));
    EXPECT_TRUE(same(m.Coverage(), s.coverage));
    EXPECT_TRUE(same(m.SquareError(), s.below + s.above));
    const auto iv = m.PredictionInterval();
    EXPECT_TRUE(same(iv.Lower(), s.lower));
    EXPECT_TRUE(same(iv.Upper(), s.upper));
  }
}

TEST(EwmaModel, NewModelHasNoForecast) {
  Model m(0.5, 0, 0.5, 2);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_TRUE(std::isnan(m.SquareError()));
  EXPECT_EQ(m.Coverage(), 0);
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Upper()));
  EXPECT_EQ(m.String(), "(a=0.5000, b=0.0000, m=2.0000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");
}

TEST(EwmaModel, LevelOnlyModelKeepsAsymmetricErrorsAndAZeroTrend) {
  Model m(0.5, 0, 0.5, 2);
  runSteps(m, {
                  // First observation: level only.
                  {10, 10, kNaN, kNaN, kNaN, 0, kNaN, kNaN},
                  // Second: both errors (10 - 11.5)^2, not covered; interval
                  // floor(10.75 - 2*ceil(1.5)), ceil(10.75 + 2*ceil(1.5)).
                  {11.5, 10.75, 0, 2.25, 2.25, 0, 6, 15},
                  // Above the forecast 10.75 and covered: only the error above moves.
                  {12, 11.375, 0, 2.25, 1.90625, 0.5, 7, 16},
                  // Above the interval (16): not covered.
                  {20, 15.6875, 0, 2.25, 38.1484375, 0.25, 11, 30},
                  // Exactly at the forecast: counts as below.
                  {15.6875, 15.6875, 0, 1.125, 38.1484375, 0.625, 11, 30},
                  // Below.
                  {11.6875, 13.6875, 0, 8.5625, 38.1484375, 0.8125, 7, 28},
              });
  EXPECT_EQ(m.String(),
            "(a=0.5000, b=0.0000, m=2.0000){l=13.6875 t=0.0000 e=(8.5625, 38.1484) c=0.8125}");
}

TEST(EwmaModel, TrendFollowsTheChangeOfLevel) {
  Model m(0.5, 0.5, 0.25, 1);
  runSteps(m, {
                  {10, 10, kNaN, kNaN, kNaN, 0, kNaN, kNaN},
                  // level 12, trend 0.5*(14 - 12); forecast 13.
                  {14, 12, 1, 16, 16, 0, 9, 17},
                  // forecast 13: level 14.5, trend 0.5*1 + 0.5*(14.5 - 12); error above
                  // 0.75*16 + 0.25*9; interval around 16.25 with ceil(sqrt(14.25)) = 4.
                  {16, 14.5, 1.75, 16, 14.25, 0.5, 12, 21},
                  // Below the forecast 16.25: level 13.125, trend 0.875 + 0.5*(-1.375).
                  {10, 13.125, 0.1875, 21.765625, 14.25, 0.25, 8, 18},
              });
}

TEST(EwmaModel, NaNObservationFlowsThroughAndTheModelStartsOver) {
  Model m(0.5, 0, 0.5, 2);
  m.Update(kNaN);  // a NaN first observation leaves the level NaN: the next one is first
  EXPECT_TRUE(std::isnan(m.Mean()));
  runSteps(m, {
                  {10, 10, kNaN, kNaN, kNaN, 0, kNaN, kNaN},
                  {11.5, 10.75, 0, 2.25, 2.25, 0, 6, 15},
                  {12, 11.375, 0, 2.25, 1.90625, 0.5, 7, 16},
              });
  m.Update(kNaN);  // never covered, lands in the error below
  EXPECT_EQ(m.Coverage(), 0.25);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_TRUE(std::isnan(m.ErrorBelow()));
  EXPECT_EQ(m.ErrorAbove(), 1.90625);
  EXPECT_EQ(m.String(), "(a=0.5000, b=0.0000, m=2.0000){l=NaN t=NaN e=(NaN, 1.9062) c=0.2500}");
  // The NaN level and trend make the next two observations seed the model again; the
  // coverage is kept.
  runSteps(m, {
                  {20, 20, kNaN, kNaN, 1.90625, 0.25, kNaN, kNaN},
                  {22, 21, 0, 4, 4, 0.125, 17, 25},
              });
}

TEST(EwmaModel, InfiniteAndNegativeObservationsDoNotBreakIt) {
  struct C {
    const char* name;
    std::vector<double> xs;
  } cases[] = {
      {"+Inf", {10, 11, kInf, 12, 13, 14}},    {"-Inf", {10, 11, -kInf, 12, 13, 14}},
      {"Inf first", {kInf, 1, 2, 3}},          {"negative", {-5, -7, -1e300, -3, -4}},
      {"huge", {1e308, -1e308, 1e308, 1e308}}, {"zeros", {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(0.0244140625, 0.00089, 0.03686635944700463, 2.1);
    for (double x : c.xs) {
      m.Update(x);
      const double cov = m.Coverage();
      EXPECT_TRUE(cov >= 0 && cov <= 1) << cov;
      (void)m.PredictionInterval();
      EXPECT_FALSE(m.String().empty());
    }
  }
}

TEST(EwmaModel, ConstantSeriesHasAZeroErrorAndAWholeNumberInterval) {
  Model m(0.01, 0, 0.03686635944700463, 2.1);
  for (int i = 0; i < 10; ++i) m.Update(100.25);
  EXPECT_EQ(m.SquareError(), 0);
  EXPECT_EQ(m.Mean(), 100.25);
  EXPECT_EQ(m.PredictionInterval().Lower(), 100);
  EXPECT_EQ(m.PredictionInterval().Upper(), 101);
  // Observations 3 to 10 were covered: 1 - 0.99^8, by the smoothing recurrence.
  double want = 0;
  for (int i = 0; i < 8; ++i) want = 0.99 * want + 0.01 * 1;
  EXPECT_EQ(m.Coverage(), want);
}

}  // namespace
}  // namespace qn::faultwatch::model::ewma
