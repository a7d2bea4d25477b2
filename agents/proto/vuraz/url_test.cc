#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/proto/vuraz/vuraz.h"

namespace qn::agents::proto::vuraz {
namespace {

TEST(ParseURL, Cases) {
  struct Case {
    std::string in;
    std::string err;  // "" = accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:8778", ""},
      {"http://user:secret@127.0.0.1:8778", ""},
      {"http://user:@127.0.0.1:8778", ""},
      {"https://127.0.0.1:8778", ""},
      {"HTTP://127.0.0.1:8778", ""},
      {"http://[::1]:8778", ""},
      {"http://localhost:65534", ""},
      {"http://127.0.0.1:1", ""},
      {"http://127.0.0.1:8778/", "invalid Joolokia URL: \"http://127.0.0.1:8778/\""},
      {"http://127.0.0.1:8778/jolokia", "invalid Joolokia URL: \"http://127.0.0.1:8778/jolokia\""},
      {"http://127.0.0.1:8778?x=1", "invalid Joolokia URL: \"http://127.0.0.1:8778?x=1\""},
      {"http://127.0.0.1:8778?", "invalid Joolokia URL: \"http://127.0.0.1:8778?\""},
      {"http://127.0.0.1:8778#f", "invalid Joolokia URL: \"http://127.0.0.1:8778#f\""},
      {"http://127.0.0.1", "invalid Joolokia URL: \"http://127.0.0.1\""},
      {"http://127.0.0.1:", "invalid Joolokia URL: \"http://127.0.0.1:\""},
      {"http://:8778", "invalid Joolokia URL: \"http://:8778\""},
      {"http://::1:8778", "invalid Joolokia URL: \"http://::1:8778\""},
      {"ftp://127.0.0.1:8778", "invalid Joolokia URL: \"ftp://127.0.0.1:8778\""},
      {"127.0.0.1:8778",
       "\"127.0.0.1:8778\" is not an URL: parse \"127.0.0.1:8778\": first path "
       "segment in URL cannot contain colon"},
      {"", "invalid Joolokia URL: \"\""},
      {"http://127.0.0.1:0", "invalid Joolokia URL [port]: \"http://127.0.0.1:0\""},
      {"http://127.0.0.1:65535", "invalid Joolokia URL [port]: \"http://127.0.0.1:65535\""},
      {"http://127.0.0.1:99999", "invalid Joolokia URL [port]: \"http://127.0.0.1:99999\""},
      {"http://127.0.0.1:123456", "invalid Joolokia URL [port]: \"http://127.0.0.1:123456\""},
      {"http://127.0.0.1:http", "invalid Joolokia URL [port]: \"http://127.0.0.1:http\""},
      {"http://127.0.0.1:+80", "invalid Joolokia URL [port]: \"http://127.0.0.1:+80\""},
      {"localhost:8778", "\"localhost:8778\" is not an URL: <nil>"},
      {"http:8778", "\"http:8778\" is not an URL: <nil>"},
      {":8778", "\":8778\" is not an URL: parse \":8778\": missing protocol scheme"},
      {"http://[::1:8778",
       "\"http://[::1:8778\" is not an URL: parse \"http://[::1:8778\": "
       "missing ']' in host"},
      // A password never shows in an error, whatever else is wrong with the text.
      {"http://u%zz:p@h:1",
       "\"http://u%zz:....@h:1\" is not an URL: parse \"http://u%zz:....@h:1\": "
       "invalid URL escape \"%zz\""},
      {"http://user:pa#ss@127.0.0.1:8778",
       "invalid Joolokia URL: \"http://user:....@127.0.0.1:8778\""},
      {"http://user:s/cret@h:1", "invalid Joolokia URL: \"http://user:....@h:1\""},
      {"http://user:%zzpw@h:1", "\"http://user:....@h:1\" is not an URL: parse "
                                "\"http://user:....@h:1\": net/url: invalid userinfo"},
      {"http://user:secret@127.0.0.1:8778/x",
       "invalid Joolokia URL: \"http://user:....@127.0.0.1:8778/x\""},
      {"http://user:secret@127.0.0.1:0",
       "invalid Joolokia URL [port]: \"http://user:....@127.0.0.1:0\""},
      {"ftp://user:secret@[::1:8778",
       "\"ftp://user:....@[::1:8778\" is not an URL: parse \"ftp://user:....@[::1:8778\": "
       "missing ']' in host"},
      {"user:secret@h:1", "\"user:....@h:1\" is not an URL: <nil>"},
      {"http://h\n:1",
       "\"http://h\\n:1\" is not an URL: parse \"http://h\\n:1\": net/url: invalid "
       "control character in URL"},
      {"http://a b:1",
       "\"http://a b:1\" is not an URL: parse \"http://a b:1\": invalid character "
       "\" \" in host name"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(u.has_value()) << c.in << ": " << ErrText(u);
    } else {
      ASSERT_FALSE(u.has_value()) << c.in;
      EXPECT_EQ(u.error().message(), c.err) << c.in;
    }
  }
}

TEST(ParseURL, KeepsUserInformation) {
  auto u = ParseURL("http://jo%40x:p%3Aw%2Fd@127.0.0.1:8778");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "127.0.0.1:8778");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "jo@x");
  EXPECT_EQ(u->user->password, "p:w/d");
  EXPECT_EQ(u->String(), "http://jo%40x:p%3Aw%2Fd@127.0.0.1:8778");
}

TEST(UrlMaskPassword, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8778", "http://127.0.0.1:8778"},
      {"http://user:secret@127.0.0.1:8778", "http://user:....@127.0.0.1:8778"},
      {"http://user:@127.0.0.1:8778", "http://user:...@127.0.0.1:8778"},
      {"http://user@127.0.0.1:8778", "http://user@127.0.0.1:8778"},
      {"HTTPS://us%20er:p%40ss@[::1]:8778", "https://us%20er:....@[::1]:8778"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(UrlMaskPassword(*u), want) << in;
  }
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/jolokia/read/org.apache.cassandra.metrics:keyspace=*,name=X,scope=*"),
            "/jolokia/read/org.apache.cassandra.metrics:keyspace=%2A,name=X,scope=%2A");
  EXPECT_EQ(EscapePath("a-_.~$&+,/:;=@b"), "a-_.~$&+,/:;=@b");
  EXPECT_EQ(EscapePath("a b?c#%\"\x01\xff"), "a%20b%3Fc%23%25%22%01%FF");
  URL u;
  u.scheme = "http";
  u.host = "h:1";
  u.path = "/jolokia/read/x y";
  EXPECT_EQ(u.String(), "http://h:1/jolokia/read/x%20y");
}

// Replays the corpus: no input may crash the parser; accepted ones print back as parsed.
TEST(ParseURL, Corpus) {
  auto dir = std::filesystem::path(getenv("QN_SOURCE_DIR") ? getenv("QN_SOURCE_DIR") : "../../..") /
             "testdata/vuraz-url";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u = ParseURL(s);
    if (u) {
      auto again = ParseURL(u->String());
      ASSERT_TRUE(again) << e.path();
      EXPECT_EQ(again->String(), u->String());
      EXPECT_EQ(UrlMaskPassword(*again), UrlMaskPassword(*u));
    }
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace qn::agents::proto::vuraz
