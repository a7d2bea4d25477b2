// Pure pieces of the client: path segments, query encoding, gzip, JSON numbers and keys.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "api-client/api_client.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::api_client {
namespace {

// Covers each masking branch. The "secret-" prefix replaces the value but keeps the source, and a
// name that is exactly "secret" lacks the dash and stays. Sensitive masks whatever the name, empty
// values stay empty, and only the password part of a URI is replaced.
TEST(MaskConfig, SensitiveAndSecretNames) {
  ConfigElems in = {{"secret-a", {"x", "s", false}}, {"secret-b", {"", "", false}},
                    {"secret", {"x", "", false}},    {"token", {"x", "", true}},
                    {"token-empty", {"", "", true}}, {"uri", {"http://a:b@h", "", false}}};
  ConfigData out = MaskConfig(in);
  EXPECT_EQ(out.Elems["secret-a"].Value, "secret");
  EXPECT_EQ(out.Elems["secret-a"].Source, "s");
  EXPECT_EQ(out.Elems["secret-b"].Value, "");
  EXPECT_EQ(out.Elems["secret"].Value, "x");
  EXPECT_EQ(out.Elems["token"].Value, "secret");
  EXPECT_TRUE(out.Elems["token"].Sensitive);
  EXPECT_EQ(out.Elems["token-empty"].Value, "");
  EXPECT_EQ(out.Elems["uri"].Value, "http://a:secret@h");
  EXPECT_EQ(in.at("secret-a").Value, "x");  // the caller's map is only read
}

// From the table: a path without a leading slash, a bare "/", an empty path or an empty first
// segment all give "_". A query mark is not split off.
TEST(FirstSegment, Table) {
  struct C {
    const char* path;
    const char* want;
  } cases[] = {{"/hosts/7/tags", "hosts"},
               {"/events", "events"},
               {"/asserts/asserts", "asserts"},
               {"/", "_"},
               {"", "_"},
               {"events", "_"},
               {"//x", "_"},
               {"/a?b", "a?b"}};
  for (auto& c : cases) EXPECT_EQ(FirstSegment(c.path), c.want) << c.path;
}

// Pairs come out sorted by key, with spaces as '+' and reserved bytes and non-ASCII UTF-8
// percent-encoded. The characters ~-._ are left as they are, and no pairs give an empty string.
TEST(FormEncode, SortedAndEscaped) {
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"b", "x y"}, {"a", "1&2=3/é"}, {"c d", "~-._"}}),
            "a=1%262%3D3%2F%C3%A9&b=x+y&c+d=~-._");
}

// Each accepted level must round-trip through the fake API's gunzip, and level 42 is refused.
// Empty input still yields a gzip stream that decodes to empty.
TEST(Gzip, RoundTripAndLevels) {
  std::string data(10000, 'a');
  data += "tail";
  for (int level : {-1, 0, 1, 9}) {
    auto z = Gzip(data, level);
    ASSERT_TRUE(z) << level;
    auto back = tests::fakeapi::Gunzip(*z);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
  EXPECT_FALSE(Gzip(data, 42));
  auto empty = Gzip("", -1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*tests::fakeapi::Gunzip(*empty), "");
}

// "plan" is omitted when empty: left out for no value and for every empty JSON value, kept
// for any other.
TEST(QuerySampleJson, PlanOmittedWhenEmpty) {
  struct C {
    const char* name;
    std::optional<text::Json> plan;
    bool written;
  } cases[] = {
      {"none", std::nullopt, false},
      {"null", text::Json(nullptr), false},
      {"empty text", text::Json(""), false},
      {"zero", text::Json(0), false},
      {"zero float", text::Json(0.0), false},
      {"false", text::Json(false), false},
      {"empty list", text::Json::array(), false},
      {"empty map", text::Json::object(), false},
      {"text", text::Json("{}"), true},
      {"blank", text::Json(" "), true},
      {"number", text::Json(-1), true},
      {"true", text::Json(true), true},
      {"list", text::Json::array({0}), true},
      {"map", text::Json::object({{"", 0}}), true},
  };
  // Each case sets only Plan, so whether "plan" appears depends on nothing else. A kept plan must
  // equal the input exactly.
  for (const auto& c : cases) {
    QuerySample s;
    s.Plan = c.plan;
    auto j = ToJson(s);
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(j->contains("plan"), c.written) << c.name;
    if (c.written) {
      EXPECT_EQ((*j)["plan"], *c.plan) << c.name;
    }
  }
}

// A NaN nested inside an array is still found, and -Inf gets its own signed text. A large but
// finite 1e21 encodes in exponent form.
TEST(EncodeJson, NonFiniteNumbersFail) {
  text::Json j = text::Json::object();
  j["a"] = text::Json::array({1.5, std::nan("")});
  auto r = EncodeJson(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  j["a"] = -INFINITY;
  EXPECT_EQ(EncodeJson(j).error().message(), "json: unsupported value: -Inf");
  j["a"] = 1e21;
  EXPECT_EQ(*EncodeJson(j), R"({"a":1e+21})");
}

// One and two trailing bytes give two and one '=' pads respectively; three bytes give none.
TEST(Base64, Padding) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("a"), "YQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64("abc"), "YWJj");
}

}  // namespace
}  // namespace qn::api_client

