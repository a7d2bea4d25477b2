#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

namespace qn::core::uptime {
namespace {

using namespace std::chrono_literals;

TEST(Uptime, OneDuringTheFirstTwoSecondsThenOneMorePerSecond) {
  struct Case {
    Duration elapsed;
    uint32_t want;
  } cases[] = {{0s, 1}, {999ms, 1}, {1s, 1}, {1999ms, 1}, {2s, 2}, {2500ms, 2}, {3s, 3},
               {86400s, 86400}};
  for (const auto& c : cases) EXPECT_EQ(AtElapsed(c.elapsed), c.want) << c.elapsed.count();
  // The test process is well inside its first minute.
  uint32_t now = Get();
  EXPECT_GE(now, 1u);
  EXPECT_LT(now, 60u);
}

}  // namespace
}  // namespace qn::core::uptime
