#include "agents/proto/redis/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/digest/redis/redis.h"

namespace qn::agents::proto::redis::digestlevel {
namespace {

using core::digest::redis::DigestFlags;

TEST(DigestLevel, ResetPutsBackLevelZeroAndFlagsOne) {
  EXPECT_EQ(Level().Get(), 0);
  EXPECT_EQ(DigestFlags().load(), 1u);
  DigestFlags().store(4);  // as a reader of a higher level would have left it
  Level().Increase();
  Level().Reset();
  EXPECT_EQ(Level().Get(), 0);
  EXPECT_EQ(DigestFlags().load(), 1u);
}

// Resets race with readers of a higher level storing its flags. The flags are atomic and only
// Reset changes the level (to 0), so the counts in the loop stay 0 whatever the locking: the
// race is there for ThreadSanitizer (scripts/tsan.d), which reports a change of the level made
// outside the lock. A last Reset leaves level 0 and its flags.
TEST(DigestLevel, ResetFromSeveralThreadsWhileTheFlagsAreStoredAndRead) {
  std::vector<std::thread> ts;
  std::atomic<int> odd{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([i, &odd] {
      for (int k = 0; k < 200; ++k) {
        if (i % 2 == 0) {
          Level().Reset();
        } else {
          DigestFlags().store(kDigestFlags[1]);
        }
        const auto f = DigestFlags().load();
        odd += f != kDigestFlags[0] && f != kDigestFlags[1];
        odd += Level().Get() != 0;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(odd.load(), 0);
  Level().Reset();
  EXPECT_EQ(Level().Get(), 0);
  EXPECT_EQ(DigestFlags().load(), 1u);
}

}  // namespace
}  // namespace qn::agents::proto::redis::digestlevel
