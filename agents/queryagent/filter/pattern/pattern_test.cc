/*
 * Checks the white/black-list filter: every case in kCases must build and give its expected
 * CanSample answer, and each broken pattern must make New fail with an error that names its list.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/queryagent/filter/pattern/cases_test.h"

namespace qn::agents::queryagent::filter::pattern {
namespace {

TEST(PatternFilter, BlackListWinsAndMatchesAreSearches) {
  for (const auto& c : kCases) {
    auto f = New(c.white, c.black);
    ASSERT_TRUE(f.has_value()) << c.white << " / " << c.black;
    EXPECT_EQ(f->CanSample(c.text), c.want) << c.white << " / " << c.black << " / " << c.text;
  }
}

// The "(", "(" row shows that the white list's error is the one reported when both lists are bad,
// because New compiles the white list first.
TEST(PatternFilter, CompileErrorsNameTheList) {
  struct C {
    const char* white;
    const char* black;
    const char* prefix;
  } cases[] = {
      {"(", "", "Invalid whitelist pattern: "},   {"(", "(", "Invalid whitelist pattern: "},
      {"a", "(", "Invalid blacklist pattern: "},  {"", "[z-a]", "Invalid blacklist pattern: "},
      {"(?<", "", "Invalid whitelist pattern: "},
  };
  for (const auto& c : cases) {
    auto f = New(c.white, c.black);
    ASSERT_FALSE(f.has_value()) << c.white << " / " << c.black;
    EXPECT_TRUE(f.error().message().starts_with(c.prefix)) << f.error().message();
  }
}

}  // namespace
}  // namespace qn::agents::queryagent::filter::pattern
