#include "agents/proto/pgsql/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qn::agents::proto::pgsql::digestlevel {
namespace {

TEST(DigestLevel, StartsAtZeroAndResetSetsTheFlagsOfLevelZero) {
  EXPECT_EQ(kDigestFlags[1].bits(), 0x2A0u);
  EXPECT_EQ(Level().Get(), 0);
  EXPECT_EQ(Level().Flags().bits(), 0u);
  Level().Increase();
  Level().Reset();
  EXPECT_EQ(Level().Get(), 0);
  EXPECT_EQ(Level().Flags().bits(), 0u);
  EXPECT_EQ(&Level(), &Level());
}

// Only Reset changes the level, and only to 0, so the values read here are those of level 0
// whatever the locking: this asserts nothing of them. It is there for ThreadSanitizer
// (scripts/tsan.d), which reports a change of the level or its flags made outside the lock.
TEST(DigestLevel, ResetRacesWithReadsForThreadSanitizer) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([] {
      for (int k = 0; k < 200; ++k) {
        Level().Reset();
        [[maybe_unused]] volatile auto f = Level().Flags().bits();
        [[maybe_unused]] volatile auto l = Level().Get();
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace qn::agents::proto::pgsql::digestlevel
