// The security-gateway client against a loopback HTTPS fake of the gateway.
#include "security-gateway/client/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/fakeapi/fakeapi.h"

namespace qn::security_gateway::client {
namespace {

using tests::fakeapi::FakeApi;
using tests::fakeapi::JsonReply;
using tests::fakeapi::Response;

// Each raw plan is either returned unchanged, surrounding whitespace included, or refused. Empty
// becomes null. Text that is incomplete, holds two values, would close the record and add keys, or
// carries a byte that is not valid UTF-8 is refused.
TEST(RawJsonString, MarshalTable) {
  struct Case {
    const char* plan;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "null"},
      {"null", "null"},
      {"{\"op\":\"scan\",\"rows\":[1,2]}", "{\"op\":\"scan\",\"rows\":[1,2]}"},
      {" [1, 2] ", " [1, 2] "},
      {"\"text\"", "\"text\""},
      {"42", "42"},
      {"{\"a\":1", nullptr},
      {"{\"a\":1},\"text\":\"injected\"", nullptr},
      {"1 2", nullptr},
      {"not json", nullptr},
      {"\"\xff\"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = MarshalRaw(RawJsonString{c.plan});
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.plan;
    } else {
      ASSERT_TRUE(r) << c.plan;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(EncodeSamples, FieldsInOrderAndPlansSplicedUnquoted) {
  QuerySample a{"SELECT 1", {}, "", ""};
  QuerySample b{"SELECT \"x\" <b>", {"{\"plan\": [1]}"}, "no plan", "sg-1"};
  auto r = EncodeSamples({&a, &b});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "[{\"text\":\"SELECT 1\",\"plan\":null,\"planErrMsg\":\"\"},"
            "{\"text\":\"SELECT \\\"x\\\" \\u003cb\\u003e\",\"plan\":{\"plan\": [1]},"
            "\"planErrMsg\":\"no plan\",\"qnsgId\":\"sg-1\"}]");
  EXPECT_EQ(*EncodeSamples({}), "[]");
}

// Checks the bounds of the integer fields: INT64_MAX decodes, one past it is refused, and
// INT64_MIN decodes because a negative value stays signed. Each case decodes into a default
// SaveSamplesResponse, so absent fields read as empty and zero.
TEST(DecodeSaveSamplesResponse, Table) {
  struct Case {
    const char* body;
    bool ok;
    std::vector<std::string> ids;
    int64_t known;
  } cases[] = {
      {"{\"hashes\":[\"h1\",\"h2\"],\"known\":1,\"queued\":2,\"overload\":0}",
       true,
       {"h1", "h2"},
       1},
      {"{\"hashes\":null}", true, {}, 0},
      {"{}", true, {}, 0},
      {"{\"extra\":{\"x\":[]},\"hashes\":[\"a\"]}", true, {"a"}, 0},
      {"{\"hashes\":[1]}", false, {}, 0},
      {"{\"hashes\":\"h\"}", false, {}, 0},
      {"{\"known\":\"1\"}", false, {}, 0},
      {"{\"known\":1.5}", false, {}, 0},
      {"{\"known\":9223372036854775807}", true, {}, INT64_MAX},
      {"{\"known\":9223372036854775808}", false, {}, 0},
      {"{\"known\":-9223372036854775808}", true, {}, INT64_MIN},
      {"[]", false, {}, 0},
      {"{\"hashes\":[", false, {}, 0},
  };
  for (const auto& c : cases) {
    SaveSamplesResponse out;
    auto s = DecodeSaveSamplesResponse(c.body, out);
    EXPECT_EQ(s.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(out.SampleIds, c.ids) << c.body;
      EXPECT_EQ(out.Known, c.known) << c.body;
    }
  }
}

// The base URI is process-wide, so SetUp points it at the fake and TearDown restores the default
// for tests such as BaseURI that expect it. The fake's test CA is made trusted before any request
// is sent.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    gw_ = std::move(*api);
    ASSERT_TRUE(tests::fakeapi::TrustForTransport(*gw_));
    SetBaseURI(gw_->BaseURL());
    client_ = NewClient("");
  }
  void TearDown() override { SetBaseURI(kDefaultBaseURI); }
  std::unique_ptr<FakeApi> gw_;
  std::unique_ptr<Client> client_;
};

// Uses one scripted reply. The fake records the request and gunzips its body, so q.body is
// compared as plain JSON while Content-Encoding shows it was sent compressed.
TEST_F(GatewayTest, SaveSamplesSendsAndDecodes) {
  gw_->Push(JsonReply(200, "{\"hashes\":[\"id-1\",\"id-2\"],\"known\":1,\"queued\":1}"));
  QuerySample a{"SELECT * FROM t WHERE k = ?", {}, "", ""};
  QuerySample b{"SELECT 2", {"{\"node\":\"scan\"}"}, "", ""};
  auto r = client_->Queries.SaveSamples({&a, &b});
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.value.SampleIds, (std::vector<std::string>{"id-1", "id-2"}));
  EXPECT_EQ(r.value.Known, 1);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 200);

  auto reqs = gw_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/queries/samples");
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(q.Header("Pragma"), "no-cache");
  // The empty token leaves "Bearer " and nothing after it.
  EXPECT_EQ(q.Header("Authorization"), "Bearer ");
  EXPECT_EQ(Client::FixedHeaders("")[3],
            (std::pair<std::string, std::string>("Authorization", "Bearer ")));
  EXPECT_EQ(q.Header("User-Agent"), "quarnell-go-sg-client/v0.1");
  EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.body,
            "[{\"text\":\"SELECT * FROM t WHERE k = ?\",\"plan\":null,\"planErrMsg\":\"\"},"
            "{\"text\":\"SELECT 2\",\"plan\":{\"node\":\"scan\"},\"planErrMsg\":\"\"}]");
}

