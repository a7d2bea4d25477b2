#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "core/digest/digest.h"

namespace qn::agents::metricagent {
namespace {

// A registry with the framework's and the database agent's options, as start-up makes it.
struct registry {
  config::Config cfg;
  Settings s;
  dbagent::Settings d;
  registry() {
    cfg.Name = "qn-vuraz-metrics";
    cfg.Init();
    Register(cfg, s);
    dbagent::Register(cfg, d);
  }
  std::string usage(bool all) { return cfg.UsageText(all); }
};

TEST(Options, RegistersEveryOptionWithItsDefaultText) {
  registry r;
  auto cur = r.cfg.CurrentConfig();
  // Defaults as their text forms, a sample of every kind.
  const std::map<std::string, std::string> want = {
      {"credentials-file", ""},
      {"aggr-bin-proto", "true"},
      {"fault-duration", "15s"},
      {"fault-interlude", "2m0s"},
      {"robust-rate", "1"},
      {"robust-timeout", "5s"},
      {"aggr-uri", "/var/run/quarnell/qn-aggregator/ipc.gob,127.0.0.1:8034"},
      {"max-digest-length", "2048"},
      {"log-dir", "/var/log/quarnell/"},
      {"log-max-size", "50"},
      {"fetch-config", "true"},
      {"tag-delimiters", "= "},
      {"lock-dir", "/var/lock/quarnell"},
      {"run-dir", "/var/run/quarnell"},
      {"event-resend-period", "1h0m0s"},
      {"max-query-slots", "20000"},
      {"tags-sync-mode", "merge"},
      {"host-tags", ""},
      {"log-level", "4"},
      {"host-id", "0"},
      {"digest-metrics", "true"},
      {"max-avg-digest-rate", "10"},
      {"sample-interval", "360"},
      {"max-sample-length", "4096"},
      {"max-important-sample-length", "16384"},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(cur.count(name)) << name;
    EXPECT_EQ(cur[name].Value, value) << name;
  }
  // 44 + 21 options beside the registry's built-in ones.
  size_t ours = 0;
  for (const auto& [name, _] : cur)
    if (!std::set<std::string>{"config-file", "parameter-store-prefix", "version", "help", "h",
                               "help-json"}
             .count(name))
      ++ours;
  EXPECT_EQ(ours, 65u);
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_FALSE(cur["api-uri"].Sensitive);
}

TEST(Options, HiddenOptionsShowOnlyInTheFullUsage) {
  registry r;
  std::string plain = r.usage(false), all = r.usage(true);
  for (const auto& name : kHidden) {
    EXPECT_EQ(plain.find("-" + name + "="), std::string::npos) << name;
    EXPECT_NE(all.find("-" + name + "="), std::string::npos) << name;
  }
  for (const auto& name : dbagent::kHidden) {
    EXPECT_EQ(plain.find("-" + name + "="), std::string::npos) << name;
    EXPECT_NE(all.find("-" + name + "="), std::string::npos) << name;
  }
  EXPECT_NE(plain.find("The bindings given to qn-vuraz-query for this host"), std::string::npos);
  EXPECT_NE(plain.find("Logging level (DISABLED, FATAL, ... DEBUG)"), std::string::npos);
  EXPECT_NE(plain.find("Obfuscate SQL: 0=raw, 1=digest, 2=checksum"), std::string::npos);
}

TEST(Options, RegisteringWithoutAProgramNameIsACrash) {
  config::Config cfg;
  cfg.Init();
  Settings s;
  EXPECT_THROW(Register(cfg, s), Crash);
}

TEST(Options, APIConfigIsWeakestAndNeverSetsDynSampleText) {
  registry r;
  ASSERT_TRUE(r.cfg.Parse({"-log-dir", "/from/cmdline"}));
  applyAPIConfig(r.cfg, r.s,
                 {{"dyn-sample-text", "true"}, {"log-dir", "/from/api"}, {"run-dir", "/api/run"}});
  EXPECT_FALSE(r.s.dyn_sample_text);
  EXPECT_EQ(r.s.log_dir, "/from/cmdline");
  EXPECT_EQ(r.s.run_dir, "/api/run");
  EXPECT_EQ(r.cfg.CurrentConfig()["run-dir"].Source, "api");

  registry on;
  ASSERT_TRUE(on.cfg.Parse({"-dyn-sample-text"}));
  ASSERT_TRUE(on.s.dyn_sample_text);
  applyAPIConfig(on.cfg, on.s, {{"dyn-sample-text", "false"}, {"run-dir", "/api/run"}});
  EXPECT_TRUE(on.s.dyn_sample_text);
  applyAPIConfig(on.cfg, on.s, {});
  EXPECT_TRUE(on.s.dyn_sample_text);
}

TEST(Options, ConfigReportMasksTheToken) {
  registry r;
  ASSERT_TRUE(r.cfg.Parse({"-api-token", "tok-123", "-proxy-uri", "http://u:pw@127.0.0.1:3128"}));
  auto masked = api_client::MaskConfig(configElems(r.cfg));
  EXPECT_EQ(masked.Elems["api-token"].Value, "secret");
  EXPECT_EQ(masked.Elems["proxy-uri"].Value.find("pw"), std::string::npos);
  EXPECT_EQ(masked.Elems["max-query-slots"].Value, "20000");
}

TEST(Options, ParseQueryID) {
  struct tc {
    std::string text;
    std::optional<uint64_t> want;
  };
  for (const tc& c : std::vector<tc>{
           {"12345", 12345},
           {"0123456789abcdef", 0x0123456789abcdefull},
           {"1000000000000000", 0x1000000000000000ull},  // 16 characters: hexadecimal
           {"0", 0},                                     // decimal 0 falls to hexadecimal
           {"ff", 0xff},
           {"18446744073709551615", 18446744073709551615ull},
           {"123,456", std::nullopt},
           {"", std::nullopt},
           {"-5", std::nullopt},
           {"12345678901234567", 12345678901234567ull},  // 17 characters: decimal
           {"00000000000000000", 0},                     // decimal 0 falls to hexadecimal
       }) {
    auto got = parseQueryID(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(parseQueryID("xyz").error().message(),
            "strconv.ParseUint: parsing \"xyz\": invalid syntax");
}

TEST(Options, SampleTextWhitelist) {
  sampleTextWhitelist wl;
  fillSampleTextWhitelist("42, 0123456789abcdef", wl);
  EXPECT_TRUE(wl.Get(42));
  EXPECT_TRUE(wl.Get(0x0123456789abcdefull));
  wl.reset();
  fillSampleTextWhitelist("42,43", wl);  // one piece that is no ID
  EXPECT_FALSE(wl.Get(42));
  EXPECT_FALSE(wl.Get(43));
  fillSampleTextWhitelist("7, zz, 8", wl);  // IDs before the error stay
  EXPECT_TRUE(wl.Get(7));
  EXPECT_FALSE(wl.Get(8));
  fillSampleTextWhitelist("0", wl);
  EXPECT_TRUE(wl.Get(0));
}

TEST(Options, SampleLengthClamps) {
  struct tc {
    int64_t len, important, want_len, want_important;
  };
  for (const tc& c : std::vector<tc>{{0, 16384, 63488, 63488},
                                     {4096, 100, 4096, 4096},
                                     {4096, 16384, 4096, 16384},
                                     {70000, -1, 63488, 63488},
                                     {1, 63488, 1, 63488}}) {
    int64_t l = c.len, i = c.important;
    clampSampleLengths(l, i);
    EXPECT_EQ(l, c.want_len) << c.len << "," << c.important;
    EXPECT_EQ(i, c.want_important) << c.len << "," << c.important;
  }
}

TEST(Options, ValueChecks) {
  EXPECT_TRUE(checkLogType("stderr"));
  EXPECT_EQ(checkLogType("Syslog").error().message(), "illegal value for --log-type: Syslog");
  EXPECT_TRUE(checkTagsSyncMode("mirror"));
  EXPECT_EQ(checkTagsSyncMode("both").error().message(),
            "Illegal value for --tags-sync-mode: \"both\"");
  EXPECT_TRUE(checkHostTags({"env:prod", "a.b,c_d#e-f"}));
  EXPECT_EQ(checkHostTags({"ok", "has blank"}).error().message(),
            "Invalid host-tags value \"has blank\" in [ok has blank]");
  EXPECT_EQ(expandCredentialsPath("/etc/%t/creds-%h-%h.json", 42, "vuraz"),
            "/etc/vuraz/creds-42-42.json");
  EXPECT_EQ(logFilePath("/var/log/quarnell/", "qn-vuraz-metrics", 42),
            "/var/log/quarnell/qn-vuraz-metrics_42.log");
  EXPECT_EQ(logFilePath("/tmp/x", "a", 1), "/tmp/x/a_1.log");
}

TEST(Options, CommentPattern) {
  ASSERT_TRUE(setCommentPattern("*"));
  EXPECT_TRUE(CommentsEnabled());
  EXPECT_EQ(CommentPattern(), nullptr);
  ASSERT_TRUE(setCommentPattern("app=\\w+"));
  ASSERT_NE(CommentPattern(), nullptr);
  auto bad = setCommentPattern("(");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("Invalid query-comment-pattern regexp \"(\" : "));
  ASSERT_TRUE(setCommentPattern(""));
  EXPECT_FALSE(CommentsEnabled());
}

TEST(Options, ColumnStrippingAndPatternFilterErrors) {
  Settings s;
  s.strip_columns_regexp_select = "(";
  auto st = setColumnStripping(s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("Invalid strip-columns-regexp-select regexp \"(\" : "));
  s.strip_columns_regexp_select.clear();
  EXPECT_TRUE(setColumnStripping(s));
  s.query_blacklist_pattern = "[";
  auto pf = setPatternFilter(s);
  ASSERT_FALSE(pf);
  EXPECT_THAT(pf.error().message(), ::testing::StartsWith("Invalid blacklist pattern: "));
}

TEST(Options, SamplingNotice) {
  Settings s;
  EXPECT_EQ(samplingNotice(s), "");
  s.security_gateway = "https://127.0.0.1:9443";
  EXPECT_EQ(samplingNotice(s),
            "Sample text will be sent to Security Gateway at https://127.0.0.1:9443");
  s.disable_sampling_text = true;
  EXPECT_EQ(
      samplingNotice(s),
      "Sample text is disabled: Samples will have text stripped before they are sent to the API");
  s.dyn_sample_text = true;
  EXPECT_EQ(samplingNotice(s), "Sample text is disabled by default but can be runtime-enabled");
  s.disable_sampling = true;
  EXPECT_EQ(samplingNotice(s), "Sampling is disabled by default but can be runtime-enabled");
  s.dyn_sample_text = false;
  EXPECT_EQ(samplingNotice(s), "Sampling is disabled: Samples will not be sent to the API");
}

TEST(Options, CredentialsFileErrorsNeverQuoteTheFile) {
  char tmpl[] = "/tmp/qn-creds-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  auto write = [&](const std::string& data) {
    FILE* f = fopen(tmpl, "w");
    fputs(data.c_str(), f);
    fclose(f);
  };
  struct tc {
    std::string data;
    std::string want;  // error text, "" for success
  };
  for (const tc& c : std::vector<tc>{
           {"{\"jolokia\":\"http://u:hunter2@127.0.0.1:8778\"}", ""},
           {"{}", "empty"},
           {"{\"pass\": hunter2}", "invalid JSON at line 1, column 10 (offset 9)"},
           {"{\"a\":\"b\",\n \"pass\":\"hunter2", "invalid JSON at line 2"},
           {"[\"hunter2\"]", "not a JSON object but array"},
           {"{\"user\":\"x\",\"pass\":12345}", "entry 2 of the object is number, not a string"},
       }) {
    write(c.data);
    auto got = readCredentialsFile(tmpl);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->at("jolokia"), "http://u:hunter2@127.0.0.1:8778");
      continue;
    }
    ASSERT_FALSE(got) << c.data;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
    EXPECT_EQ(got.error().message().find("12345"), std::string::npos);
  }
  unlink(tmpl);
  EXPECT_FALSE(readCredentialsFile(tmpl));
}

}  // namespace
}  // namespace qn::agents::metricagent

