/*
 * Checks the stall detector's model grids, when its optimizers first select a model, which
 * observations fault and how faults print, and that odd inputs neither crash nor fault on NaN.
 * Most cases feed a constant series. There every square error is 0, each interval collapses to
 * (level, level), and severity is infinite, which makes the boundaries exact. probeAfterConstant
 * builds that state from 68 observations, the fewest after which the default grid selects any
 * model.
 */
#include "faultwatch/detector/stall/stall.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "faultwatch/model/ewma/ewma.h"

namespace qn::faultwatch::detector::stall {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bit patterns makes the grid values match exactly, not just within rounding.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Throws when the model at i is not an ewma model; at() also throws on an index past the end.
const model::ewma::Model& ewmaAt(const model::optimizer::Optimizer& o, size_t i) {
  const auto* m = dynamic_cast<const model::ewma::Model*>(o.models().at(i).get());
  if (m == nullptr) throw std::runtime_error("not an ewma model");
  return *m;
}

TEST(StallGrid, GridsAreTheRepeatedProductsInLevelThenMultiplierOrder) {
  struct C {
    const char* name;
    std::optional<Config> config;
    Config want_config;
    std::vector<double> level_factors, multipliers;
  } cases[] = {
      {"none is default",
       std::nullopt,
       kDefaultConfig,
       {0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625},
       {2.1, 2.625, 3.28125, 4.1015625, 5.126953125}},
      {"disk",
       kDiskConfig,
       kDiskConfig,
       {0.0002, 0.00025, 0.0003125, 0.000390625, 0.00048828125, 0.0006103515625, 0.000762939453125,
        0.00095367431640625},
       {3.0, 3.75, 4.6875, 5.859375, 7.32421875}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = New(c.config);
    EXPECT_EQ(bits(d->config().MinSeverityThreshold), bits(c.want_config.MinSeverityThreshold));
    EXPECT_EQ(bits(d->config().MultFactorMin), bits(c.want_config.MultFactorMin));
    // Collects model addresses from both optimizers; a count of twice the grid size shows that no
    // model is shared.
    std::set<const model::Model*> distinct;
    for (const auto* o : {&d->tputOptimizer(), &d->concOptimizer()}) {
      EXPECT_EQ(bits(o->coverageThreshold()), bits(c.want_config.MinCoverage));
      EXPECT_EQ(o->observed(), 0);
      ASSERT_EQ(o->models().size(), c.level_factors.size() * c.multipliers.size());
      size_t i = 0;
      for (double a : c.level_factors) {
        for (double m : c.multipliers) {
          const auto& e = ewmaAt(*o, i);
          EXPECT_EQ(bits(e.Alpha()), bits(a)) << "model " << i;
          EXPECT_EQ(bits(e.Multiplier()), bits(m)) << "model " << i;
          EXPECT_EQ(bits(e.Beta()), bits(c.want_config.TrendFactor));
          EXPECT_EQ(bits(e.ErrorDecay()), bits(c.want_config.ErrorDecay));
          distinct.insert(o->models()[i].get());
          ++i;
        }
      }
    }
    // The two grids are separate models.
    EXPECT_EQ(distinct.size(), 2 * c.level_factors.size() * c.multipliers.size());
  }
}

TEST(StallDetector, ConstantSeriesSelectsTheFastestModelFirstAtThe69thObservation) {
  auto d = New();
  for (int n = 1; n <= 69; ++n) {
    SCOPED_TRACE(testing::Message() << "observation " << n);
    for (const auto* o : {&d->tputOptimizer(), &d->concOptimizer()}) {
      auto r = o->Select();
      // Select runs before the n-th Update, so n-1 observations have been fed. Up to 30
      // observations the optimizer is still warming up, and from 31 to 67 no model covers enough.
      if (n <= 31) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), model::optimizer::kErrWarmingUp);
      } else if (n < 69) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), model::optimizer::kErrAllModelsUnsuitable);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // All square errors are 0; the tie among the five models of level factor
        // 0.0244140625, the only ones covering enough, goes to multiplier 2.1.
        EXPECT_EQ(*r, o->models()[20].get());
        // Models 20 to 24 have level factor 0.0244. Coverage moves toward 1 at rate alpha, and the
        // second observation counts as uncovered while the next 66 count as covered. After 68
        // observations coverage is 1-(1-a)^66, about 0.8043 for a = 0.0244 but only about 0.728
        // for a = 0.0195. After 67, even the fastest model reaches only about 0.7994.
        for (size_t i = 0; i < o->models().size(); ++i) {
          EXPECT_EQ(o->models()[i]->Coverage() > 0.8, i >= 20) << "model " << i;
          EXPECT_EQ(o->models()[i]->SquareError(), 0) << "model " << i;
        }
      }
    }
    if (n < 69) {
      // Updating only before the 69th check leaves exactly 68 observations fed when selection
      // succeeds.
      EXPECT_FALSE(d->Update(100, 20).has_value());
    }
  }
}

// Feeds a constant series of 68 observations, then tests one more.
std::optional<Fault> probeAfterConstant(double tput0, double conc0, double tput, double conc) {
  auto d = New();
  // 68 observations are the fewest that let both optimizers select a model, so the 69th is the
  // first that can fault.
  for (int i = 0; i < 68; ++i) {
    if (d->Update(tput0, conc0)) ADD_FAILURE() << "fault in the constant series";
  }
  return d->Update(tput, conc);
}

