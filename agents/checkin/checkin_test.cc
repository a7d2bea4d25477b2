#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>

#include "base/task/task.h"

namespace qn::agents::checkin {
namespace {

TEST(Checkin, ExitedIsStoredByPreviousStatus) {
  struct C {
    const char* prev;
    const char* want;
  } cases[] = {{nullptr, "ExitedOK"}, {"Started", "ExitedOK"}, {"OK", "ExitedOK"},
               {"Warn", "ExitedWarn"}, {"Error", "Exited"},    {"Unfinished", "Exited"}};
  int i = 0;
  for (auto& c : cases) {
    std::string name = "exit-case-" + std::to_string(i++);
    if (c.prev) Update(name, c.prev, "");
    EXPECT_EQ(Update(name, "Exited", ""), c.want) << (c.prev ? c.prev : "none");
  }
}

TEST(Checkin, CrashInFlightIsSeenAsErrorThenExited) {
  auto s = Start("crashing-task");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  try {
    ExitGuard g(s);
    throw Crash("boom");
  } catch (const Crash&) {
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Error", "Exited"}));
  EXPECT_EQ(s->Get(), "Exited");
  EXPECT_THROW(s->Ok(), Crash);
  try {
    s->Ok();
  } catch (const Crash& c) {
    EXPECT_EQ(c.message(), "checkin OK for exited crashing-task");
  }
}

}  // namespace
}  // namespace qn::agents::checkin