namespace qn::agents::metricagent {
namespace {

TEST(RealtimeSignals, SwitchFullSampleTextOnlyWhenAllowed) {
  using features::ServiceState;
  Options() = Settings();
  detail::Reset();
  DynSampleText().Set(false);

  // Before the features exist a signal is ignored.
  Options().dyn_sample_text = true;
  onRealtimeSignal(51);
  EXPECT_FALSE(DynSampleText().Get());

  Options().dyn_sample_text = false;
  InitFeatures(nullptr);
  auto qs = features::detail::Get("Query Samples");
  EXPECT_EQ(qs.attributes["dyn"], "forbidden");
  EXPECT_EQ(qs.attributes["default"], "enabled");
  EXPECT_EQ(qs.attributes["sdv"], "off");
  onRealtimeSignal(51);
  EXPECT_FALSE(DynSampleText().Get());

  Options().dyn_sample_text = true;
  detail::Reset();
  InitFeatures(nullptr);
  EXPECT_EQ(features::detail::Get("Query Samples").attributes["dyn"], "allowed");
  onRealtimeSignal(51);
  EXPECT_TRUE(DynSampleText().Get());
  qs = features::detail::Get("Query Samples");
  EXPECT_EQ(qs.state, ServiceState::kInitializing);
  EXPECT_EQ(qs.attributes["dyn"], "enabled");
  // With the override gone an Ok report is published as Ok.
  QuerySamplesFeature()->SetState(ServiceState::kOk);
  EXPECT_EQ(features::detail::Get("Query Samples").state, ServiceState::kOk);

  onRealtimeSignal(50);
  EXPECT_FALSE(DynSampleText().Get());
  EXPECT_EQ(features::detail::Get("Query Samples").attributes["dyn"], "allowed");
  QuerySamplesFeature()->SetState(ServiceState::kOk);
  EXPECT_EQ(features::detail::Get("Query Samples").state, ServiceState::kInitializing);

  onRealtimeSignal(49);  // any other value: ignored
  EXPECT_FALSE(DynSampleText().Get());
}

TEST(Features, InitialStatesFollowTheSamplingOptions) {
  struct tc {
    bool disable_sampling, disable_text, dyn;
    std::string comments;
    features::ServiceState state;
    std::string def;
  };
  using features::ServiceState;
  for (const tc& c : std::vector<tc>{
           {true, false, false, "", ServiceState::kDisabled, "disabled"},
           {true, false, true, "", ServiceState::kInitializing, "disabled"},
           {false, true, false, "", ServiceState::kInitializing, "metadata"},
           {false, false, false, "*", ServiceState::kInitializing, "comments"},
       }) {
    Options() = Settings();
    Options().disable_sampling = c.disable_sampling;
    Options().disable_sampling_text = c.disable_text;
    Options().dyn_sample_text = c.dyn;
    ASSERT_TRUE(setCommentPattern(c.comments));
    detail::Reset();
    InitFeatures(nullptr);
    auto qs = features::detail::Get("Query Samples");
    EXPECT_EQ(qs.state, c.state) << c.def;
    EXPECT_EQ(qs.attributes["default"], c.def);
    EXPECT_EQ(features::detail::Get("DB Connection").state, ServiceState::kInitializing);
  }
  ASSERT_TRUE(setCommentPattern(""));
}

}  // namespace
}  // namespace qn::agents::metricagent

namespace qn::agents::metricagent {
namespace {

// Every file of the corpus holds the secret "hunter2"; whatever the file's shape, reading it
// never crashes and an error never quotes it.
TEST(CredentialsFile, CorpusReplay) {
  std::string dir = std::string(std::getenv("QN_SOURCE_DIR") ? std::getenv("QN_SOURCE_DIR") : ".") +
                    "/agents/metricagent/testdata/credentials";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
    auto got = readCredentialsFile(e.path().string());
    if (got) continue;
    EXPECT_EQ(got.error().message().find("hunter"), std::string::npos) << e.path();
    EXPECT_EQ(got.error().message().find("er2"), std::string::npos) << e.path();
  }
  EXPECT_GT(n, 10u);
}

}  // namespace
}  // namespace qn::agents::metricagent
