// The API client against the fake API on loopback (HTTPS with a test CA, through the
// process-wide transport).
#include "api-client/api_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "tests/fakeapi/fakeapi.h"
#include "xnet/http.h"

namespace qn::api_client {
namespace {

using tests::fakeapi::FakeApi;
using tests::fakeapi::JsonReply;
using tests::fakeapi::Request;
using tests::fakeapi::Response;

constexpr const char* kToken = "tok-3f9a1c77e2";

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  std::string All() {
    std::lock_guard<std::mutex> l(mu);
    std::string s;
    for (auto& x : lines) s += x;
    return s;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    ASSERT_TRUE(tests::fakeapi::TrustForTransport(*api_));
    SetApiURI(api_->BaseURL() + "/api");
    client_ = NewClient(kToken);
    sink_ = std::make_shared<CaptureSink>();
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
  }
  void TearDown() override { log::Writer().SetSink(saved_); }

  Request only() {
    auto r = api_->Requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Request{} : r.back();
  }

  std::unique_ptr<FakeApi> api_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> saved_;
};

// Every operation: method, exact target, fixed headers and the exact JSON body it sends.
TEST_F(ApiTest, EveryOperationSendsItsRequest) {
  struct Case {
    const char* name;
    std::function<bool(Client&)> call;  // true when the call reported success
    const char* method;
    const char* target;
    const char* body;
    Response reply;
  };
  Event ev;
  ev.Start = 1700000000;
  ev.UUID = "u1";
  ev.Host = 7;
  ev.Type = "Agent Startup";
  ev.Level = "info";
  ev.Message = "bad \xff byte <b>";
  Event full = ev;
  full.Category = "c";
  full.Group = "g";
  full.Action = "a";
  full.Alert = 3;
  full.Internal = true;
  full.Resolved = true;
  full.Digest = 18446744073709551615ull;
  full.Score = 0.5;
  full.Duration = 1e21;

  QuerySample qs;
  qs.Query = 42;
  qs.Database = "ks";
  qs.Host = 7;
  qs.Ts = 9;
  qs.Latency = 1.25;
  qs.Internal = {{"x", "y"}};
  QuerySample qs2 = qs;
  qs2.Text = "select 1";
  qs2.Truncated = true;
  qs2.SampleError = "e";
  qs2.SampleWarnings = 2;
  qs2.Plan = text::Json::parse(R"({"b":1,"a":[true]})");
  qs2.FailedRules = std::vector<RuleResult>{{"r1", ""}, {"r2", "m"}};
  qs2.ExplainError = api_client::ExplainError{5, "five", "msg"};
  qs2.ConnectionId = "c1";
  qs2.TextEmptyReason = "why";

  Assert as;
  as.ID = 1;
  as.Host = 7;
  as.AssertType = 2;
  as.Passed = true;
  as.Condition = "cond";
  Assert as2 = as;
  as2.ObjectsID = 9;
  as2.Objects = R"({"k": [1, 2]})";

  AgentFeature feat{"f", "d", "OK", "info", "x", {}, 5};
  AgentFeature feat2{"g", "", "", "", "", {{"b", "2"}, {"a", "1"}}, 6};

  std::vector<Case> cases = {
      {"CheckIn",
       [](Client& c) {
         return c.Agents
             .CheckIn(7, "qn-vuraz-metrics", 12, "1.0", 100, "abc", 160,
                      {{"SendLoop", "OK", "", 150}})
             .ok();
       },
       "POST",
       "/api/v2/hosts/7/agents/qn-vuraz-metrics/checkin",
       R"({"pid":12,"version":"1.0","started":100,"sha":"abc","ts":160,"tasks":[{"name":"SendLoop","status":"OK","event":"","ts":150}]})",
       {}},
      {"CheckInNoTasks",
       [](Client& c) { return c.Agents.CheckIn(7, "a", 1, "", 0, "", 0, {}).ok(); },
       "POST",
       "/api/v2/hosts/7/agents/a/checkin",
       R"({"pid":1,"version":"","started":0,"sha":"","ts":0,"tasks":[]})",
       {}},
      {"PublishFeatures",
       [&](Client& c) {
         return c.Agents.PublishFeatures(7, "a", {feat, feat2}).has_value();
       },
       "POST",
       "/api/v2/hosts/7/agents/a/features",
       R"([{"name":"f","description":"d","state":"OK","severity":"info","extra":"x","ts":5},{"name":"g","description":"","state":"","severity":"","extra":"","attributes":{"a":"1","b":"2"},"ts":6}])",
       {}},
      {"GetConfig",
       [](Client& c) {
         auto m = c.Agents.GetConfig(7, "a");
         return m && m->at("interval") == "1s" && m->size() == 1;
       },
       "GET", "/api/v2/hosts/7/agents/a/config", "{}", JsonReply(200, R"({"interval":"1s"})")},
      {"ReportConfig",
       [](Client& c) {
         return c.Agents
             .ReportConfig(7, "a", {{"b", {"2", "", false}}, {"a", {"1", "cmdline", true}}})
             .has_value();
       },
       "PUT", "/api/v2/hosts/7/agents/a/config/current?version=1",
       R"({"Elems":{"a":{"value":"secret","source":"cmdline","sensitive":true},"b":{"value":"2"}}})",
       JsonReply(200, R"({"ok":"yes"})")},
      {"SendProfile",
       [](Client& c) {
         return c.Agents.SendProfile(7, "a", "cpu", std::string("\x00\x01\xfe", 3)).has_value();
       },
       "POST",
       "/api/v2/hosts/7/agents/a/profiles/cpu",
       R"("AAH+")",
       {}},
      {"Asserts",
       [&](Client& c) {
         return c.Asserts.Create({as, as2}).has_value();
       },
       "POST",
       "/api/v2/asserts/asserts",
       R"([{"id":1,"host":7,"assertType":2,"checkTs":0,"lastSeen":0,"passed":true,"suppressed":0,"userSuppressed":0,"condition":"cond","message":"","severity":""},{"id":1,"host":7,"assertType":2,"checkTs":0,"lastSeen":0,"passed":true,"suppressed":0,"userSuppressed":0,"condition":"cond","message":"","severity":"","objectsID":9,"objects":{"k":[1,2]}}])",
       {}},
      {"EventEmptyFields",
       [&](Client& c) { return c.Events.Create(ev).has_value(); },
       "POST",
       "/api/v2/events",
       R"({"start":1700000000,"uuid":"u1","host":7,"type":"Agent Startup","group":"system","metric":"","duration":0,"level":"info","score":0,"digest":"0","message":"bad \ufffd byte \u003cb\u003e","meta":""})",
       {}},
      {"EventAllFields",
       [&](Client& c) { return c.Events.Create(full).has_value(); },
       "POST",
       "/api/v2/events",
       R"({"start":1700000000,"uuid":"u1","host":7,"type":"Agent Startup","category":"c","group":"g","metric":"","duration":1e+21,"level":"info","score":0.5,"digest":"18446744073709551615","message":"bad \ufffd byte \u003cb\u003e","meta":"","action":"a","alert":3,"internal":true,"resolved":true})",
       {}},
      {"GetCredentials",
       [](Client& c) {
         auto r = c.Hosts.GetCredentials(7, "vuraz");
         return r.ok() && r.value.values.at("user") == "u" &&
                r.value.credential_type == "environment";
       },
       "GET", "/api/v2/hosts/7/credentials?type=vuraz", "{}",
       [] {
         auto r = JsonReply(200, R"({"user":"u"})");
         r.headers.emplace_back("X-Qn-Meta-Credential-Type", "environment");
         return r;
       }()},
      {"SetCredentials",
       [](Client& c) {
         auto r = c.Hosts.SetCredentials(7, "vuraz", {{"user", "u"}, {"jolokia", "http://x"}});
         return r.ok() && r.response->StatusCode == 200;
       },
       "PUT",
       "/api/v2/hosts/7/credentials?type=vuraz",
       R"({"jolokia":"http://x","user":"u"})",
       {}},
      {"SetCluster",
       [](Client& c) {
         auto r = c.Hosts.SetCluster(7, "  main ring \n");
         return r.ok() && r.value == 31;
       },
       "PUT", "/api/v2/hosts/7/cluster", R"({"name":"main ring"})",
       JsonReply(200, R"({"cluster":31})")},
      {"ModifyTags",
       [](Client& c) {
         return c.Hosts.ModifyTags(7, {{"k", "v"}}, std::nullopt).has_value();
       },
       "PUT",
       "/api/v2/hosts/7/tags",
       R"({"additions":[{"key":"k","value":"v"}],"removals":null})",
       {}},
      {"ModifyTagsRemovals",
       [](Client& c) {
         return c.Hosts.ModifyTags(7, {}, std::vector<std::string>{"k"}).has_value();
       },
       "PUT",
       "/api/v2/hosts/7/tags",
       R"({"additions":[],"removals":["k"]})",
       {}},
      {"AddSamplesEmptyFields",
       [&](Client& c) { return c.Queries.AddSamples({qs}).has_value(); },
       "POST",
       "/api/v2/queries/samples",
       R"([{"query":"42","db":"ks","user":"","origin":"","applicationName":"","host":7,"ts":9,"latency":1.25,"text":null,"truncated":false,"FailedRules":null}])",
       {}},
      {"AddSamplesAllFields",
       [&](Client& c) { return c.Queries.AddSamples({qs2}).has_value(); },
       "POST",
       "/api/v2/queries/samples",
       R"([{"query":"42","db":"ks","user":"","origin":"","applicationName":"","host":7,"ts":9,"latency":1.25,"text":"c2VsZWN0IDE=","truncated":true,"sampleerror":"e","samplewarnings":2,"plan":{"b":1,"a":[true]},"FailedRules":[{"id":"r1"},{"id":"r2","message":"m"}],"explainError":{"code":5,"codeStr":"five","message":"msg"},"connectionId":"c1","textEmptyReason":"why"}])",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->Clear();
    api_->Push(c.reply);
    EXPECT_TRUE(c.call(*client_));
    Request r = only();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.json) << r.json_error;
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("User-Agent"), "quarnell-go-api-client/v0.2.4");
  }
  EXPECT_EQ(ev.Group, "system");  // set in the caller's record
  EXPECT_EQ(full.Group, "g");
}

