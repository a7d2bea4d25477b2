/*
 * Table tests for the bind-string functions: GetIPStr, GetBindStr and SplitHostAndPort each map
 * inputs to an expected text. GetOrResolveBindStr is checked on a literal, a rejected text and a
 * real lookup of localhost. A corpus file is replayed to check that every line is handled without
 * a crash and that each normalised bind string maps to itself.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <fstream>

#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

// The cases cover bracket stripping, IPv4-mapped addresses printed as dotted IPv4, lowercase with
// zero-run compression, and rejection of leading-zero octets, zone suffixes and names.
TEST(BindTest, GetIPStr) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"[127.0.0.1]", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"[::ffff:10.1.2.3]", "10.1.2.3"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"::", "::"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},                 // the longer run wins
      {"::1.2.3.4", "::102:304"},
      {"[::1", ""},
      {"::1]", ""},
      {"[]", ""},
      {"1", ""},
      {"", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {"256.1.1.1", ""},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetIPStr(c.in), c.want) << c.in;
  // An IPv4-mapped address is held as its four IPv4 bytes, a plain IPv6 one as sixteen.
  ASSERT_TRUE(GetIP("::ffff:1.2.3.4"));
  EXPECT_EQ(GetIP("::ffff:1.2.3.4")->Bytes().size(), 4u);
  EXPECT_EQ(GetIP("::1")->Bytes().size(), 16u);
}

TEST(BindTest, GetBindStr) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:7199", "127.0.0.1:7199"},
      {"[::1]:7000", "[::1]:7000"},
      {"0:22", "[::]:22"},
      {"0:9042", "[::]:9042"},
      {"::1:9042", "[::1]:9042"},
      {":::9042", "[::]:9042"},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1:80"},
      {"10.0.0.1:0080", "10.0.0.1:80"},
      {"[fe80:0::1]:65535", "[fe80::1]:65535"},
      {"localhost:9042", ""},
      {"1.2.3:80", ""},
      {"0:99999", ""},
      {"0:", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:+80", ""},
      {"[::1]", ""},
      {"[::1]:", ""},
      {"[:]:80", ""},
      {"[::1]:80]:81", ""},
      {"::1", ""},  // ":" before the last colon is no address
      {"a:", ""},
      {"", ""},
      {"12", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

// Unlike GetBindStr, hosts here may be names, and brackets are stripped even around a name such as
// "[host]".
TEST(BindTest, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"[fe80::1]:22", "fe80::1", 22},
      {"db.example:9042", "db.example", 9042},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"fe80::1:22", "fe80::1", 22},
      {"[host]:1", "host", 1},
      {"host :80", "", 0},
      {"user@host:80", "", 0},
      {"a,b:80", "", 0},
      {"a!b:80", "", 0},
      {":80", "", 0},
      {"host:", "", 0},
      {"host", "", 0},
      {"[]:80", "", 0},
      {"[a]b]:80", "", 0},
      {"host:65536", "", 0},
      {"host:8o", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(BindTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:9042"), std::vector<std::string>{"[::]:9042"});
  // The space makes SplitHostAndPort reject the text, so no lookup is tried.
  EXPECT_TRUE(GetOrResolveBindStr("localhost 9042").empty());

  // "localhost" resolves (from the hosts file) to loopback addresses only; each comes out
  // normalised, in the resolver's order, without repeats.
  auto got = GetOrResolveBindStr("localhost:9042");
  ASSERT_FALSE(got.empty());
  EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.1:9042"), got.end());
  for (const auto& b : got) EXPECT_TRUE(b == "127.0.0.1:9042" || b == "[::1]:9042") << b;
  auto sorted = got;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, std::unique returns end only when no two entries are equal.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

// Replays testdata/bind.txt: every text gives a value, never a crash.
TEST(BindTest, Corpus) {
  const char* src = std::getenv("QN_SOURCE_DIR");
  // QN_SOURCE_DIR points at the source tree; without it, the path is taken from the working
  // directory's parent.
  std::ifstream f(std::string(src ? src : "..") + "/xnet/testdata/bind.txt");
  std::string line;
  size_t n = 0;
  while (std::getline(f, line)) {
    n++;
    (void)GetIPStr(line);
    std::string b = GetBindStr(line);
    // A normalised text normalises to itself.
    if (!b.empty()) {
      EXPECT_EQ(GetBindStr(b), b) << line;
    }
    (void)SplitHostAndPort(line);
  }
  // An unopened file reads zero lines, so this check keeps a missing corpus from passing
  // unnoticed.
  EXPECT_GT(n, 20u);
}

}  // namespace
}  // namespace qn::xnet
