// Value kinds, custom values and the command-line syntax.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "config/config.h"

namespace qn::config {
namespace {

using namespace std::chrono_literals;

// Every kind: what it accepts (and the text form it then shows) and what it refuses.
TEST(ValueKinds, AcceptAndRefuse) {
  struct Case {
    std::string kind, in;
    bool ok;
    std::string shown;  // text form after a successful set
  };
  // The table fixes the accepted syntaxes. Bools take only the listed spellings, so "tRUE" and
  // "yes" fail. Integers take an optional sign, 0x or 0X hex and leading-zero octal, so "08"
  // fails. uint64 refuses any sign, even "+". A float shows in its shortest form, so 1000000 shows
  // as 1e+06, and an overflow like 1e400 is refused. A duration needs a unit except for a bare 0.
  const Case cases[] = {
      {"bool", "1", true, "true"},
      {"bool", "t", true, "true"},
      {"bool", "T", true, "true"},
      {"bool", "TRUE", true, "true"},
      {"bool", "True", true, "true"},
      {"bool", "0", true, "false"},
      {"bool", "F", true, "false"},
      {"bool", "False", true, "false"},
      {"bool", "yes", false, ""},
      {"bool", "tRUE", false, ""},
      {"bool", "", false, ""},
      {"int64", "42", true, "42"},
      {"int64", "-42", true, "-42"},
      {"int64", "+7", true, "7"},
      {"int64", "0x1F", true, "31"},
      {"int64", "0X1f", true, "31"},
      {"int64", "017", true, "15"},
      {"int64", "0", true, "0"},
      {"int64", "-0x10", true, "-16"},
      {"int64", "08", false, ""},
      {"int64", "0x", false, ""},
      {"int64", "1e+06", false, ""},
      {"int64", "12abc", false, ""},
      {"int64", " 1", false, ""},
      {"int64", "1_000", false, ""},
      {"int64", "0b101", false, ""},
      {"int64", "", false, ""},
      {"int64", "-", false, ""},
      {"int64", "9223372036854775807", true, "9223372036854775807"},
      {"int64", "-9223372036854775808", true, "-9223372036854775808"},
      {"int64", "9223372036854775808", false, ""},
      {"uint64", "18446744073709551615", true, "18446744073709551615"},
      {"uint64", "18446744073709551616", false, ""},
      {"uint64", "+1", false, ""},
      {"uint64", "-1", false, ""},
      {"uint64", "0x10", true, "16"},
      {"int32", "2147483647", true, "2147483647"},
      {"int32", "2147483648", false, ""},
      {"float64", "1000000", true, "1e+06"},
      {"float64", "0.5", true, "0.5"},
      {"float64", "1", true, "1"},
      {"float64", "1.5e-5", true, "1.5e-05"},
      {"float64", ".5", true, "0.5"},
      {"float64", "5.", true, "5"},
      {"float64", "-Inf", true, "-Inf"},
      {"float64", "infinity", true, "+Inf"},
      {"float64", "NaN", true, "NaN"},
      {"float64", "1e400", false, ""},
      {"float64", "0x1p3", false, ""},
      {"float64", "1e", false, ""},
      {"float64", "abc", false, ""},
      {"float64", "", false, ""},
      {"duration", "1.5h", true, "1h30m0s"},
      {"duration", "2h45m", true, "2h45m0s"},
      {"duration", "300ms", true, "300ms"},
      {"duration", "0", true, "0s"},
      {"duration", "-1s", true, "-1s"},
      {"duration", "2\xC2\xB5s", true, "2\xC2\xB5s"},
      {"duration", "10", false, ""},
      {"duration", "1d", false, ""},
      {"text", "", true, ""},
      {"text", "a b,c", true, "a b,c"},
  };
  // Each case builds a fresh Config, so a value set by one case cannot carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.in);
    Config cfg;
    bool b = false;
    // The numeric and text starting values are not zero or empty, so a refused Set that zeroed or
    // rewrote the variable shows up as a difference from `before`.
    int64_t i64 = 99;
    uint64_t u64 = 99;
    int32_t i32 = 99;
    double f = 99;
    std::chrono::nanoseconds d = 99s;
    std::string s = "keep";
    cfg.Add(&b, "bool", "");
    cfg.Add(&i64, "int64", "");
    cfg.Add(&u64, "uint64", "");
    cfg.Add(&i32, "int32", "");
    cfg.Add(&f, "float64", "");
    cfg.Add(&d, "duration", "");
    cfg.Add(&s, "text", "");
    // `before` is read after registration, so refused input is compared against the variable's own
    // starting value as the Config renders it.
    const std::string before = cfg.CurrentConfig()[c.kind].Value;
    auto st = cfg.Options().Set(c.kind, c.in);
    // Set's result has a value on success; otherwise error() carries the reason, which is printed
    // when the expectation fails.
    EXPECT_EQ(st.has_value(), c.ok) << ErrText(st);
    if (c.ok)
      EXPECT_EQ(cfg.CurrentConfig()[c.kind].Value, c.shown);
    else
      EXPECT_EQ(cfg.CurrentConfig()[c.kind].Value, before) << "a refused text changed the value";
  }
}

// The reason texts separate a syntax failure, an overflow and an unknown name; the unknown-name
// text puts a single dash before the flag.
TEST(ValueKinds, ReasonTexts) {
  Config cfg;
  int64_t i = 0;
  uint64_t u = 0;
  cfg.Add(&i, "i", "");
  cfg.Add(&u, "u", "");
  EXPECT_EQ(cfg.Options().Set("i", "x").error().message(), "parse error");
  EXPECT_EQ(cfg.Options().Set("i", "99999999999999999999").error().message(), "value out of range");
  EXPECT_EQ(cfg.Options().Set("nope", "1").error().message(), "no such flag -nope");
}

// With an int underlying type, the registered enum shows its number as its Value text, here "4",
// and takes a new number through Set.
enum class Level : int { kInfo = 4 };

TEST(ValueKinds, EnumsAndUnsignedOfOtherWidths) {
  Config cfg;
  Level lvl = Level::kInfo;
  unsigned short port = 8778;
  cfg.Add(&lvl, "log-level", "");
  cfg.Add(&port, "port", "");
  EXPECT_EQ(cfg.CurrentConfig()["log-level"].Value, "4");
  ASSERT_TRUE(cfg.Options().Set("log-level", "6"));
  EXPECT_EQ(static_cast<int>(lvl), 6);
  // 70000 is beyond a 16-bit unsigned short, so Set must refuse it and leave port at its old
  // value.
  EXPECT_FALSE(cfg.Options().Set("port", "70000"));
  EXPECT_EQ(port, 8778);
}

// Registration mistakes throw Crash rather than returning an error; the redefinition text begins
// with the Config's Name.
TEST(Registration, ProgrammingErrorsCrash) {
  Config cfg;
  cfg.Name = "prog";
  int64_t a = 0;
  cfg.Add(&a, "a", "");
  try {
    // Adding the same name a second time is a redefinition, even for the same variable.
    cfg.Add(&a, "a", "");
    ADD_FAILURE() << "no crash";
  } catch (const Crash& e) {
    EXPECT_EQ(e.message(), "prog flag redefined: a");
  }
  std::vector<int> unsupported;
  try {
    // std::vector<int> is not a supported variable type, so Add throws at registration, before any
    // parsing.
    cfg.Add(&unsupported, "list", "");
    ADD_FAILURE() << "no crash";
  } catch (const Crash& e) {
    EXPECT_EQ(e.message(), "variable type not supported for option list");
  }
}

TEST(Registration, TypedFormsSetTheDefault) {
  Config cfg;
  int64_t n = 1;
  std::chrono::nanoseconds d{};
  // The typed forms write the given default at registration, overwriting what the variable held: n
  // starts at 1 and then reads 2048.
  cfg.IntVar(&n, "n", 2048, "");
  cfg.DurationVar(&d, "d", 15s, "");
  bool* b = cfg.Bool("b", true, "");
  std::string* s = cfg.String("s", "x", "");
  EXPECT_EQ(n, 2048);
  EXPECT_EQ(d, 15s);
  EXPECT_TRUE(*b);
  EXPECT_EQ(*s, "x");
  // Parse on the Config itself gives a bool its value only in the "-b=false" form, while the
  // string flag takes the argument after it.
  ASSERT_TRUE(cfg.Parse({"-b=false", "-s", "y"}));
  EXPECT_FALSE(*b);
  EXPECT_EQ(*s, "y");
}

TEST(CustomValues, StringChoose) {
  // The first argument is the starting choice and is itself allowed, as Set("merge") shows; a
  // refused Set keeps the current choice.
  StringChoose c = NewStringChoose("merge", {"mirror"});
  EXPECT_EQ(c.String(), "merge");
  EXPECT_TRUE(c.Set("mirror"));
  EXPECT_EQ(c.String(), "mirror");
  EXPECT_TRUE(c.Set("merge"));
  auto st = c.Set("other");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "value not allowed");
  EXPECT_EQ(c.String(), "merge");
}