TEST_F(ApiTest, FailuresOfTheReply) {
  struct Case {
    const char* name;
    Response reply;
    std::string want_error;  // "" for none
    int want_status;
  };
  auto redirect = [](int code) {
    Response r{code};
    r.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
    return r;
  };
  Response no_length = JsonReply(200, "");
  no_length.no_length = true;
  std::vector<Case> cases = {
      {"404", Response{404}, "HTTP Status Code: 404 Not Found [sending {} bytes]", 404},
      {"500 with JSON", JsonReply(500, R"({"x":"y"})"),
       "HTTP Status Code: 500 Internal Server Error [sending {} bytes]", 500},
      {"201 is no error", JsonReply(201, R"({"interval":"1s"})"), "", 201},
      {"302", redirect(302), "api-client does not follow HTTP redirects", 302},
      {"307", redirect(307), "api-client does not follow HTTP redirects", 307},
      {"not JSON", JsonReply(200, "<html>hi</html>"), "parse error", 200},
      {"wrong JSON type", JsonReply(200, R"({"a":1})"), "cannot unmarshal number", 200},
      {"no length and empty", no_length, "", 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->Clear();
    api_->Push(c.reply);
    ReplyOf<Credentials> r = client_->Hosts.GetCredentials(7, "vuraz");
    std::string want = c.want_error;
    if (auto p = want.find("{}"); p != std::string::npos)
      want.replace(p, 2, std::to_string(only().raw_body.size()));
    if (want.empty()) {
      EXPECT_FALSE(r.error) << r.error->message();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error->message().find(want), std::string::npos) << r.error->message();
    }
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode, c.want_status);
    EXPECT_EQ(api_->Count(), 1u);  // a redirect is not followed
  }
  auto st = client_->Agents.GetConfig(7, "a");
  EXPECT_TRUE(st) << st.error().message();  // default reply: empty body, declared length 0
}

