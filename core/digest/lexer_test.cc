/*
 * Checks the scanners of lexer.h row by row against expected lengths or rewritten text: byte
 * classes, number, hex, UUID and string literals, in-place word and tag-value rewriting, and
 * block-comment scanning. A change to any scanner rule shows up as a failing row naming its input.
 */
#include "core/digest/lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace qn::core::digest {
namespace {

TEST(ByteClasses, WhitespaceIsControlSpaceAndNbspOnly) {
  for (int c = 0; c < 256; ++c) {
    const bool space = c <= 0x20 || c == 0xA0;
    EXPECT_EQ(IsSpace(static_cast<char>(c)), space) << c;
  }
  // 0x01, tab, blank and 0xA0 are all blank bytes, so the run stops at 'x' after four.
  EXPECT_EQ(skipWhitespace(std::string_view("\x01\t \xa0x", 5)), 4u);
  // 0x85 is not blank by the table, so the run is the three bytes before the space.
  EXPECT_EQ(skipNonwhitespace("ab\x85"
                              " c"),
            3u);
  EXPECT_EQ(skipWord("a_1-"), 3u);
  EXPECT_EQ(skipAlphanumeric("a1_"), 2u);
  EXPECT_EQ(skipHexLiteral("0fAg"), 3u);
  EXPECT_EQ(skipDigitLiteral("12a"), 2u);
  EXPECT_EQ(skipHexLiteralSuffix("xyz?a1"), 3u);
  for (char c : std::string("=><`#\"+-*/%;_aZ9")) EXPECT_TRUE(isValueTerminator(c)) << c;
  for (char c : std::string(" (),.!'?$")) EXPECT_FALSE(isValueTerminator(c)) << c;
}

TEST(HexLookahead, NeedsADigitAfterHexLetters) {
  EXPECT_TRUE(hexLookahead("a1"));
  EXPECT_TRUE(hexLookahead("fF0"));
  EXPECT_FALSE(hexLookahead(""));
  EXPECT_FALSE(hexLookahead("1a"));
  // 'g' is neither a hex letter nor a digit, so the look-ahead fails before it reaches '1'.
  EXPECT_FALSE(hexLookahead("abg1"));
  EXPECT_FALSE(hexLookahead("abc"));
}

TEST(NumberLiteral, Lengths) {
  // Only a lower-case 'x' or 'b' opens a prefix, so "0X1F" gives 0, and a prefix or exponent with
  // no digits still counts ("0x", "1e-"). A leading '.' is refused after a word byte or '?' in
  // output, but "-.5" passes because the sign moves the dot off position 0.
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"1", "", 1},    {"1.5", "", 3},   {"1.", "", 2},    {"1e+5", "", 4},  {"1e", "", 2},
      {"1e-", "", 3},  {"0x1F", "", 4},  {"0b101", "", 5}, {"-0x1f", "", 5}, {"0x1fz", "", 0},
      {"1e5x", "", 0}, {"1.2.3", "", 3}, {"5-3", "", 1},   {"0x", "", 2},    {"0X1F", "", 0},
      {"1a", "", 0},   {"12abc", "", 0}, {"3.14f", "", 0}, {"-", "", 0},     {".", "", 0},
      {".e5", "", 0},  {".5", "", 2},    {".5", "(", 2},   {".5", "a", 0},   {".5", "?", 0},
      {".5", "_", 0},  {".5", "1", 0},   {"-.5", "a", 3},  {"+7)", "", 2},   {"1 ", "", 1},
  };
  for (const auto& [text, out, want] : cases) {
    EXPECT_EQ(skipNumberLiteral(text, out), want) << text << " after " << out;
  }
}

TEST(HexOrUuid, RecognisesTheCanonicalForm) {
  EXPECT_EQ(skipHexOrUuidLiteral("abcdef01-1234-1234-1234-123456789abc").length, 36u);
  EXPECT_TRUE(skipHexOrUuidLiteral("abcdef01-1234-1234-1234-123456789abcxyz").uuid);
  // At 35 bytes the text is too short for a UUID, so only the leading eight hex bytes count.
  auto h = skipHexOrUuidLiteral("abcdef01-1234-1234-1234-123456789ab");
  EXPECT_FALSE(h.uuid);
  EXPECT_EQ(h.length, 8u);
  EXPECT_FALSE(skipHexOrUuidLiteral("abcdef01-12345-234-1234-123456789abc").uuid);
  EXPECT_EQ(skipHexOrUuidLiteral("beef!").length, 4u);
}

