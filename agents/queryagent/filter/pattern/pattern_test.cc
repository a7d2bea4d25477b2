#include "agents/queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

namespace qn::agents::queryagent::filter::pattern {
namespace {

TEST(PatternFilter, BlackListWinsAndMatchesAreSearches) {
  struct C {
    const char* white;
    const char* black;
    const char* text;
    bool want;
  } cases[] = {
      {"", "", "anything at all", true},
      {"^select", "", "select 1", true},
      {"^select", "", "update t set a=1", false},
      {"", "audit_log", "select * from audit_log", false},
      {"", "audit_log", "select * from users", true},
      {"select", "select", "select 1", false},
      {"select", "select", "update t", false},
      {"users", "", "SELECT * FROM users WHERE id=?", true},
  };
  for (const auto& c : cases) {
    auto f = New(c.white, c.black);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->CanSample(c.text), c.want) << c.white << " / " << c.black << " / " << c.text;
  }
}

TEST(PatternFilter, CompileErrorsNameTheList) {
  auto w = New("(", "");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().message().starts_with("Invalid whitelist pattern: ")) << w.error().message();
  auto b = New("a", "(");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().message().starts_with("Invalid blacklist pattern: ")) << b.error().message();
}

}  // namespace
}  // namespace qn::agents::queryagent::filter::pattern
