#include "base/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qn::text {
namespace {

using namespace std::chrono_literals;

TEST(Text, FloatForms) {
  struct C {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},           {0.5, "0.5"},         {1e6, "1e+06"},
      {1234567, "1.234567e+06"},            {123456, "123456"},   {0.0001, "0.0001"},
      {1e-05, "1e-05"}, {-2.5, "-2.5"},     {1e21, "1e+21"},      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},                {INFINITY, "+Inf"},   {-INFINITY, "-Inf"},
      {1e100, "1e+100"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(Text, JSONFloatForms) {
  struct C {
    double v;
    const char* want;
  } cases[] = {
      {1, "1"}, {1e6, "1000000"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"}, {-0.25, "-0.25"}, {123.456, "123.456"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.want;
}

TEST(Text, DurationForms) {
  struct C {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {1500us, "1.5ms"},   {250us, "250µs"},   {700ms, "700ms"},
      {60s, "1m0s"},       {150s, "2m30s"},     {1h, "1h0m0s"},      {1500ms, "1.5s"},
      {1ns, "1ns"},        {-5s, "-5s"},        {3601s + 1ms, "1h0m1.001s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Text, DurationParse) {
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("1h2m3s"), 1h + 2min + 3s);
  EXPECT_EQ(*ParseDuration("-250µs"), -250us);
  EXPECT_EQ(*ParseDuration("10us"), 10us);
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_EQ(*ParseDuration(".5m"), 30s);
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("10").error().message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("3x").error().message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_FALSE(ParseDuration("9999999999h").has_value());
  EXPECT_FALSE(ParseDuration(".s").has_value());
}

TEST(Text, Quote) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote("\x01\x7f"), R"("\x01\x7f")");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("µs"), "\"µs\"");
}

TEST(Text, SprintJoining) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprint(Error("e1"), Error("e2")), "e1 e2");
}

TEST(Text, DumpKeepsOrderAndReplacesBadUTF8) {
  Json j;
  j["z"] = 1;
  j["a"] = "x\xffy<";
  j["f"] = 2.0;
  j["g"] = 0.5;
  EXPECT_EQ(Dump(j), R"({"z":1,"a":"x\ufffdy\u003c","f":2,"g":0.5})");
}

}  // namespace
}  // namespace qn::text
