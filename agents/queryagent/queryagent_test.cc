/*
 * Tests the comment rule and its framing: one table of switch, pattern, text and comments drives
 * SetCommentRestriction and ApplyCommentsToSample, another checks which ends FrameCommentMatch
 * adds, and a last test checks the two accessors' values.
 */
#include "agents/queryagent/queryagent.h"

#include <gtest/gtest.h>

namespace qn::agents::queryagent {
namespace {

TEST(ApplyCommentsToSample, SwitchPatternAndComments) {
  struct C {
    bool on;
    const char* pattern;  // nullptr: none
    const char* text;
    const char* comments;
    bool want_ret;
    const char* want;
  } cases[] = {
      // Switch off: nothing changes, whatever the pattern.
      {false, nullptr, "select /* app=x */ 1", "/*  app=x */", false, "select /* app=x */ 1"},
      {false, "app=[a-z]+", "select /* app=x */ 1", "/*  app=x */", false, "select /* app=x */ 1"},
      {false, nullptr, "select 1", "", false, "select 1"},
      // No pattern: the whole collected comments, or nothing.
      {true, nullptr, "select /* app=x */ 1", "/*  app=x */", true, "/*  app=x */"},
      {true, nullptr, "select 1", "", true, ""},
      {true, nullptr, "", "/* x */", false, ""},
      // A pattern: its first match, framed as a comment unless it is one.
      {true, "app=[a-z]+", "select /* app=x */ 1", "/*  app=x */", true, "/* app=x */"},
      {true, "app=[a-z]+", "s /* app=x */ /* app=y */", "/*  app=x *//*  app=y */", true,
       "/* app=x */"},
      {true, "app=[a-z]+", "select /* nothing */ 1", "/*  nothing */", true, ""},
      {true, "/\\*.*?\\*/", "select /* a */ 1", "/* a */", true, "/* a */"},
      {true, "/\\* a", "select /* a */ 1", "/* a */", true, "/* a */"},
      {true, "a \\*/", "select /* a */ 1", "/* a */", true, "/* a */"},
      {true, "x*", "select /* a */ 1", "/* a */", true, ""},  // empty match
      {true, "app=[a-z]+", "select 1", "", true, ""},
      {true, "app=[a-z]+", "", "/*  app=x */", false, ""},
  };
  for (const auto& c : cases) {
    // Each case sets the global rule anew, so no case depends on an earlier one's settings; the
    // pattern is built with default RE2 options.
    SetCommentRestriction(c.on, c.pattern ? std::make_shared<RE2>(c.pattern) : nullptr);
    std::string t = c.text;
    EXPECT_EQ(ApplyCommentsToSample(t, c.comments), c.want_ret) << c.text << " / " << c.comments;
    EXPECT_EQ(t, c.want) << c.text << " / " << c.comments;
  }
  // Puts the rule back to off with no pattern, so tests that run after this one see the default
  // settings.
  SetCommentRestriction(false, nullptr);
}

TEST(FrameCommentMatch, AddsOnlyTheMissingEnds) {
  struct C {
    const char* match;
    const char* want;
  } cases[] = {
      {"app=x", "/* app=x */"},  {"/* app=x */", "/* app=x */"},
      {"/*app=x", "/*app=x */"}, {"app=x*/", "/* app=x*/"},
      {"/**/", "/**/"},          {"/*/", "/*/"},
      {"*", "/* * */"},          {"", "/*  */"},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameCommentMatch(c.match), c.want) << c.match;
}

// SampleChoice defaults to "auto", and its options hold that default along with "false" and
// "true".
TEST(Initialiser, ChoiceAndQueryIDs) {
  const auto& c = SampleChoice();
  EXPECT_EQ(c.String(), "auto");
  EXPECT_EQ(c.options, (std::set<std::string>{"auto", "false", "true"}));
  EXPECT_TRUE(SampleQueryIDs().empty());
}

}  // namespace
}  // namespace qn::agents::queryagent