TEST(CustomValues, StringSlice) {
  StringSlice s({"x"});
  // Set splits on commas, drops empty pieces and keeps blanks inside entries; each successful Set
  // replaces the whole list, starting with {"x"}.
  ASSERT_TRUE(s.Set("a,,b,"));
  EXPECT_EQ(s.entries, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  ASSERT_TRUE(s.Set(" a , b"));
  EXPECT_EQ(s.entries, (std::vector<std::string>{" a ", " b"}));
  // A text with no non-empty piece is refused and leaves the entries as they were.
  auto st = s.Set(",");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "empty list");
  EXPECT_EQ(s.entries, (std::vector<std::string>{" a ", " b"}));
}

TEST(CustomValues, Bundle) {
  // Each bundle name maps to key=value items. An item without "=" gets the value "true", and only
  // the first "=" splits, so "a=b=c" gives key a with value "b=c".
  Bundle b({{"fast", {"poll=1s", "verbose"}}, {"slow", {"poll=1m", "a=b=c"}}});
  EXPECT_TRUE(b.Values().empty());
  ASSERT_TRUE(b.Set("slow"));
  EXPECT_EQ(b.String(), "slow");
  EXPECT_EQ(b.Values(), (std::map<std::string, std::string>{{"a", "b=c"}, {"poll", "1m"}}));
  ASSERT_TRUE(b.Set("fast"));
  // Choosing another bundle replaces the whole map: "a" from "slow" is gone once "fast" is set.
  EXPECT_EQ(b.Values(), (std::map<std::string, std::string>{{"poll", "1s"}, {"verbose", "true"}}));
  auto st = b.Set("medium");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid bundle value medium");
}