namespace qn::api_client {
namespace {

// Every reply in the corpus gives a value or an error, never a crash.
TEST(ReplyCorpus, DecodersNeverCrash) {
  // The corpus directory comes from QN_SOURCE_DIR when set, and otherwise is taken relative to the
  // parent of the working directory.
  std::string dir =
      std::string(std::getenv("QN_SOURCE_DIR") ? std::getenv("QN_SOURCE_DIR") : "..") +
      "/api-client/testdata/replies";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> m;
    std::optional<int64_t> cluster;
    (void)DecodeTextMap(body, m);
    (void)DecodeClusterReply(body, cluster);
    ++n;
  }
  // Requiring more than ten files keeps the test from passing on an empty directory.
  EXPECT_GT(n, 10u);
}

// Both decoders accept a bare JSON null. The text map accepts string and null values but refuses a
// number, and the cluster reply refuses 2^64-1, 1.5, an array and truncated JSON. Cluster stays
// unset unless a number is decoded.
TEST(ReplyDecoders, Table) {
  struct C {
    const char* body;
    bool map_ok;
    bool cluster_ok;
    std::optional<int64_t> cluster;
  } cases[] = {
      {R"({"a":"b"})", true, false, std::nullopt},
      {"null", true, true, std::nullopt},
      {R"({"cluster":12})", false, true, 12},
      {R"({"cluster":-3})", false, true, -3},
      {R"({"cluster":18446744073709551615})", false, false, std::nullopt},
      {R"({"cluster":1.5})", false, false, std::nullopt},
      {R"({"cluster":null})", true, true, std::nullopt},
      {R"(["a"])", false, false, std::nullopt},
      {R"({"a":)", false, false, std::nullopt},
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> m;
    std::optional<int64_t> cluster;
    EXPECT_EQ(DecodeTextMap(c.body, m).has_value(), c.map_ok) << c.body;
    EXPECT_EQ(DecodeClusterReply(c.body, cluster).has_value(), c.cluster_ok) << c.body;
    EXPECT_EQ(cluster, c.cluster) << c.body;
  }
}

}  // namespace
}  // namespace qn::api_client

