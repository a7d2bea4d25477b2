/*
 * Checks that an interval's text has six decimals, keeps negative zero's sign and spells out NaN
 * and infinities, and that both ends come back exactly as given.
 */
#include "faultwatch/model/interval/interval.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace qn::faultwatch::model::interval {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Interval, StringHasSixDecimalsAndTheDesignsWordsForNonFiniteEnds) {
  struct C {
    double lower, upper;
    const char* want;
  } cases[] = {
      {1.5, 2, "(1.500000, 2.000000)"},
      {-3, 1234567.25, "(-3.000000, 1234567.250000)"},
      {0.1234564, -0.0, "(0.123456, -0.000000)"},
      {kNaN, kNaN, "(NaN, NaN)"},
      {-kInf, kInf, "(-Inf, +Inf)"},
  };
  for (const auto& c : cases) {
    Interval iv(c.lower, c.upper);
    EXPECT_EQ(iv.String(), c.want);
    // Bits are compared rather than values, since NaN never equals itself and -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(iv.Lower()), std::bit_cast<uint64_t>(c.lower));
    EXPECT_EQ(std::bit_cast<uint64_t>(iv.Upper()), std::bit_cast<uint64_t>(c.upper));
  }
}

}  // namespace
}  // namespace qn::faultwatch::model::interval
