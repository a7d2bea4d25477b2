// Sources and their strength, configuration files, the environment, usage outputs and exits.
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/config_testing.h"
#include "log/log.h"

namespace qn::config {
namespace {

using namespace std::chrono_literals;
using testing::CaptureStdout;
using testing::TempDir;
using BundleMap = std::map<std::string, std::vector<std::string>>;

// A registry like the program's, small: the built-ins plus a few options of each kind.
struct Registry {
  // Builds the shared test registry: EnvPrefix "QN" maps an option like log-level to QN_LOG_LEVEL,
  // and ConfigFile may be a comma-joined list of paths. Init runs before the Adds so the built-in
  // options exist alongside the registry's four; CurrentConfig later counts six built-ins.
  explicit Registry(std::string config_file = "") {
    cfg.Name = "qn-test";
    cfg.Version = "1.2.3";
    cfg.Synopsis = "a test program";
    cfg.ConfigFile = std::move(config_file);
    cfg.EnvPrefix = "QN";
    // Starts from an empty environment so the process's real variables cannot change any outcome;
    // each test supplies its own entries.
    cfg.SetEnviron({});
    cfg.Init();
    cfg.Add(&log_level, "log-level", "Logging level");
    cfg.Add(&api_token, "api-token", "The token to use for API communications");
    cfg.Add(&hosts, "host-tags", "Tags");
    cfg.Add(&period, "period", "Period");
    // Marked sensitive, api-token's current value is reported as "<sensitive>" in the usage table
    // and flagged Sensitive in CurrentConfig.
    cfg.MarkSensitive({"api-token"});
  }
  Config cfg;
  // 4 is the value every test expects when no source sets log-level, including when a parse fails.
  int64_t log_level = 4;
  std::string api_token;
  StringSlice hosts;
  // Reported in text as "1h0m0s", the form CurrentConfig and the full usage text show.
  std::chrono::nanoseconds period = 1h;
};

// Returns the path so a call can be used inline, for example when joining two files into one
// config-file list.
std::string writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Lines the logger writes while the object lives.
struct LogCapture : log::Sink {
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};
struct CaptureLog {
  // sink and old are initialised in declaration order, so the previous sink is saved before the
  // body replaces it; the destructor puts it back, so log lines go to the test only while the
  // object lives.
  CaptureLog() : sink(std::make_shared<LogCapture>()), old(log::Writer().GetSink()) {
    log::Writer().SetSink(sink);
  }
  ~CaptureLog() { log::Writer().SetSink(old); }
  std::shared_ptr<LogCapture> sink;
  std::shared_ptr<log::Sink> old;
};

// Which source wins for log-level, given what each source says (empty: says nothing).
TEST(Precedence, StrongestSourceWins) {
  TempDir dir;
  struct Case {
    std::string cmdline, environ, file1, file2, api;
    std::string value, source;
  };
  // Order of strength shown by the cases: arguments, then environment, then the first file, then
  // the second file, then the API, then the default 4. In the last case the environment's "bad" is
  // refused, so the first file's 3 wins with source cfgfile.
  const Case cases[] = {
      {"5", "6", "3", "2", "1", "5", "args"},   {"", "6", "3", "2", "1", "6", "environ"},
      {"", "", "3", "2", "1", "3", "cfgfile"},  {"", "", "", "2", "1", "2", "cfgfile"},
      {"", "", "", "", "1", "1", "api"},        {"", "", "", "", "", "4", ""},
      {"", "bad", "3", "", "", "3", "cfgfile"},  // a refused weaker value leaves it to the next
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.source);
    // The first file writes the value as a JSON number and the second as a JSON string, so both
    // forms reach the option.
    auto f1 =
        writeFile(dir.Path("f1.json"), c.file1.empty() ? "{}" : "{\"log-level\": " + c.file1 + "}");
    auto f2 = writeFile(dir.Path("f2.json"),
                        c.file2.empty() ? "{}" : "{\"log-level\": \"" + c.file2 + "\"}");
    // The earlier path in the list is the stronger file: with "3" and "2" both present, 3 wins.
    Registry r(f1 + "," + f2);
    if (!c.environ.empty()) r.cfg.SetEnviron({"QN_LOG_LEVEL=" + c.environ});
    std::vector<std::string> args;
    if (!c.cmdline.empty()) args = {"-log-level=" + c.cmdline};
    ASSERT_TRUE(r.cfg.Parse(args));
    // Applied after Parse, the API only fills options no other source set. That is why it wins
    // only in the case where every other source is empty.
    if (!c.api.empty()) r.cfg.SetMultipleWithSource("api", {{"log-level", c.api}});
    auto cur = r.cfg.CurrentConfig()["log-level"];
    EXPECT_EQ(cur.Value, c.value);
    EXPECT_EQ(cur.Source, c.source);
    // Checks the bound variable as well as the reported text, so a source recorded without being
    // applied would fail.
    EXPECT_EQ(std::to_string(r.log_level), c.value);
  }
}

TEST(Precedence, ProcessArgumentsAreCmdline) {
  Registry r;
  // The count 5 includes the program name. "-log-level" takes "6" as its separate value, and
  // parsing stops at the non-flag "ignored-rest", so "-period=1s" after it is never applied and
  // period stays 1h.
  const char* argv[] = {"prog", "-log-level", "6", "ignored-rest", "-period=1s"};
  r.cfg.SetArgs(5, const_cast<char**>(argv));
  ASSERT_TRUE(r.cfg.Parse());
  EXPECT_EQ(r.log_level, 6);
  EXPECT_EQ(r.period, 1h);
  // Process arguments given through SetArgs report source "cmdline", while a vector passed to
  // Parse reports "args".
  EXPECT_EQ(r.cfg.CurrentConfig()["log-level"].Source, "cmdline");
}

TEST(Precedence, CommandLineErrorFailsParse) {
  Registry r;
  // Unlike a refused environment value, an unknown flag fails the whole parse.
  auto st = r.cfg.Parse({"-nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "flag provided but not defined: -nope");
}

// The decision on weak sources: a refused value leaves the option as it was, with a warning
// that names the option and source but not the value.
TEST(WeakSources, RefusedValueLeavesOptionUnchanged) {
  Registry r;
  // Three entries: "debug" is refused by the integer log-level, "tok-123" is accepted, and "soon"
  // is refused by the duration.
  r.cfg.SetEnviron({"QN_LOG_LEVEL=debug", "QN_API_TOKEN=tok-123", "QN_PERIOD=soon"});
  CaptureLog cap;
  ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(r.log_level, 4);
  EXPECT_EQ(r.period, 1h);
  auto cur = r.cfg.CurrentConfig();
  // An empty source means no source applied a value, so the refused entry left no trace.
  EXPECT_EQ(cur["log-level"].Source, "");
  EXPECT_EQ(cur["api-token"].Source, "environ");
  std::string all;
  for (auto& l : cap.sink->lines) all += l;
  EXPECT_NE(all.find("log-level"), std::string::npos);
  EXPECT_NE(all.find("environ"), std::string::npos);
  // The warning may name the option and the source but never the value; "debug" is matched with
  // its closing quote, the form a quoted value would take.
  EXPECT_EQ(all.find("debug\""), std::string::npos) << all;
  EXPECT_EQ(all.find("soon"), std::string::npos) << all;

  // The API's values: refused, unknown and already-set names are skipped.
  r.cfg.SetMultipleWithSource(
      "api", {{"log-level", "x"}, {"nope", "1"}, {"api-token", "other"}, {"period", "5m"}});
  // log-level stays 4 because "x" is refused, and the unknown "nope" is skipped. api-token keeps
  // the environment's value because the weaker API cannot override it; only period, set by no
  // stronger source, takes the API's 5m.
  EXPECT_EQ(r.log_level, 4);
  EXPECT_EQ(r.api_token, "tok-123");
  EXPECT_EQ(r.period, 5min);
  EXPECT_EQ(r.cfg.CurrentConfig()["period"].Source, "api");
}

// Every kind of option, given a text it refuses by a source whose failures are ignored, keeps
// its value and its source: no kind half-applies a refused text.
TEST(WeakSources, RefusedValueLeavesEveryKindUnchanged) {
  struct Case {
    std::string name, refused;
  };
  // Each text is refused for its kind. 99999999999 overflows a 32-bit int, 4294967296 is 2^32, one
  // past the uint32 maximum, "-1" is negative for a uint64, and "," and "" are refused by the
  // slice.
  const Case cases[] = {
      {"o-bool", "maybe"},    {"o-int64", "x"},         {"o-int", "99999999999"},
      {"o-uint64", "-1"},     {"o-uint", "4294967296"}, {"o-float", "fast"},
      {"o-duration", "soon"}, {"o-choose", "other"},    {"o-slice", ","},
      {"o-slice", ""},
  };
  // Both sources log a refusal and carry on, so any damage shows only in the option values.
  for (const std::string source : {"environ", "api"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(source + " " + c.name + " " + c.refused);
      Registry r;
      // Every variable starts away from its zero value, so a refusal that reset an option would be
      // noticed.
      bool b = true;
      int64_t i64 = 7;
      int32_t i32 = 7;
      uint64_t u64 = 7;
      uint32_t u32 = 7;
      double f = 1.5;
      std::chrono::nanoseconds d = 1h;
      StringChoose choose = NewStringChoose("merge", {"mirror"});
      StringSlice slice({"a", "b"});
      r.cfg.Add(&b, "o-bool", "");
      r.cfg.Add(&i64, "o-int64", "");
      r.cfg.Add(&i32, "o-int", "");
      r.cfg.Add(&u64, "o-uint64", "");
      r.cfg.Add(&u32, "o-uint", "");
      r.cfg.Add(&f, "o-float", "");
      r.cfg.Add(&d, "o-duration", "");
      r.cfg.Add(&choose, "o-choose", "");
      r.cfg.Add(&slice, "o-slice", "");
      // Snapshot of every option's value and source, taken before the weak source applies the
      // refused text.
      const CurrentOptions before = r.cfg.CurrentConfig();
      CaptureLog cap;
      if (source == "environ") {
        // Maps an option name to its variable, for example "o-int64" becomes "QN_" + "o" + "_" +
        // "int64", then upper case gives "QN_O_INT64".
        std::string env = "QN_" + c.name.substr(0, 1) + "_" + c.name.substr(2);
        for (auto& ch : env) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        r.cfg.SetEnviron({env + "=" + c.refused});
        ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
      } else {
        ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
        r.cfg.SetMultipleWithSource("api", {{c.name, c.refused}});
      }
      // Compares the whole table, so a change to any option's value or source fails, not just the
      // targeted one.
      EXPECT_EQ(r.cfg.CurrentConfig(), before);
      // Checks the slice's entries directly as well, so one appended to before the refusal would
      // be caught.
      EXPECT_EQ(slice.entries, (std::vector<std::string>{"a", "b"}));
      std::string all;
      for (auto& l : cap.sink->lines) all += l;
      EXPECT_NE(all.find("option " + c.name + " refused the value from source " + source),
                std::string::npos)
          << all;
    }
  }
}

TEST(Environment, Names) {
  struct Case {
    std::string entry;
    bool sets;
  };
  // Only the exact-case "QN_" prefix counts; the rest matches the option name in any case, with
  // underscores for dashes. Rejected: an empty name, a lower-case prefix, dashes, no '=', or extra
  // text before the prefix.
  const Case cases[] = {
      {"QN_LOG_LEVEL=6", true},  {"QN_log_level=6", true},   {"QN_=6", false},
      {"qn_log_level=6", false}, {"QN-LOG-LEVEL=6", false},  {"QNLOG_LEVEL=6", false},
      {"QN_LOG_LEVEL", false},   {"XQN_LOG_LEVEL=6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Registry r;
    r.cfg.SetEnviron({c.entry});
    ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
    EXPECT_EQ(r.log_level, c.sets ? 6 : 4);
  }
  Registry later;
  // Later entries override earlier ones for the same option, so the last one, 3, is the value that
  // remains.
  later.cfg.SetEnviron({"QN_LOG_LEVEL=5", "QN_LOG_LEVEL=2=x", "QN_LOG_LEVEL=3"});
  ASSERT_TRUE(later.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(later.log_level, 3);

  Registry bad;
  // A prefix containing '=' could never match an entry's name, so Parse refuses it outright.
  bad.cfg.EnvPrefix = "Q=N";
  auto st = bad.cfg.Parse(std::vector<std::string>{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid character in environment prefix: '='");
}

TEST(Files, Cases) {
  TempDir dir;
  struct Case {
    std::string name, content;  // content "<missing>": no file
    std::string how;            // "default", "cmdline", "environ": how the list is named
    std::string err;            // "" for success; else a text the error holds
    int64_t level;
  };
  // A missing default file is skipped, while a missing file named by the command line or
  // environment fails. JSON number 1000000 is formatted as "1e+06" and refused by the integer; the
  // string "1000000" parses. An unknown name is ignored even with an object value. In the last
  // case secret-n, never passed to MarkSensitive, shows masked, and the valid log-level 2 in the
  // same file is not applied either.
  const Case cases[] = {
      {"missing default", "<missing>", "default", "", 4},
      {"missing named", "<missing>", "cmdline", "no such file or directory", 4},
      {"missing from env", "<missing>", "environ", "no such file or directory", 4},
      {"empty", "", "default", "unexpected end of JSON input", 4},
      {"blank", " \n", "default", "unexpected end of JSON input", 4},
      {"invalid", "{\"log-level\": 3", "default", "invalid JSON", 4},
      {"array", "[1,2]", "default", "not a JSON object", 4},
      {"string", "\"x\"", "default", "not a JSON object", 4},
      {"number", "{\"log-level\": 3}", "default", "", 3},
      {"hex text", "{\"log-level\": \"0x5\"}", "default", "", 5},
      {"million", "{\"log-level\": 1000000}", "default",
       "invalid value \"1e+06\" for option log-level: parse error", 4},
      {"million text", "{\"log-level\": \"1000000\"}", "default", "", 1000000},
      {"unknown name", "{\"nope\": {\"a\": 1}, \"log-level\": 2}", "default", "", 2},
      {"object value", "{\"log-level\": {}}", "default", "unsupported JSON value", 4},
      {"null value", "{\"log-level\": null}", "default", "unsupported JSON value null", 4},
      {"trailing", "{} x", "default", "invalid JSON", 4},
      {"secret refused", "{\"log-level\": 2, \"secret-n\": \"hunter2\"}", "default",
       "invalid value \"<sensitive>\" for option secret-n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file so a "<missing>" case really has none.
    std::string path = dir.Path("c.json");
    ::unlink(path.c_str());
    if (c.content != "<missing>") writeFile(path, c.content);
    // When the file is named by a source, the default points nowhere, so only the named path can
    // be read.
    Registry r(c.how == "default" ? path : "/nonexistent/default.conf");
    int64_t secret_n = 0;
    r.cfg.Add(&secret_n, "secret-n", "");
    std::vector<std::string> args;
    if (c.how == "cmdline") args = {"-config-file", path};
    if (c.how == "environ") r.cfg.SetEnviron({"QN_CONFIG_FILE=" + path});
    auto st = r.cfg.Parse(args);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << ErrText(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.err), std::string::npos) << st.error().message();
      EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos);
    }
    // Checked on failure too: a failed parse must leave log-level at its default 4.
    EXPECT_EQ(r.log_level, c.level);
  }
}

// A file that cannot be read, whatever the cause, follows the rule of a missing one: named
// by a source it fails the parse, else it is skipped; either way it is told once, in the
// same words.
TEST(Files, UnreadableFilesFollowOneRule) {
  TempDir dir;
  std::string plain = writeFile(dir.Path("plain"), "{}");
  std::string locked = writeFile(dir.Path("locked.json"), R"({"log-level": 2})");
  ::chmod(locked.c_str(), 0);
  struct Case {
    std::string name, path, reason;
  };
  std::vector<Case> cases = {
      {"directory", dir.Root(), "is a directory"},
      {"below a file", plain + "/c.json", "not a directory"},
  };
  // Root reads a file of mode 0 all the same.
  if (::geteuid() != 0) cases.push_back({"no permission", locked, "permission denied"});
  for (const auto& c : cases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(c.name + (named ? " named" : " default"));
      const std::string want = "cannot read configuration file " + c.path + ": " + c.reason;
      CaptureLog log;
      // Each cause is tried as the default file and as a file named on the command line; the two
      // are expected to produce the same text.
      Registry r(named ? "/nonexistent/default.conf" : c.path);
      std::vector<std::string> args;
      if (named) args = {"-config-file", c.path};
      auto st = r.cfg.Parse(args);
      std::vector<std::string> warned;
      for (const auto& l : log.sink->lines)
        if (l.find("cannot read configuration file") != std::string::npos) warned.push_back(l);
      if (named) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), want);
        // When named, the failure is reported only as the parse error, never also as a warning.
        EXPECT_TRUE(warned.empty());
      } else {
        EXPECT_TRUE(st) << ErrText(st);
        ASSERT_EQ(warned.size(), 1u);
        // As the default, the same text appears in exactly one warning, suffixed "; skipped", and
        // the parse succeeds.
        EXPECT_NE(warned[0].find(want + "; skipped"), std::string::npos) << warned[0];
      }
      EXPECT_EQ(r.log_level, 4);
    }
  }
  // A missing default file is the normal case: skipped without a word.
  CaptureLog log;
  Registry r(dir.Path("missing.json"));
  EXPECT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
  EXPECT_TRUE(log.sink->lines.empty());
}

TEST(Files, EarlierFileWinsAndListsJoin) {
  TempDir dir;
  auto a = writeFile(dir.Path("a.json"), R"({"log-level": 2, "host-tags": ["x", "y"]})");
  auto b = writeFile(dir.Path("b.json"), R"({"log-level": 5, "period": "90s", "api-token": 7})");
  // a.json is earlier, so its log-level 2 beats b.json's 5, while options only b.json sets still
  // apply. The JSON number 7 reaches the string option as "7".
  Registry r(a + "," + b);
  ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(r.log_level, 2);
  EXPECT_EQ(r.hosts.entries, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.period, 90s);
  EXPECT_EQ(r.api_token, "7");
  EXPECT_EQ(r.cfg.CurrentConfig()["period"].Source, "cfgfile");
}

TEST(Files, BadFileFailsEvenWhenStrongerSourceSetsTheOption) {
  TempDir dir;
  // Holds a value the integer log-level refuses.
  auto f = writeFile(dir.Path("f.json"), R"({"log-level": "x"})");
  Registry r(f);
  // The command line sets log-level too, yet the file's bad member still fails the parse, so a
  // file's errors are not hidden by stronger sources.
  auto st = r.cfg.Parse({"-log-level=3"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("log-level"), std::string::npos);
}

TEST(Exits, VersionPrintsAndEndsEvenWithBadEnvironment) {
  TempDir dir;
  std::string out = dir.Path("out");
  // EXPECT_EXIT runs the block in a child process; stdout is redirected to a file there so the
  // parent can read what was printed. "false" after the boolean "-version" is not its value, so
  // the version is still shown. The refused environment value does not stop the exit with code 0.
  EXPECT_EXIT(
      {
        Registry r;
        r.cfg.SetEnviron({"QN_LOG_LEVEL=debug"});
        std::freopen(out.c_str(), "w", stdout);
        (void)r.cfg.Parse({"-version", "false"});
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "qn-test version 1.2.3\n");

  auto bad = writeFile(dir.Path("bad.json"), "{");
  Registry r(bad);
  auto st = r.cfg.Parse({"-version"});
  // The configuration file is read before the version is handled, so a broken file fails the parse
  // instead of exiting.
  ASSERT_FALSE(st) << "a broken configuration file fails before the version line";
}

TEST(Exits, HelpAndHelpJSON) {
  TempDir dir;
  for (std::string arg : {"-help", "-h", "--help-json"}) {
    SCOPED_TRACE(arg);
    std::string out = dir.Path("out");
    EXPECT_EXIT(
        {
          Registry r;
          std::freopen(out.c_str(), "w", stdout);
          (void)r.cfg.Parse({arg});
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    Registry r;
    // The printed table's current values show help as set, so a fresh registry sets it to match
    // before building the expected text.
    ASSERT_TRUE(r.cfg.Options().Set("help", arg == "--help-json" ? "false" : "true"));
    EXPECT_EQ(ss.str(), arg == "--help-json" ? *r.cfg.marshal(false) : r.cfg.UsageText(false));
  }
}

// Golden usage text of a small registry: hidden options left out, sensitive values masked,
// long name-and-default parts moved to their own line.
TEST(Usage, Golden) {
  Registry r("/etc/x.conf");
  std::string proxy = "socks5://u:pw@h:1080";
  std::string secret = "s3";
  r.cfg.Add(&proxy, "proxy-uri", "The URI for a proxy");
  r.cfg.Add(&secret, "secret-key", "A key");
  // Hidden options are left out of both tables of Usage(false) and appear only in the full text.
  r.cfg.Hide({"period"});
  ASSERT_TRUE(r.cfg.Parse({"-api-token=tok", "-proxy-uri", "http://a:b@c/", "-secret-key=k"}));
  // The name-and-default column is padded to 31 characters; proxy-uri's part is longer, so its
  // description moves to the next line, indented to the same column. The defaults column shows raw
  // values, while the current table masks api-token and secret-key and replaces proxy-uri's
  // password with "secret".
  const std::string want =
      "qn-test is a test program\n"
      "\n"
      "  -api-token=\"\"                The token to use for API communications\n"
      "  -config-file=\"/etc/x.conf\"   Read configuration from this array of files\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -host-tags=\"\"                Tags\n"
      "  -log-level=\"4\"               Logging level\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -proxy-uri=\"socks5://u:pw@h:1080\"\n"
      "                               The URI for a proxy\n"
      "  -secret-key=\"s3\"             A key\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"/etc/x.conf\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -host-tags                   \"\"\n"
      "  -log-level                   \"4\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -proxy-uri                   \"http://a:secret@c/\"\n"
      "  -secret-key                  \"<sensitive>\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(CaptureStdout([&] { r.cfg.Usage(false); }), want);
  // The full text adds hidden options: the -h alias and the hidden period.
  std::string all = r.cfg.UsageText(true);
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"),
            std::string::npos);
  EXPECT_NE(all.find("  -period                      \"1h0m0s\"\n"), std::string::npos);
}

TEST(Usage, JSONGolden) {
  Config cfg;
  cfg.Name = "qn-test";
  cfg.Version = "1.2.3";
  cfg.SetEnviron({});
  cfg.Init();
  std::string s = "<a & b>";
  cfg.Add(&s, "z", "uses <html> & \"quotes\"");
  // Every option is hidden, so the compact call without hidden options prints an empty list and,
  // with no Synopsis set, no synopsis field.
  cfg.Hide({"z", "config-file", "help", "help-json", "parameter-store-prefix", "version"});
  EXPECT_EQ(CaptureStdout([&] { cfg.UsageJSON(false, false); }),
            "{\"name\":\"qn-test\",\"version\":\"1.2.3\",\"options\":[]}\n");
  cfg.Synopsis = "tests";
  // MarshalJSON lists hidden options too, sorted by name, with scope "hidden"; h is hidden without
  // being named here. Only the quotes are escaped; '<', '>' and '&' stay as written.
  const std::string want =
      "{\"name\":\"qn-test\",\"version\":\"1.2.3\",\"synopsis\":\"tests\",\"options\":["
      "{\"name\":\"config-file\",\"description\":\"Read configuration from this array of "
      "files\",\"default\":\"\",\"scope\":\"hidden\"},"
      "{\"name\":\"h\",\"description\":\"Show this usage message\",\"default\":\"false\","
      "\"scope\":\"hidden\"},"
      "{\"name\":\"help\",\"description\":\"Show this usage message\",\"default\":\"false\","
      "\"scope\":\"hidden\"},"
      "{\"name\":\"help-json\",\"description\":\"Show this usage message as JSON\","
      "\"default\":\"false\",\"scope\":\"hidden\"},"
      "{\"name\":\"parameter-store-prefix\",\"description\":\"Parameter store prefixes comma "
      "separated\",\"default\":\"\",\"scope\":\"hidden\"},"
      "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":\"false\","
      "\"scope\":\"hidden\"},"
      "{\"name\":\"z\",\"description\":\"uses <html> & \\\"quotes\\\"\",\"default\":\"<a & b>\","
      "\"scope\":\"hidden\"}]}\n";
  EXPECT_EQ(*cfg.MarshalJSON(), want);
  // With both flags true the output is indented and includes the hidden options, starting at
  // config-file.
  std::string indented = CaptureStdout([&] { cfg.UsageJSON(true, true); });
  EXPECT_TRUE(indented.starts_with(
      "{\n  \"name\": \"qn-test\",\n  \"version\": \"1.2.3\",\n  \"synopsis\": \"tests\",\n"
      "  \"options\": [\n    {\n      \"name\": \"config-file\",\n"))
      << indented;
  EXPECT_TRUE(indented.ends_with("\"scope\": \"hidden\"\n    }\n  ]\n}\n")) << indented;
}

TEST(CurrentConfig, ListsEverythingWithSources) {
  Registry r;
  r.cfg.Hide({"period"});
  r.cfg.SetEnviron({"QN_API_TOKEN=t"});
  ASSERT_TRUE(r.cfg.Parse({"-host-tags=a,b"}));
  auto cur = r.cfg.CurrentConfig();
  // Hidden options are still listed: the six built-ins are config-file, h, help, help-json,
  // parameter-store-prefix and version.
  EXPECT_EQ(cur.size(), 10u);  // six built-ins and four of the registry
  EXPECT_EQ(cur["h"], (CurrentOption{"false", "", false}));
  EXPECT_EQ(cur["period"], (CurrentOption{"1h0m0s", "", false}));
  EXPECT_EQ(cur["api-token"], (CurrentOption{"t", "environ", true}));
  EXPECT_EQ(cur["host-tags"], (CurrentOption{"a,b", "args", false}));
}

// Bundles: selected in one source, their values apply just below that source.
TEST(Bundles, ValuesApplyBelowTheirSource) {
  TempDir dir;
  // The file selects bundle "slow" (period=1m, log-level=2) and also sets period itself.
  auto f = writeFile(dir.Path("f.json"), R"({"profile": "slow", "period": "2m"})");
  Registry r(f);
  Bundle profile({{"fast", {"period=1s", "log-level=6"}}, {"slow", {"period=1m", "log-level=2"}}});
  r.cfg.Add(&profile, "profile", "");
  r.cfg.SetEnviron({"QN_LOG_LEVEL=5"});
  ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
  // The environment beats the file's bundle; the file's own member beats its bundle.
  EXPECT_EQ(r.log_level, 5);
  // The environment's 5 beats the file's bundle, and the file's own "2m" beats the bundle's 1m,
  // because bundle values apply just below their source.
  EXPECT_EQ(r.period, 2min);
  EXPECT_EQ(profile.selected, "slow");

  Registry c;
  Bundle p2({{"fast", {"period=1s", "log-level=6"}}});
  c.cfg.Add(&p2, "profile", "");
  c.cfg.SetEnviron({"QN_LOG_LEVEL=5"});
  ASSERT_TRUE(c.cfg.Parse({"-profile=fast"}));
  // Selected on the command line, the bundle ranks just below arguments, above the environment's
  // 5; its values are reported with source "args".
  EXPECT_EQ(c.log_level, 6);  // the command line's bundle beats the environment
  EXPECT_EQ(c.period, 1s);
  EXPECT_EQ(c.cfg.CurrentConfig()["period"].Source, "args");

  Registry bad;
  Bundle p3(BundleMap{{"odd", {"nope=1"}}});
  bad.cfg.Add(&p3, "profile", "");
  auto st = bad.cfg.Parse({"-profile=odd"});
  ASSERT_FALSE(st);
  // A bundle value naming an unknown option fails the parse, with wording different from an
  // unknown command-line flag.
  EXPECT_EQ(st.error().message(), "no such flag -nope");

  Registry api;
  Bundle p4(BundleMap{{"fast", {"period=1s"}}});
  api.cfg.Add(&p4, "profile", "");
  ASSERT_TRUE(api.cfg.Parse(std::vector<std::string>{}));
  // A bundle selected through the API applies its values with source "api", alongside the API's
  // own log-level 3.
  api.cfg.SetMultipleWithSource("api", {{"profile", "fast"}, {"log-level", "3"}});
  EXPECT_EQ(api.period, 1s);
  EXPECT_EQ(api.log_level, 3);
  EXPECT_EQ(api.cfg.CurrentConfig()["period"].Source, "api");
}

}  // namespace
}  // namespace qn::config