TEST_F(ApiTest, SetClusterOutcomes) {
  struct Case {
    Response reply;
    std::string want_error;
    int64_t want_id;
  } cases[] = {
      {JsonReply(200, R"({"cluster":0})"), "", 0},
      {JsonReply(200, R"({"other":3})"), "cluster field invalid or not present", 0},
      {JsonReply(200, R"({"cluster":-4})"), "cluster field invalid or not present", 0},
      {JsonReply(201, R"({"cluster":4})"), "unexpected http status", 0},
      {JsonReply(400, R"({"cluster":4})"), "HTTP Status Code: 400 Bad Request", 0},
  };
  for (auto& c : cases) {
    api_->Push(c.reply);
    auto r = client_->Hosts.SetCluster(7, "");
    SCOPED_TRACE(c.reply.body);
    if (c.want_error.empty()) {
      EXPECT_FALSE(r.error);
      EXPECT_EQ(r.value, c.want_id);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message().substr(0, c.want_error.size()), c.want_error);
    }
  }
}

TEST_F(ApiTest, DryRunSendsNothingButGets) {
  client_->SetReadOnly(true);
  Stats before = client_->GetStats();
  Event e;
  EXPECT_TRUE(client_->Events.Create(e));
  auto ci = client_->Agents.CheckIn(7, "a", 1, "", 0, "", 0, {});
  ASSERT_TRUE(ci.ok());
  EXPECT_EQ(ci.response->StatusCode, 200);
  EXPECT_EQ(ci.response->Status, "200 OK");
  auto sc = client_->Hosts.SetCluster(7, "x");
  ASSERT_TRUE(sc.error);
  EXPECT_EQ(sc.error->message(), "cluster field invalid or not present");
  EXPECT_EQ(api_->Count(), 0u);
  Stats mid = client_->GetStats();
  EXPECT_EQ(mid.requests, before.requests);
  EXPECT_EQ(mid.bytes, before.bytes);
  EXPECT_TRUE(client_->Agents.GetConfig(7, "a"));
  EXPECT_EQ(api_->Count(), 1u);
}

