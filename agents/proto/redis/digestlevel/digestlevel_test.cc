#include "agents/proto/redis/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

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

TEST(DigestLevel, ResetFromSeveralThreadsWhileTheFlagsAreRead) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([i] {
      for (int k = 0; k < 200; ++k) {
        if (i % 2 == 0) {
          Level().Reset();
        } else {
          EXPECT_EQ(DigestFlags().load(), 1u);
          EXPECT_EQ(Level().Get(), 0);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(DigestFlags().load(), 1u);
}

}  // namespace
}  // namespace qn::agents::proto::redis::digestlevel
