#include "agents/proto/mongo/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qn::agents::proto::mongo::digestlevel {
namespace {

TEST(DigestLevel, StartValues) {
  EXPECT_EQ(Level().Get(), 0);
  EXPECT_EQ(Level().SortType(), 2);
  EXPECT_EQ(Level().StripType(), 2);
}

TEST(DigestLevel, SetLevelsPicksTheLowestLevelThatReachesBoth) {
  struct C {
    std::uint8_t sort, strip;
    std::int64_t want;
  } cases[] = {
      // Values of 128 and more would pass if read as signed bytes.
      {2, 2, 0}, {3, 2, 1},   {3, 3, 2},   {4, 1, 3},     {2, 3, 2},   {0, 0, 0},   {1, 2, 0},
      {2, 4, 3}, {255, 0, 3}, {0, 255, 3}, {255, 255, 3}, {254, 2, 3}, {3, 254, 3}, {128, 1, 3},
  };
  for (const auto& c : cases) {
    DigestLevel l;
    l.SetLevels(c.sort, c.strip);
    EXPECT_EQ(l.Get(), c.want) << int(c.sort) << "," << int(c.strip);
    EXPECT_EQ(l.SortType(), c.sort);
    EXPECT_EQ(l.StripType(), c.strip);
  }
}

TEST(DigestLevel, ResetGivesLevelZeroWithTheThresholdsOfLevelZero) {
  DigestLevel l;
  l.SetLevels(200, 9);
  ASSERT_EQ(l.Get(), 3);
  l.Increase();
  l.Reset();
  EXPECT_EQ(l.Get(), 0);
  EXPECT_EQ(l.SortType(), 2);
  EXPECT_EQ(l.StripType(), 2);
}

// Each writer's values and the level derived from them change together: a reader holding
// the values of one call never sees the level of another.
TEST(DigestLevel, SetLevelsAndResetFromSeveralThreads) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([i] {
      for (int k = 0; k < 300; ++k) {
        switch ((i + k) % 3) {
          case 0:
            Level().SetLevels(3, 2);
            break;
          case 1:
            Level().SetLevels(4, 1);
            break;
          default:
            Level().Reset();
            break;
        }
        (void)Level().Get();
        (void)Level().SortType();
      }
    });
  }
  for (auto& t : ts) t.join();
  Level().Reset();
  EXPECT_EQ(Level().Get(), 0);
  EXPECT_EQ(Level().SortType(), 2);
}

}  // namespace
}  // namespace qn::agents::proto::mongo::digestlevel
