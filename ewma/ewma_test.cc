/*
 * Checks both averages against worked numbers, and checks that the factory picks the simple form
 * only for no age or an age of exactly 30.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qn::ewma {
namespace {

TEST(SimpleEWMA, FirstValueTakenAsItComesThenDecays) {
  EXPECT_DOUBLE_EQ(kDecay, 0.06451612903225806);
  EXPECT_DOUBLE_EQ(1 - kDecay, 0.935483870967742);
  SimpleEWMA a;
  a.Add(10);
  EXPECT_EQ(a.Value(), 10);
  a.Add(20);
  // The second value is blended with decay 2/31, so 10 then 20 give 10*29/31 + 20*2/31, about
  // 10.645.
  EXPECT_NEAR(a.Value(), 10.0 * 29 / 31 + 20.0 * 2 / 31, 1e-12);
  EXPECT_NEAR(a.Value(), 10.645, 1e-3);
  // Setting 0 makes the next value count as the first.
  a.Set(0);
  a.Add(7);
  EXPECT_EQ(a.Value(), 7);
  a.Set(NAN);  // not a number is not 0: it stays in the average
  a.Add(7);
  EXPECT_TRUE(std::isnan(a.Value()));
}

TEST(VariableEWMA, WarmsUpOnTenValuesThenStartsFromTheirMean) {
  VariableEWMA a(9);  // decay 0.2
  for (int i = 1; i <= 10; ++i) {
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << i;
  }
  a.Add(16);
  EXPECT_NEAR(a.Value(), 5.5 * 0.8 + 16 * 0.2, 1e-12);
  a.Add(0);
  EXPECT_NEAR(a.Value(), 7.6 * 0.8, 1e-12);
}

TEST(VariableEWMA, SetEndsTheWarmUp) {
  VariableEWMA a(5);
  a.Add(3);
  a.Set(4);
  EXPECT_EQ(a.Value(), 4);
  a.Add(1);
  // Age 5 gives decay 1/3; Set replaced the warm-up sum, so the 1 blends straight into 4.
  EXPECT_NEAR(a.Value(), 4 * (1 - 1.0 / 3) + 1.0 / 3, 1e-12);
}

TEST(NewMovingAverage, AgeThirtyOrNoneIsTheSimpleForm) {
  struct Case {
    std::unique_ptr<MovingAverage> a;
    bool simple;
  };
  Case cases[] = {{NewMovingAverage(), true}, {NewMovingAverage(30), true},
                  {NewMovingAverage(1), false}, {NewMovingAverage(29.5), false}};
  for (auto& c : cases) {
    EXPECT_EQ(dynamic_cast<SimpleEWMA*>(c.a.get()) != nullptr, c.simple);
    EXPECT_EQ(dynamic_cast<VariableEWMA*>(c.a.get()) != nullptr, !c.simple);
  }
}

}  // namespace
}  // namespace qn::ewma
