#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <set>

namespace qn::core::ts {
namespace {

using namespace std::chrono_literals;

TEST(Ts, NowAndTime) {
  FakeClock clock(qn::Time(1700000000s + 999ms));
  EXPECT_EQ(Now(clock), 1700000000u);
  EXPECT_EQ(Time(1700000000), qn::Time(1700000000s));
  // Cut to 32 bits past 2106.
  FakeClock late(qn::Time(std::chrono::seconds((int64_t{1} << 32) + 5)));
  EXPECT_EQ(Now(late), 5u);
}

TEST(RandomlyWithin, SameSecondForTheWholeSlot) {
  const Ts slot = 1700000040;  // a multiple of 60
  ASSERT_EQ(slot % 60, 0u);
  const Ts want = RandomlyWithin(slot, 60);
  EXPECT_GE(want, slot);
  EXPECT_LT(want, slot + 60);
  for (Ts t = slot; t < slot + 60; ++t) EXPECT_EQ(RandomlyWithin(t, 60), want) << t;
  EXPECT_EQ(RandomlyWithinNext(slot, 60), want);
  EXPECT_EQ(RandomlyWithin(slot, 60, {0}), want);  // salt 0 is no salt

  // Salts spread the result; only the first counts.
  std::set<Ts> seconds;
  for (uint32_t salt = 1; salt <= 20; ++salt) {
    Ts r = RandomlyWithin(slot + 7, 60, {salt});
    EXPECT_GE(r, slot);
    EXPECT_LT(r, slot + 60);
    EXPECT_EQ(r, RandomlyWithin(slot, 60, {salt, 12345}));
    seconds.insert(r);
  }
  EXPECT_GT(seconds.size(), 5u);
}

TEST(RandomlyWithinNext, DigestOfTheSaltedBigEndianStamp) {
  // md5 of the bytes 00 00 00 00 is f1d3ff8443297732862df21dc4e57262: h = 0xf1d3ff84.
  EXPECT_EQ(RandomlyWithinNext(0, 1000), 0xf1d3ff84u % 1000);
  // The salt wraps around: 0xffffffff + 1 is 0 again.
  EXPECT_EQ(RandomlyWithinNext(0xffffffff, 1000, {1}), 0xffffffffu + (0xf1d3ff84u % 1000));
  EXPECT_EQ(RandomlyWithinNext(123, 0), 123u);
}

}  // namespace
}  // namespace qn::core::ts