TEST_F(ApiTest, TrafficIsCountedPerFirstSegment) {
  Event e;
  ASSERT_TRUE(client_->Events.Create(e));
  ASSERT_TRUE(client_->Hosts.ModifyTags(7, {}, std::nullopt));
  ASSERT_TRUE(client_->Asserts.Create({}));
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 3u);
  EXPECT_EQ(s.bytes_per_segment.at("events"), reqs[0].raw_body.size());
  EXPECT_EQ(s.bytes_per_segment.at("hosts"), reqs[1].raw_body.size());
  EXPECT_EQ(s.bytes_per_segment.at("asserts"), reqs[2].raw_body.size());
  EXPECT_EQ(s.bytes, reqs[0].raw_body.size() + reqs[1].raw_body.size() + reqs[2].raw_body.size());

  // A refused connection is still one request with its compressed bytes.
  uint16_t port = api_->Port();
  api_->Stop();
  SetApiURI("https://127.0.0.1:" + std::to_string(port));
  Stats all_before = GetStats();
  EXPECT_FALSE(client_->Events.Create(e));
  Stats after = client_->GetStats();
  EXPECT_EQ(after.requests, 4u);
  EXPECT_EQ(after.bytes_per_segment.at("events"), 2 * reqs[0].raw_body.size());
  Stats all_after = GetStats();  // the process-wide totals see the same change
  EXPECT_EQ(all_after.requests, all_before.requests + 1);
  EXPECT_EQ(all_after.bytes, all_before.bytes + reqs[0].raw_body.size());
}

