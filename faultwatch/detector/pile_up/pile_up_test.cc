/*
 * Checks when a run of high concurrency first faults, what the fault holds, and which inputs reset
 * the count.
 */
#include "faultwatch/detector/pile_up/pile_up.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qn::faultwatch::detector::pile_up {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PileUp, SixtiethObservationOfARunIsAFaultAndEveryLaterOne) {
  Detector d;
  for (int i = 1; i <= 59; ++i) {
    EXPECT_FALSE(d.Update(1000, 100).has_value()) << "observation " << i;
  }
  EXPECT_EQ(d.timeOverThreshold(), 59);
  auto f = d.Update(1000, 100);
  ASSERT_TRUE(f.has_value());
  // The fields in order are the detector name, duration 0, severity 100/10 = 10, and the
  // diagnostics.
  EXPECT_EQ(*f, (Fault{"pile-up", 0, 10, "pile-up {c: 100.000000}"}));
  f = d.Update(kNaN, 250.5);  // the throughput plays no part
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Severity, 25.05);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 250.500000}");
  f = d.Update(0, kInf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Severity, kInf);
  // Infinite concurrency gives infinite severity, printed as +Inf.
  EXPECT_EQ(f->Diagnostics, "pile-up {c: +Inf}");
}

TEST(PileUp, ValueBelowTheThresholdOrNaNRestartsTheCount) {
  // Each breaker fails the >= 100 test, NaN included, so the 59-long run is lost and a fresh 60
  // observations are needed.
  for (double breaker : {99.9, kNaN, -kInf, 0.0, -100.0}) {
    SCOPED_TRACE(breaker);
    Detector d;
    for (int i = 0; i < 59; ++i) ASSERT_FALSE(d.Update(0, 150).has_value());
    EXPECT_FALSE(d.Update(0, breaker).has_value());
    EXPECT_EQ(d.timeOverThreshold(), 0);
    for (int i = 0; i < 59; ++i) ASSERT_FALSE(d.Update(0, 150).has_value()) << i;
    EXPECT_TRUE(d.Update(0, 150).has_value());
  }
}

}  // namespace
}  // namespace qn::faultwatch::detector::pile_up