// The command line: what each argument list sets, and where parsing stops.
struct CmdlineFixture : ::testing::Test {
  // Every test gets a Config named "prog" with flags b, n, s and secret. MarkSensitive is called
  // before "secret" is added, and the Errors test expects that flag's value to be masked.
  CmdlineFixture() {
    cfg.Name = "prog";
    cfg.Add(&b, "b", "");
    cfg.Add(&n, "n", "");
    cfg.Add(&s, "s", "");
    cfg.MarkSensitive({"secret"});
    cfg.Add(&secret_n, "secret", "");
  }
  Config cfg;
  bool b = false;
  int64_t n = 0;
  std::string s;
  int64_t secret_n = 0;
};

TEST_F(CmdlineFixture, Syntax) {
  struct Case {
    std::vector<std::string> args;
    bool b;
    int64_t n;
    std::string s;
  };
  // One or two leading dashes mean the same. Parsing stops at the first argument that is not a
  // flag, and also at an empty argument, a lone "-" or a "--"; the later "-n 2" is then never
  // applied.
  const Case cases[] = {
      {{"-b"}, true, 0, ""},
      {{"--b"}, true, 0, ""},
      {{"-b=false", "-n", "5"}, false, 5, ""},
      {{"-b", "false", "-n", "5"}, true, 0, ""},  // bool never takes the next argument
      {{"-n=7", "--s=a=b"}, false, 7, "a=b"},
      {{"-s", "-n"}, false, 0, "-n"},  // the next argument, whatever it looks like
      {{"-s="}, false, 0, ""},
      {{"-n", "1", "-n", "2"}, false, 2, ""},  // the last value wins
      {{"-n", "1", "stop", "-n", "2"}, false, 1, ""},
      {{"-n", "1", "", "-n", "2"}, false, 1, ""},
      {{"-n", "1", "-", "-n", "2"}, false, 1, ""},
      {{"-n", "1", "--", "-n", "2"}, false, 1, ""},
  };
  // Each case uses a fresh Config of its own rather than the fixture's, so values do not carry
  // from one case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Config fresh;
    bool b = false;
    int64_t n = 0;
    std::string s;
    fresh.Add(&b, "b", "");
    fresh.Add(&n, "n", "");
    fresh.Add(&s, "s", "");
    // Parse succeeds for every case, including those that stop early, so arguments left unparsed
    // are not an error.
    ASSERT_TRUE(fresh.Options().Parse(c.args));
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(s, c.s);
  }
}

TEST_F(CmdlineFixture, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Three dashes, or an empty name before "=", are syntax errors. An unknown flag is reported with
  // a single dash whatever was typed. A value is quoted with inner quotes escaped, and a bool has
  // its own wording.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-undefined"}, "flag provided but not defined: -undefined"},
      {{"--undefined=1"}, "flag provided but not defined: -undefined"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-n", "x\"y"}, "invalid value \"x\\\"y\" for flag -n: parse error"},
      {{"-n=1e+06"}, "invalid value \"1e+06\" for flag -n: parse error"},
      {{"-secret=hunter2"}, "invalid value \"<sensitive>\" for flag -secret: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // All cases share the fixture's Config.
    auto st = cfg.Options().Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
}

}  // namespace
}  // namespace qn::config