TEST(StallDetector, FaultNeedsBothIntervalsLeftStrictlyAndEnoughConcurrency) {
  struct C {
    const char* name;
    double tput0, conc0, tput, conc;
    bool fault;
  } cases[] = {
      {"throughput at the lower end", 100, 20, 100, 50, false},
      {"concurrency at the upper end", 100, 20, 50, 20, false},
      {"both outside", 100, 20, 99, 21, true},
      {"throughput above", 100, 20, 101, 50, false},
      {"concurrency below", 100, 20, 50, 19, false},
      {"NaN throughput", 100, 20, kNaN, 50, false},
      {"NaN concurrency", 100, 20, 50, kNaN, false},
      {"infinite deviations", 100, 20, -kInf, kInf, true},
      {"negative throughput", 100, 20, -5, 30, true},
      {"concurrency level 8 is below 4 * 2.1", 100, 8, 50, 30, false},
      {"concurrency level 9 is enough", 100, 9, 50, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = probeAfterConstant(c.tput0, c.conc0, c.tput, c.conc);
    // Both intervals are (level, level), so a fault needs throughput strictly below and
    // concurrency strictly above the constant values. In the 'concurrency level 8' case, 8 is
    // under 4 * 2.1 = 8.4.
    ASSERT_EQ(f.has_value(), c.fault);
    if (!f) continue;
    EXPECT_EQ(f->Detector, "stall");
    EXPECT_EQ(f->Duration, 0);
    // Zero square errors: a finite deviation over sqrt(0) is infinite.
    EXPECT_EQ(f->Severity, kInf);
  }
}

TEST(StallDetector, DiagnosticsShowTheObservationIntervalsAndModels) {
  auto f = probeAfterConstant(100, 20, 99, 21);
  ASSERT_TRUE(f.has_value());
  // Intervals print as (lower, upper), and each model prints as its factors followed by level,
  // trend, the two errors and coverage, all to four decimals.
  EXPECT_EQ(f->Diagnostics,
            "{t: 99.000000 (100.000000, 100.000000), c: 21.000000 (20.000000, 20.000000)} "
            "ms{t: [(a=0.0244, b=0.0000, m=2.1000){l=100.0000 t=0.0000 e=(0.0000, 0.0000) "
            "c=0.8043}], c: [(a=0.0244, b=0.0000, m=2.1000){l=20.0000 t=0.0000 "
            "e=(0.0000, 0.0000) c=0.8043}]");
  f = probeAfterConstant(100, 20, -kInf, kInf);
  ASSERT_TRUE(f.has_value());
  // Only the start is compared, where the infinite inputs print as -Inf and +Inf.
  EXPECT_EQ(f->Diagnostics.substr(0, 80),
            "{t: -Inf (100.000000, 100.000000), c: +Inf (20.000000, 20.000000)} ms{t: [(a=0.0");
}

TEST(StallDetector, FirstThirtyOneObservationsNeverFault) {
  // One fast model covers a constant series almost at once, so only the warm-up stands
  // between a stall and a fault.
  Config fast = kDefaultConfig;
  // Level factor 0.5 alone (the next, 0.625, is past 0.6) and multiplier 2.1 alone (2.625 is past
  // 2.2) leave a one-model grid.
  fast.LevelFactorMin = 0.5;
  fast.LevelFactorMax = 0.6;
  fast.MultFactorMax = 2.2;
  for (int n : {2, 31, 32}) {
    SCOPED_TRACE(testing::Message() << "stall at observation " << n);
    auto d = New(fast);
    ASSERT_EQ(d->tputOptimizer().models().size(), 1u);
    for (int i = 1; i < n; ++i) ASSERT_FALSE(d->Update(1000, 50).has_value());
    // A stall at the 2nd or 31st observation meets optimizers still warming up. At the 32nd, 31
    // observations have been fed and the single model is selected.
    EXPECT_EQ(d->Update(0, 1e6).has_value(), n == 32);
    // The probe is fed too, fault or not, so n observations are counted.
    EXPECT_EQ(d->tputOptimizer().observed(), n);
    EXPECT_EQ(d->concOptimizer().observed(), n);
  }
}

TEST(StallDetector, BadInputsNeverCrashAndNaNNeverFaults) {
  struct C {
    const char* name;
    std::vector<std::pair<double, double>> pattern;  // repeated
  } cases[] = {
      {"all zeros", {{0, 0}}},
      {"all NaN", {{kNaN, kNaN}}},
      {"NaN throughput", {{kNaN, 50}}},
      {"NaN concurrency", {{1000, kNaN}}},
      {"infinities", {{kInf, -kInf}, {-kInf, kInf}}},
      {"negative throughput", {{-1000, 20}, {-990, 21}}},
      {"steady with NaN and Inf spikes",
       {{1000, 20}, {1010, 21}, {990, 19}, {kNaN, 20}, {1000, kInf}, {995, 20}, {1005, 22}}},
      {"huge", {{1e308, 1e308}, {-1e308, 1e308}}},
  };
  for (const auto& c : cases) {
    for (auto cfg : {kDefaultConfig, kDiskConfig}) {
      SCOPED_TRACE(c.name);
      auto d = New(cfg);
      for (int i = 0; i < 300; ++i) {
        const auto& [t, k] = c.pattern[i % c.pattern.size()];
        auto f = d->Update(t, k);
        // Any NaN input fails a strict comparison in test, so it can never fault.
        if (std::isnan(t) || std::isnan(k)) {
          EXPECT_FALSE(f.has_value()) << i;
        }
        if (f) {
          EXPECT_EQ(f->Detector, "stall");
          EXPECT_FALSE(f->Diagnostics.empty());
        }
      }
      EXPECT_EQ(d->tputOptimizer().observed(), 300);
    }
  }
  // An all-zero series never reaches the concurrency level a fault needs.
  auto d = New();
  // Concurrency 0 keeps the level under 4 * 2.1 = 8.4, so the alternating throughput never faults.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(d->Update(i % 2 ? 0 : -1, 0).has_value());
}

}  // namespace
}  // namespace qn::faultwatch::detector::stall