TEST_F(ApiTest, UnexpectedPayloadIsLoggedOnlyWhenAttachedAndOk) {
  std::string body = "line one\n" + std::string(51, 'x');  // 60 bytes
  api_->Push(JsonReply(200, body));
  Event e;
  ASSERT_TRUE(client_->Events.Create(e));
  EXPECT_EQ(sink_->All().find("unexpected payload"), std::string::npos);  // no Log attached

  client_->SetLog(&ProcessLogger());
  api_->Push(JsonReply(200, body));
  ASSERT_TRUE(client_->Events.Create(e));
  std::string want =
      "POST /events unexpected payload[60] \"line one." + std::string(41, 'x') + "\"";
  EXPECT_NE(sink_->All().find(want), std::string::npos) << sink_->All();

  sink_->lines.clear();
  api_->Push(JsonReply(500, body));
  EXPECT_FALSE(client_->Events.Create(e));
  EXPECT_EQ(sink_->All().find("unexpected payload"), std::string::npos);
}

TEST_F(ApiTest, EncodingFailuresSendNothing) {
  Event e;
  e.Score = std::nan("");
  auto st = client_->Events.Create(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  Assert a;
  a.Objects = "{not json";
  EXPECT_FALSE(client_->Asserts.Create({a}));
  auto gc = client_->Hosts.GetCredentials(7, "");
  ASSERT_TRUE(gc.error);
  EXPECT_EQ(gc.error->message(), "empty host type");
  auto sc = client_->Hosts.SetCredentials(7, "", {});
  ASSERT_TRUE(sc.error);
  EXPECT_EQ(sc.error->message(), "empty host type");
  EXPECT_EQ(api_->Count(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

// The configuration report never lets a secret out: not to the API, not into the log.
TEST_F(ApiTest, ConfigReportMasksEverySecret) {
  client_->SetLog(&ProcessLogger());
  log::SetLevel(log::kDebug);
  ConfigElems elems = {
      {"api-token", {kToken, "cmdline", true}},
      {"secret-key", {"pw-key-5521", "env", false}},
      {"secret-empty", {"", "", false}},
      {"secret", {"plain-value", "", false}},
      {"proxy-uri", {"socks5://u:pw-proxy-8812@127.0.0.1:1080", "file", false}},
      {"jolokia-uri", {"http://admin:pw-jmx-7710@127.0.0.1:8778/jolokia?x=1", "", false}},
      {"user-only", {"http://admin@127.0.0.1:8778/", "", false}},
      {"interval", {"1s", "", false}},
  };
  api_->Push(JsonReply(200, R"({"token":"ignored"})"));
  ASSERT_TRUE(client_->Agents.ReportConfig(7, "a", elems));
  log::SetLevel(log::kInfo);
  Request r = only();
  ASSERT_TRUE(r.json);
  const auto& e = (*r.json)["Elems"];
  EXPECT_EQ(e["api-token"]["value"], "secret");
  EXPECT_EQ(e["api-token"]["sensitive"], true);
  EXPECT_EQ(e["secret-key"]["value"], "secret");
  EXPECT_EQ(e["secret-empty"]["value"], "");
  EXPECT_EQ(e["secret"]["value"], "plain-value");
  EXPECT_EQ(e["proxy-uri"]["value"], "socks5://u:secret@127.0.0.1:1080");
  EXPECT_EQ(e["jolokia-uri"]["value"], "http://admin:secret@127.0.0.1:8778/jolokia?x=1");
  EXPECT_EQ(e["user-only"]["value"], "http://admin@127.0.0.1:8778/");
  EXPECT_EQ(e["interval"]["value"], "1s");
  std::string seen = api_->AllReceived() + sink_->All();
  for (const char* secret : {"pw-key-5521", "pw-proxy-8812", "pw-jmx-7710"})
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  // The token travels only as the bearer header.
  size_t n = 0;
  for (size_t p = seen.find(kToken); p != std::string::npos; p = seen.find(kToken, p + 1)) ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_NE(seen.find(std::string("Authorization: Bearer ") + kToken), std::string::npos);
}

}  // namespace
}  // namespace qn::api_client

namespace qn::api_client {
namespace {

// A reply that never comes is abandoned when the cancel timer of the time-out fires.
TEST(ApiTimeout, CancelTimerAbandonsTheSend) {
  // Outlives the fake API, whose handler may still be on its way out of release.Wait() when
  // the test ends (the API's destructor joins it).
  Signal release;
  auto api = FakeApi::Start();
  ASSERT_TRUE(api);
  ASSERT_TRUE(tests::fakeapi::TrustForTransport(**api));
  (*api)->SetHandler([&](const Request&) {
    release.Wait();
    return Response{};
  });
  FakeClock clock;
  SetApiURI((*api)->BaseURL());
  Client c("t", nullptr, &clock);
  Status st;
  std::thread t([&] {
    Event e;
    st = c.Events.Create(e);
  });
  ASSERT_TRUE((*api)->WaitForRequests(1));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(60));
  t.join();
  release.Close();
  EXPECT_FALSE(st);
  EXPECT_EQ(c.GetStats().requests, 1u);
}

}  // namespace
}  // namespace qn::api_client

namespace qn::api_client {
namespace {

// The core with another base, version, user agent and redirect text, counting nothing: the
// shape of the security-gateway client.
TEST(Core, TwinWithItsOwnSettings) {
  auto api = FakeApi::Start();
  ASSERT_TRUE(api);
  ASSERT_TRUE(tests::fakeapi::TrustForTransport(**api));
  CoreOptions o;
  std::string base = (*api)->BaseURL();
  o.base_uri = [&] { return base; };
  o.version = "v1";
  o.headers = {{"User-Agent", "quarnell-go-sg-client/v0.1"}, {"Authorization", "Bearer "}};
  o.redirect_text = "sg-client does not follow HTTP redirects";
  o.count_traffic = false;
  o.status_error_with_bytes = false;
  Core core(o);
  Stats before = GetStats();

  (*api)->Push(JsonReply(200, R"({"hashes":["h1"]})"));
  nlohmann::json got;
  Reply r = core.MakeRequest("POST", "/queries/samples", {}, Body{R"([{"plan":null}])"},
                             [&](const std::string& b) { return DecodeJson(b, got); });
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(got["hashes"][0], "h1");
  auto req = (*api)->Requests().back();
  EXPECT_EQ(req.target, "/v1/queries/samples");
  EXPECT_EQ(req.body, R"([{"plan":null}])");
  EXPECT_EQ(req.Header("User-Agent"), "quarnell-go-sg-client/v0.1");

  (*api)->Push(Response{404});
  r = core.MakeRequest("POST", "/queries/samples", {{"b", "2 3"}, {"a", "1"}}, Body{"[]"}, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "HTTP Status Code: 404 Not Found");
  EXPECT_EQ((*api)->Requests().back().target, "/v1/queries/samples?a=1&b=2+3");

  Response moved{307};
  moved.headers = {{"Location", base + "/elsewhere"}};
  (*api)->Push(moved);
  r = core.MakeRequest("POST", "/queries/samples", {}, Body{"[]"}, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("sg-client does not follow HTTP redirects"), std::string::npos);
  EXPECT_EQ((*api)->Count(), 3u);

  Stats after = GetStats();
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_EQ(core.GetStats().requests, 0u);
}

}  // namespace
}  // namespace qn::api_client