TEST(WordPlus, LowersAndReportsPositions) {
  std::string s = "Host:Port=1";
  WordPlus w = skipWordPlus(s.data(), s.size());
  EXPECT_EQ(s, "host_port_1");
  EXPECT_EQ(w.length, 11);
  EXPECT_EQ(w.first_digit, 10);
  EXPECT_EQ(w.hex_start, 10);
  s = "cafe-x";
  w = skipWordPlus(s.data(), s.size());
  EXPECT_EQ(w.length, 4);
  EXPECT_EQ(w.first_digit, -1);
  EXPECT_EQ(w.hex_start, 0);
}

TEST(StringLiteral, Lengths) {
  struct C {
    std::string text;
    char quote, alt;
    bool doubled;
    std::size_t want;
  };
  // In "'a\\\\' x" the two backslashes escape each other, so the literal ends at 5; "'a'  " ends
  // at 3 because blanks up to the end are not counted.
  const std::vector<C> cases = {
      {"'it''s' x", '\'', 0, false, 7},  // joined as two adjacent literals
      {"'it''s' x", '\'', 0, true, 7},   // doubled quote
      {"'a' 'b' x", '\'', 0, false, 7},   {"'a\\'b' x", '\'', 0, false, 6},
      {"'a\\\\' x", '\'', 0, false, 5},   {"'a' \"b\" x", '\'', '"', false, 7},
      {"'a' \"b\" x", '\'', 0, false, 3}, {"'abc", '\'', 0, false, 4},
      {"''", '\'', 0, false, 2},          {"'", '\'', 0, false, 1},
      {"'a'  ", '\'', 0, false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skipStringliteral(c.text, c.quote, c.alt, c.doubled), c.want) << c.text;
  }
}

// Runs digestValue on a copy and cuts the copy to the returned length.
std::string Value(std::string s, bool generalise) {
  s.resize(digestValue(s.data(), s.size(), generalise));
  return s;
}

TEST(DigestValue, PlainAndGeneralised) {
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"a__b", "a__b"},         {"a-_b", "a__b"}, {"-ab", "ab"}, {"ab-", "ab_"},
      {"AbC-De F", "abc_de_f"}, {"--", ""},       {"", ""},
  };
  for (const auto& [in, want] : plain) EXPECT_EQ(Value(in, false), want) << in;
  // "name_0001" is cut at the hex run "e_" before the digit, "abc" survives at three bytes, and
  // "cafe" is dropped as four hex bytes.
  const std::vector<std::pair<std::string, std::string>> general = {
      {"user123", "user_"},
      {"zzz9", "zzz_"},
      {"name_0001", "nam_"},
      {"host:port", "host_port"},
      {"a-b", "a_"},
      {"abc", "abc"},
      {"cafe", ""},
      {"12ab", ""},
      {"deadbeefcafe", ""},
      {"ab c", ""},
      {"", ""},
      {"-x", ""},
  };
  for (const auto& [in, want] : general) EXPECT_EQ(Value(in, true), want) << in;
}

TEST(BlockComment, ScanCollectAndTags) {
  std::vector<Tag> tags;
  std::string comments;
  CommentScan cs = skipDashStarComment("/* a=b */  x", tags, '=', ' ', kCollectComments, comments);
  EXPECT_EQ(cs.length, 11u);
  EXPECT_TRUE(cs.whitespace_followed);
  EXPECT_EQ(tags, (std::vector<Tag>{{"a", "b"}}));
  EXPECT_EQ(comments, "/*  a=b ");
  // Without kCollectComments nothing is collected, and a one-byte body yields no tags.
  cs = skipDashStarComment("/*x*/y", tags, '=', ' ', 0, comments);
  EXPECT_EQ(cs.length, 5u);
  EXPECT_FALSE(cs.whitespace_followed);
  cs = skipDashStarComment("/* k=v", tags, '=', ' ', 0, comments);
  EXPECT_EQ(cs.length, 6u);
  EXPECT_EQ(tags.size(), 1u);  // an unterminated comment yields no tags
}

}  // namespace
}  // namespace qn::core::digest
