#include "base/task/task.h"

#include <gtest/gtest.h>

namespace qn {
void crashHere() { throw Crash("boom"); }

namespace {

TEST(Crash, CarriesMessageAndStack) {
  try {
    crashHere();
    FAIL();
  } catch (const Crash& c) {
    EXPECT_EQ(c.message(), "boom");
    EXPECT_NE(c.stack().find("crashHere"), std::string::npos) << c.stack();
    EXPECT_NE(CrashReport(c).find("panic: boom"), std::string::npos);
  }
}

TEST(Go, CrashEndsProcessWithStatus2) {
  EXPECT_EXIT(
      {
        Go("crasher", [] { throw Crash("task died"); });
        pause();
      },
      testing::ExitedWithCode(2), "panic: task died");
}

}  // namespace
}  // namespace qn
