// Pure pieces of the client: masking, path segments, query encoding, gzip, JSON numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "api-client/api_client.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::api_client {
namespace {

TEST(MaskURIPassword, OnlyThePasswordOfAURIGoes) {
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
  };
  for (auto& c : cases) EXPECT_EQ(MaskURIPassword(c.in, "secret"), c.want) << c.in;
}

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

TEST(FormEncode, SortedAndEscaped) {
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"b", "x y"}, {"a", "1&2=3/é"}, {"c d", "~-._"}}),
            "a=1%262%3D3%2F%C3%A9&b=x+y&c+d=~-._");
}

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
  EXPECT_GT(n, 10u);
}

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
