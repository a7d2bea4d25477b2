/*
 * Table-driven checks of the version parser, followed by checks of Set, Padded and Compare on
 * parsed values. Each string goes to NewGeneric or New and must give either the expected canonical
 * text or the expected error message. NewGeneric fills missing parts with zeros and drops a fourth
 * part and any trailing suffix. New needs exactly three plain numeric parts and accepts leading
 * zeros.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace qn::core::version {
namespace {

TEST(Version, Readings) {
  struct Case {
    bool generic;
    std::string in;
    std::string want;  // the version text, or the error text
    bool ok;
  } cases[] = {
      {true, "3.11.4-SNAPSHOT", "3.11.4", true},
      {true, "4.0", "4.0.0", true},
      {true, "5", "5.0.0", true},
      {true, "1.2.3.4", "1.2.3", true},
      {true, "10000.1", "invalid version string '10000.1'", false},
      {true, "v3.0", "invalid version string ''", false},
      {true, "4.", "invalid version string '4.'", false},
      {true, "4..1-beta", "invalid version string '4..1'", false},
      {false, "1.2", "invalid version string '1.2'", false},
      {false, "1.2.3.4", "invalid version string '1.2.3.4'", false},
      {false, "01.002.9999", "1.2.9999", true},
      {false, "1.2.10000", "invalid version string '1.2.10000'", false},
      {false, "1.+2.3", "invalid version string '1.+2.3'", false},
      {false, "1.-2.3", "invalid version string '1.-2.3'", false},
      {false, "", "invalid version string ''", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = c.generic ? NewGeneric(c.in) : New(c.in);
    ASSERT_EQ(v.has_value(), c.ok);
    // On failure the test reads the error message, which quotes the text the parser looked at: for
    // '4..1-beta' that is '4..1', without the suffix, and for 'v3.0' it is empty.
    EXPECT_EQ(c.ok ? v->String() : v.error().message(), c.want);
  }
}

TEST(Version, SetKeepsTheOldValueOnError) {
  Version v;
  ASSERT_TRUE(v.Set("3.0.1"));
  // Set rejects a two-part string, as New does.
  EXPECT_FALSE(v.Set("3.0"));
  EXPECT_EQ(v.String(), "3.0.1");
}

TEST(Version, PaddedAndCompare) {
  EXPECT_EQ(Version("2.6.32").Padded(), "0002.0006.0032");
  EXPECT_EQ(Version("2.6.32").Padded(0), "0002.0006.0032");
  EXPECT_EQ(Version("2.6.32").Padded(2), "02.06.32");
  // A part that is not a number zeroes the later parts too, and a string with too few parts pads
  // as all zeros.
  EXPECT_EQ(Version("1.x.3").Padded(), "0001.0000.0000");
  EXPECT_EQ(Version("1.2").Padded(), "0000.0000.0000");
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"3.0.0", "2.6.32", 1}, {"2.6.32", "3.0.0", -1}, {"3.11.4", "3.11.4", 0},
      {"3.11.10", "3.11.9", 1}, {"4.0.0", "4.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(*New(c.a), *New(c.b)), c.want) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace qn::core::version