namespace qn::api_client {
namespace {

// Fills every field with an edge value: the largest Start, Host and Digest, markup characters and
// non-ASCII text in Group, and a newline, quotes and a backslash in Message. This exercises both
// escaping and range limits.
Event fullEvent() {
  Event e;
  e.Start = 4294967295u;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = UINT64_MAX;
  e.Type = "Cassandra Server Stall";
  e.Category = "stall";
  e.Group = "g <&> ü";
  e.Metric = "vuraz.status.cql.statements.executed.tput";
  e.Duration = 5;
  e.Level = "warn";
  e.Score = 9.25;
  e.Digest = UINT64_MAX;
  e.Message = "line\nbreak \"q\" \\";
  e.Meta = "{}";
  e.Action = "act";
  e.Alert = 7;
  e.Internal = true;
  e.Resolved = true;
  return e;
}

// Events match when their JSON forms are equal, omitted keys included.
void expectSame(const Event& a, const Event& b) { EXPECT_EQ(ToJson(a), ToJson(b)); }

// Sends a full event and a default one through encode, decode and encode again, with a newline
// appended before decoding. The second text must equal the first exactly.
TEST(EventFromJson, RoundTrip) {
  for (const Event& e : {fullEvent(), Event{}}) {
    auto text = EncodeJson(ToJson(e));
    ASSERT_TRUE(text);
    auto back = EventFromJson(*text + "\n");
    ASSERT_TRUE(back) << back.error().message();
    expectSame(*back, e);
    EXPECT_EQ(*EncodeJson(ToJson(*back)), *text);
  }
}

// Keys match case-sensitively, so "Start" is unknown and its string is ignored. A null type keeps
// the default, an unknown nested value is skipped, and 1e2 is accepted for a float field.
TEST(EventFromJson, UnknownKeysAndNullsAreIgnored) {
  auto e = EventFromJson(
      R"({"uuid":"u","extra":{"deep":[1,2]},"type":null,"start":3,"Start":"x","score":1e2})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->UUID, "u");
  EXPECT_EQ(e->Start, 3u);
  EXPECT_EQ(e->Score, 100);
  EXPECT_EQ(e->Type, "");
}

TEST(EventFromJson, Refused) {
  struct C {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "event: unexpected end of JSON input"},
      {" \n", "event: unexpected end of JSON input"},
      {"{\"uuid\":", "event: invalid JSON at byte 9"},
      {"{} {}", "event: invalid JSON at byte 4"},
      {"[]", "event: the record is an array, want an object"},
      {"\"secret\"", "event: the record is a string, want an object"},
      {R"({"uuid":1})", "event: \"uuid\" is a number, want a string"},
      {R"({"message":["a"]})", "event: \"message\" is an array, want a string"},
      {R"({"start":"1"})", "event: \"start\" is a string, want a number"},
      {R"({"start":-1})", "event: \"start\" is not an unsigned 32-bit integer"},
      {R"({"start":1.5})", "event: \"start\" is not an unsigned 32-bit integer"},
      {R"({"start":1e3})", "event: \"start\" is not an unsigned 32-bit integer"},
      {R"({"start":4294967296})", "event: \"start\" is not an unsigned 32-bit integer"},
      {R"({"alert":4294967296})", "event: \"alert\" is not an unsigned 32-bit integer"},
      {R"({"host":18446744073709551616})", "event: \"host\" is not an unsigned 64-bit integer"},
      {R"({"score":1e400})", "event: a number out of range"},
      {R"({"duration":"5"})", "event: \"duration\" is a string, want a number"},
      {R"({"digest":5})", "event: \"digest\" is a number, want a string"},
      {R"({"digest":"18446744073709551616"})", "event: \"digest\" is out of range"},
      {R"({"digest":"99999999999999999999"})", "event: \"digest\" is out of range"},
      {R"({"digest":"-1"})", "event: \"digest\" is not a decimal number"},
      {R"({"digest":"01"})", "event: \"digest\" is not a decimal number"},
      {R"({"digest":""})", "event: \"digest\" is not a decimal number"},
      {R"({"digest":" 1"})", "event: \"digest\" is not a decimal number"},
      {R"({"internal":1})", "event: \"internal\" is a number, want a boolean"},
      {R"({"resolved":"true"})", "event: \"resolved\" is a string, want a boolean"},
  };
  // Each input must fail with exactly the listed text. Note that -1, 1.5, 1e3 and 4294967296 all
  // share one text, since only unsigned integer literals within the bound pass.
  for (const auto& c : cases) {
    auto e = EventFromJson(c.in);
    ASSERT_FALSE(e) << c.in;
    EXPECT_EQ(e.error().message(), c.error) << c.in;
  }
  // The largest accepted values pass: digest at UINT64_MAX, start at 2^32-1, and alert at 0.
  auto ok = EventFromJson(R"({"digest":"18446744073709551615","start":4294967295,"alert":0})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Digest, UINT64_MAX);
}

}  // namespace
}  // namespace qn::api_client