// The bad plan would close the record and add a text key. It is refused during encoding, so no
// request reaches the fake and no response is set.
TEST_F(GatewayTest, InvalidPlanSendsNothing) {
  QuerySample good{"SELECT 1", {}, "", ""};
  QuerySample bad{"SELECT 2", {"null,\"text\":\"x\"}"}, "", ""};
  auto r = client_->Queries.SaveSamples({&good, &bad});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->message().find("plan is not valid JSON"), std::string::npos);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(gw_->Count(), 0u);
}

// Each case consumes one scripted reply. The final count matching the number of cases shows the
// 307 was not followed to its Location. The reason texts come from the fake's reasonOf.
TEST_F(GatewayTest, RepliesThatFail) {
  struct Case {
    Response reply;
    std::string want;
  } cases[] = {
      {Response{307, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}, ""},
       "sg-client does not follow HTTP redirects"},
      {JsonReply(404, "{}"), "HTTP Status Code: 404 Not Found"},
      {JsonReply(503, ""), "HTTP Status Code: 503 Service Unavailable"},
      {JsonReply(200, "{\"hashes\":{}}"), "\"hashes\" is not a list"},
  };
  QuerySample a{"SELECT 1", {}, "", ""};
  for (const auto& c : cases) {
    gw_->Push(c.reply);
    auto r = client_->Queries.SaveSamples({&a});
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error->message().find(c.want), std::string::npos) << r.error->message();
    // No byte count in the status error.
    EXPECT_EQ(r.error->message().find("sending"), std::string::npos) << r.error->message();
  }
  EXPECT_EQ(gw_->Count(), std::size(cases));
}

// Runs without the fixture, so the base URI is the default. Port 1 makes the send fail, and the
// api_client request statistics must stay unchanged even so.
TEST(BaseURI, DefaultAndNothingCounted) {
  EXPECT_EQ(BaseURI(), "https://127.0.0.1:1237");
  Client c("");
  EXPECT_EQ(c.core().URL("/queries/samples", {}), "https://127.0.0.1:1237/v1/queries/samples");
  uint64_t before = api_client::GetStats().requests;
  QuerySample a{"x", {}, "", ""};
  SetBaseURI("https://127.0.0.1:1");  // nothing listens there
  (void)c.Queries.SaveSamples({&a});
  SetBaseURI(kDefaultBaseURI);
  EXPECT_EQ(api_client::GetStats().requests, before);
}

// Replays the corpora: gateway replies never crash the decoder, and a plan is either refused
// or spliced so that the request stays one array of one record holding that plan.
std::vector<std::pair<std::string, std::string>> corpus(const std::string& dir) {
  // Reads every file under testdata/<dir>, relative to the working directory, paired with its file
  // name; an empty folder fails the test.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("testdata/" + dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    out.emplace_back(e.path().filename().string(), ss.str());
  }
  EXPECT_FALSE(out.empty()) << dir;
  return out;
}

// Replies only need to decode without crashing. Each plan must either be refused or give an array
// of one record with exactly three keys (qnsgId is left out because it is empty), whose plan
// equals the plan parsed on its own. Both outcomes must occur at least once.
TEST(Corpus, RepliesAndPlans) {
  for (const auto& [name, body] : corpus("replies")) {
    SaveSamplesResponse out;
    (void)DecodeSaveSamplesResponse(body, out);
  }
  int spliced = 0, refused = 0;
  for (const auto& [name, plan] : corpus("plans")) {
    QuerySample s{"SELECT 1", {plan}, "", ""};
    auto enc = EncodeSamples({&s});
    if (!enc) {
      ++refused;
      continue;
    }
    ++spliced;
    auto j = nlohmann::json::parse(*enc, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << name;
    ASSERT_TRUE(j.is_array() && j.size() == 1 && j[0].size() == 3) << name << ": " << *enc;
    EXPECT_EQ(j[0]["plan"], plan.empty() ? nlohmann::json() : nlohmann::json::parse(plan)) << name;
    EXPECT_EQ(j[0]["text"], "SELECT 1") << name;
  }
  EXPECT_GT(spliced, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qn::security_gateway::client
