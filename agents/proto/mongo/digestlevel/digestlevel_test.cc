#include "agents/proto/mongo/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <atomic>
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
      // Values of 128 and more would pass if read as signed bytes; the last five put each
      // threshold at its edge and one past it.
      {2, 2, 0}, {3, 2, 1},   {3, 3, 2},   {4, 1, 3},     {2, 3, 2},   {0, 0, 0},   {1, 2, 0},
      {2, 4, 3}, {255, 0, 3}, {0, 255, 3}, {255, 255, 3}, {254, 2, 3}, {3, 254, 3}, {128, 1, 3},
      {3, 1, 1}, {4, 2, 3},   {1, 3, 2},   {3, 4, 3},     {4, 3, 3},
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

// Writers of two settings, one of whose mixes, (2,2), gives a level of its own: every level
// and value read is one of those written, and the values left at the end are one writer's
// pair with its level.
TEST(DigestLevel, SetLevelsFromSeveralThreads) {
  struct W {
    std::uint8_t sort, strip;
    std::int64_t level;
  };
  static constexpr W kWriters[] = {{3, 2, 1}, {2, 3, 2}};
  DigestLevel l;
  std::atomic<int> odd{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([i, &l, &odd] {
      for (int k = 0; k < 300; ++k) {
        const W& w = kWriters[(i + k) % 2];
        l.SetLevels(w.sort, w.strip);
        const std::int64_t got = l.Get();
        odd += got != kWriters[0].level && got != kWriters[1].level;
        const std::uint8_t sort = l.SortType(), strip = l.StripType();
        odd += (sort != 2 && sort != 3) + (strip != 2 && strip != 3);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(odd.load(), 0);
  const W end{l.SortType(), l.StripType(), l.Get()};
  EXPECT_TRUE((end.sort == 3 && end.strip == 2 && end.level == 1) ||
              (end.sort == 2 && end.strip == 3 && end.level == 2))
      << int(end.sort) << "," << int(end.strip) << " level " << end.level;
}

}  // namespace
}  // namespace qn::agents::proto::mongo::digestlevel
