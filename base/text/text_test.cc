#include "base/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/text/uri.h"

namespace qn::text {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The one masking rule, as logs, errors, usage and the configuration report show URIs.
TEST(Text, MaskURIPasswordHidesOnlyThePassword) {
  struct C {
    const char* in;
    const char* want;
  } cases[] = {
      {"socks5://u:p@127.0.0.1:1080", "socks5://u:secret@127.0.0.1:1080"},
      {"http://u:p:q@h/path?a=b@c", "http://u:secret@h/path?a=b@c"},
      {"http://u:p@ss@h:1/", "http://u:secret@h:1/"},
      {"https://u:@h", "https://u:secret@h"},
      {"//u:p@h", "//u:secret@h"},
      {"socks5://u:p%zz@h", "socks5://u:secret@h"},  // a malformed escape is masked all the same
      {"http://u@h/x:y@z", "http://u@h/x:y@z"},
      {"http://h:80/a@b", "http://h:80/a@b"},
      {"u:p@h", "u:p@h"},
      {"1s", "1s"},
      {"", ""},
      {"a b://u:p@h", "a b://u:p@h"},
      {"proxy=http://u:p@h", "proxy=http://u:p@h"},  // not a URI: the scheme has a '='
      {"HTTPS://u:p@h:443", "HTTPS://u:secret@h:443"},
      {"http://:p@h", "http://:secret@h"},
  };
  for (auto& c : cases) EXPECT_EQ(MaskURIPassword(c.in, "secret"), c.want) << c.in;
}

TEST(Text, FloatForms) {
  struct C {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {12345678.9, "1.23456789e+07"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.3333333333333333, "0.3333333333333333"},
      {0.6666666666666666, "0.6666666666666666"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {123.456, "123.456"},
      {-1.23456e12, "-1.23456e+12"},
      {3.0, "3"},
      {1e15, "1e+15"},
      {1.23456789e-07, "1.23456789e-07"},
      {100, "100"},
      {0.001, "0.001"},
      {999999.9, "999999.9"},
      {-0.0001, "-0.0001"},
      {-1e-05, "-1e-05"},
      {9.5367431640625e-07, "9.5367431640625e-07"},
      {1e-100, "1e-100"},
      {4.5e+15, "4.5e+15"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(Text, Float32OperandsUseTheirOwnShortestDigits) {
  struct C {
    float v;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"},     {3.14f, "3.14"}, {1e+06f, "1e+06"}, {16777216.0f, "1.6777216e+07"},
      {1e-07f, "1e-07"}, {0.3f, "0.3"},
  };
  for (auto& c : cases) EXPECT_EQ(Sprint(c.v), c.want) << c.want;
}

TEST(Text, JSONFloatForms) {
  struct C {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {9.99e-07, "9.99e-7"},
      {1e-07, "1e-7"},
      {1.234e-10, "1.234e-10"},
      {123.456, "123.456"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.000001234, "0.000001234"},
      {-1e-07, "-1e-7"},
      {3.14159, "3.14159"},
      {2.5e-05, "0.000025"},
      {100, "100"},
      {123456789.125, "123456789.125"},
      {1e-05, "0.00001"},
      {999999999999999999999.0, "1e+21"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.want;
}

TEST(Text, JSONStringEscapes) {
  Json j;
  j["a"] = std::string(
      "\x00\x08\x0c\x1f\x7f<>&\u2028\u2029\xff\xc0\x80\xc3\xa9\xf0\x9f\x98\x80\"\\\n\r\t"sv);
  EXPECT_EQ(Dump(j),
            "{\"a\":"
            "\"\\u0000\\u0008\\u000c\\u001f\x7f\\u003c\\u003e\\u0026\\u2028\\u2029\\ufffd\\ufffd\\u"
            "fffd\xc3\xa9\xf0\x9f\x98\x80\\\"\\\\\\n\\r\\t\"}");
}

TEST(Text, DurationForms) {
  struct C {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {std::chrono::nanoseconds(0LL), "0s"},
      {std::chrono::nanoseconds(1LL), "1ns"},
      {std::chrono::nanoseconds(999LL), "999ns"},
      {std::chrono::nanoseconds(1000LL), "1µs"},
      {std::chrono::nanoseconds(1001LL), "1.001µs"},
      {std::chrono::nanoseconds(1500LL), "1.5µs"},
      {std::chrono::nanoseconds(999999LL), "999.999µs"},
      {std::chrono::nanoseconds(1000000LL), "1ms"},
      {std::chrono::nanoseconds(1500000LL), "1.5ms"},
      {std::chrono::nanoseconds(999999999LL), "999.999999ms"},
      {std::chrono::nanoseconds(1000000000LL), "1s"},
      {std::chrono::nanoseconds(1000000001LL), "1.000000001s"},
      {std::chrono::nanoseconds(59000000000LL), "59s"},
      {std::chrono::nanoseconds(60000000000LL), "1m0s"},
      {std::chrono::nanoseconds(61000000000LL), "1m1s"},
      {std::chrono::nanoseconds(90500000000LL), "1m30.5s"},
      {std::chrono::nanoseconds(3599000000000LL), "59m59s"},
      {std::chrono::nanoseconds(3600000000000LL), "1h0m0s"},
      {std::chrono::nanoseconds(3661000000000LL), "1h1m1s"},
      {std::chrono::nanoseconds(360000000000000LL), "100h0m0s"},
      {std::chrono::nanoseconds(-1LL), "-1ns"},
      {std::chrono::nanoseconds(-1500000000LL), "-1.5s"},
      {std::chrono::nanoseconds(-5400000000000LL), "-1h30m0s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(9223372036854775807LL), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(1100LL), "1.1µs"},
      {std::chrono::nanoseconds(7200500000000LL), "2h0m0.5s"},
      {std::chrono::nanoseconds(10000LL), "10µs"},
      {std::chrono::nanoseconds(250000LL), "250µs"},
      {std::chrono::nanoseconds(700000000LL), "700ms"},
      {1500us, "1.5ms"},
      {150s, "2m30s"},
      {3601s + 1ms, "1h0m1.001s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Text, DurationRoundTrip) {
  for (long long n :
       std::initializer_list<long long>{0LL, 1LL, 999LL, 1001LL, 1500000LL, 61000000001LL,
                                        3723004005006LL, -5400000000000LL, INT64_MAX, INT64_MIN}) {
    std::chrono::nanoseconds d(n);
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, d) << n;
  }
}

TEST(Text, DurationParse) {
  struct C {
    std::string_view in;
    long long want;
    const char* err;  // nullptr: parses to want
  } cases[] = {
      {"0"sv, 0LL, nullptr},
      {"5s"sv, 5000000000LL, nullptr},
      {"30s"sv, 30000000000LL, nullptr},
      {"1478s"sv, 1478000000000LL, nullptr},
      {"-5s"sv, -5000000000LL, nullptr},
      {"+5s"sv, 5000000000LL, nullptr},
      {"-0"sv, 0LL, nullptr},
      {"+0"sv, 0LL, nullptr},
      {"5.0s"sv, 5000000000LL, nullptr},
      {"5.6s"sv, 5600000000LL, nullptr},
      {"5.s"sv, 5000000000LL, nullptr},
      {".5s"sv, 500000000LL, nullptr},
      {"1.0s"sv, 1000000000LL, nullptr},
      {"1.00s"sv, 1000000000LL, nullptr},
      {"1.004s"sv, 1004000000LL, nullptr},
      {"1.0040s"sv, 1004000000LL, nullptr},
      {"100.00100s"sv, 100001000000LL, nullptr},
      {"10ns"sv, 10LL, nullptr},
      {"11us"sv, 11000LL, nullptr},
      {"12\xc2\xb5s"sv, 12000LL, nullptr},
      {"12\xce\xbcs"sv, 12000LL, nullptr},
      {"13ms"sv, 13000000LL, nullptr},
      {"14s"sv, 14000000000LL, nullptr},
      {"15m"sv, 900000000000LL, nullptr},
      {"16h"sv, 57600000000000LL, nullptr},
      {"3h30m"sv, 12600000000000LL, nullptr},
      {"10.5s4m"sv, 250500000000LL, nullptr},
      {"-2m3.4s"sv, -123400000000LL, nullptr},
      {"1h2m3s4ms5us6ns"sv, 3723004005006LL, nullptr},
      {"39h9m14.425s"sv, 140954425000000LL, nullptr},
      {"52763797000ns"sv, 52763797000LL, nullptr},
      {"0.3333333333333333333h"sv, 1200000000000LL, nullptr},
      {"9007199254740993ns"sv, 9007199254740993LL, nullptr},
      {"9223372036854775807ns"sv, 9223372036854775807LL, nullptr},
      {"9223372036854775.807us"sv, 9223372036854775807LL, nullptr},
      {"9223372036s854ms775us807ns"sv, 9223372036854775807LL, nullptr},
      {"-9223372036854775808ns"sv, INT64_MIN, nullptr},
      {"-9223372036854775.808us"sv, INT64_MIN, nullptr},
      {"-9223372036s854ms775us808ns"sv, INT64_MIN, nullptr},
      {"-2562047h47m16.854775808s"sv, INT64_MIN, nullptr},
      {"0.100000000000000000000h"sv, 360000000000LL, nullptr},
      {"0.830103483285477580700h"sv, 2988372539827LL, nullptr},
      {"1.00000000000000000000000000000001s"sv, 1000000000LL, nullptr},
      {""sv, 0, "time: invalid duration \"\""},
      {"3"sv, 0, "time: missing unit in duration \"3\""},
      {"-"sv, 0, "time: invalid duration \"-\""},
      {"s"sv, 0, "time: invalid duration \"s\""},
      {"."sv, 0, "time: invalid duration \".\""},
      {"-."sv, 0, "time: invalid duration \"-.\""},
      {".s"sv, 0, "time: invalid duration \".s\""},
      {"+.s"sv, 0, "time: invalid duration \"+.s\""},
      {"1d"sv, 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"\x85\x85"sv, 0, "time: invalid duration \"\\x85\\x85\""},
      {"\xff"
       "ff",
       0, "time: invalid duration \"\\xffff\""},
      {"hello \xff"
       "ff world",
       0, "time: invalid duration \"hello \\xffff world\""},
      {"9223372036854775810ns"sv, 0, "time: invalid duration \"9223372036854775810ns\""},
      {"9223372036854775808ns"sv, 0, "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns"sv, 0, "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036854776us"sv, 0, "time: invalid duration \"9223372036854776us\""},
      {"3000000h"sv, 0, "time: invalid duration \"3000000h\""},
      {"9223372036854775.808us"sv, 0, "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns"sv, 0, "time: invalid duration \"9223372036854ms775us808ns\""},
      {"3\xc2\xb5x"sv, 0, "time: unknown unit \"\\xc2\\xb5x\" in duration \"3\\xc2\\xb5x\""},
      {"1s\x0a"sv, 0, "time: unknown unit \"s\\x0a\" in duration \"1s\\x0a\""},
      {"1 s"sv, 0, "time: unknown unit \" s\" in duration \"1 s\""},
      {"1e3s"sv, 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      {"-1h-2m"sv, 0, "time: unknown unit \"h-\" in duration \"-1h-2m\""},
  };
  for (auto& c : cases) {
    auto got = ParseDuration(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->count(), c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(Text, Quote) {
  struct C {
    std::string_view in;
    const char* want;
  } cases[] = {
      {""sv, "\"\""},
      {"abc"sv, "\"abc\""},
      {"a\"b"sv, "\"a\\\"b\""},
      {"\\"sv, "\"\\\\\""},
      {"'"sv, "\"'\""},
      {"\x0a\x09\x0d\x07\x08\x0c\x0b"sv, "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {"\x00"sv, "\"\\x00\""},
      {"\x1f"sv, "\"\\x1f\""},
      {"\x7f"sv, "\"\\x7f\""},
      {"\xc2\x80"sv, "\"\\u0080\""},
      {"\xc2\x9f"sv, "\"\\u009f\""},
      {"\xc2\xa0"sv, "\"\\u00a0\""},
      {"\xc2\xad"sv, "\"\\u00ad\""},
      {"\xc3\xa9"sv, "\"\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"sv, "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\""},
      {"\xe2\x80\xa8"sv, "\"\\u2028\""},
      {"\xe2\x80\x8b"sv, "\"\\u200b\""},
      {"\xe2\x80\xaf"sv, "\"\\u202f\""},
      {"\xef\xbb\xbf"sv, "\"\\ufeff\""},
      {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""},
      {"\xff"sv, "\"\\xff\""},
      {"\xc0\x80"sv, "\"\\xc0\\x80\""},
      {"\xed\xa0\x80"sv, "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80"sv, "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe2\x82"sv, "\"\\xe2\\x82\""},
      {"\xe2\x82x"sv, "\"\\xe2\\x82x\""},
      {"\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81"sv, "\"\\U000e0001\""},
      {"\xf4\x8f\xbf\xbf"sv, "\"\\U0010ffff\""},
      {"\xee\x80\x80"sv, "\"\\ue000\""},
      {"\xcd\xb8"sv, "\"\\u0378\""},
      {"\xe3\x80\x80"sv, "\"\\u3000\""},
      {"\xe2\x80\x80"sv, "\"\\u2000\""},
      {"a\x80"
       "b",
       "\"a\\x80b\""},
      {"\xf0\x9d\x84\x9e"sv, "\"\xf0\x9d\x84\x9e\""},
      {"\xd8\x9c"sv, "\"\\u061c\""},
      {"\xe1\x9a\x80"sv, "\"\\u1680\""},
      {"\xef\xbf\xbe"sv, "\"\\ufffe\""},
      {"\xf0\x9f\xbf\xbf"sv, "\"\\U0001ffff\""},
      {"\xcc\x80"sv, "\"\xcc\x80\""},
      {"\xc2\xb5s"sv, "\"\xc2\xb5s\""},
      {"\xf0\x9f\x98"sv, "\"\\xf0\\x9f\\x98\""},
      {"\xf8\x88\x80\x80\x80"sv, "\"\\xf8\\x88\\x80\\x80\\x80\""},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(Quote(std::string_view("a\0b", 3)), R"("a\x00b")");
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
