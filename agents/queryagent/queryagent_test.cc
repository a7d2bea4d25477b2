#include "agents/queryagent/queryagent.h"

#include <gtest/gtest.h>

namespace qn::agents::queryagent {
namespace {

TEST(ApplyCommentsToSample, OffLeavesTextAlone) {
  SetCommentRestriction(false, nullptr);
  std::string t = "select /* app=x */ 1";
  EXPECT_FALSE(ApplyCommentsToSample(t, "/*  app=x */"));
  EXPECT_EQ(t, "select /* app=x */ 1");
}

TEST(ApplyCommentsToSample, WholeCommentsOrThePatternsMatch) {
  struct C {
    const char* pattern;  // nullptr: none
    const char* text;
    const char* comments;
    bool want_ret;
    const char* want;
  } cases[] = {
      {nullptr, "select /* app=x */ 1", "/*  app=x */", true, "/*  app=x */"},
      {nullptr, "select 1", "", true, ""},
      {nullptr, "", "/* x */", false, ""},
      {"app=[a-z]+", "select /* app=x */ 1", "/*  app=x */", true, "/* app=x */"},
      {"app=[a-z]+", "select /* nothing */ 1", "/*  nothing */", true, ""},
      {"/\\*.*\\*/", "select /* a */ 1", "/* a */", true, "/* a */"},
  };
  for (const auto& c : cases) {
    SetCommentRestriction(true, c.pattern ? std::make_shared<RE2>(c.pattern) : nullptr);
    std::string t = c.text;
    EXPECT_EQ(ApplyCommentsToSample(t, c.comments), c.want_ret) << c.text;
    EXPECT_EQ(t, c.want) << c.text;
  }
  SetCommentRestriction(false, nullptr);
}

}  // namespace
}  // namespace qn::agents::queryagent
