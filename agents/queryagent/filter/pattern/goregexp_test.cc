// Go's regexp as the reference: it reads each byte that begins no valid UTF-8 sequence as
// U+FFFD, and the filter must answer as Go does for every pattern both engines accept.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agents/queryagent/filter/pattern/cases_test.h"
#include "agents/queryagent/filter/pattern/pattern.h"

namespace qn::agents::queryagent::filter::pattern {
namespace {

std::string hex(std::string_view s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs a shell command; its standard output, and whether it exited with 0.
std::string run(const std::string& cmd, bool* ok) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = pclose(p) == 0;
  return out;
}

class GoRegexp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_goregexp_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The module-less build needs neither network nor a module cache; the build cache goes
    // into the build tree. A missing go tool fails the test here.
    const char* bin_dir = std::getenv("QN_BINARY_DIR");
    ASSERT_NE(bin_dir, nullptr);
    bool ok;
    std::string out =
        run(std::string("HOME=/tmp GOCACHE='") + bin_dir +
                "/qn-gocache' GOFLAGS= GO111MODULE=off GOPROXY=off go build -o " + dir_ +
                "/goregexp goregexp/main.go 2>&1",
            &ok);
    ASSERT_TRUE(ok) << "building the Go peer failed (is golang-go installed?):\n" << out;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Go's answers ("1", "0", "bad") for each (pattern, text) pair.
  std::vector<std::string> ask(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const std::string in = dir_ + "/in.txt";
    {
      std::ofstream f(in);
      for (const auto& [p, t] : pairs) f << hex(p) << ' ' << hex(t) << '\n';
    }
    bool ok;
    std::string out = run(dir_ + "/goregexp < " + in, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::string> lines;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
  }

  std::string dir_;
};

TEST_F(GoRegexp, CanSampleGivesGosAnswer) {
  std::set<std::string> patterns = {
      "password.*=", "[^a-z]", "^\\W+$", "(?i)É",        "\\PL",
      "..",          "^.$",    "a.*b",   "\\x{FFFD}{2}", "[\\x{80}-\\x{10FFFF}]"};
  std::set<std::string> texts;
  for (const auto& c : kCases) {
    if (*c.white) patterns.insert(c.white);
    if (*c.black) patterns.insert(c.black);
    texts.insert(c.text);
  }
  // Each invalid form on either side of a match and alone.
  for (std::string bad : {"\xff"s, "\xe2\x82"s, "\xc0\xaf"s, "\xed\xa0\x80"s, "\xf4\x90\x80\x80"s,
                          "\xf0\x9f\x98"s, "\x80"s, "\0"s}) {
    texts.insert(bad);
    texts.insert("password" + bad + "=1");
    texts.insert(bad + "password=1");
    texts.insert("password=" + bad);
    texts.insert("a" + bad + "b\n" + bad);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : patterns)
    for (const auto& t : texts) pairs.emplace_back(p, t);
  auto answers = ask(pairs);
  ASSERT_EQ(answers.size(), pairs.size());
  size_t compared = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [p, t] = pairs[i];
    if (answers[i] == "bad") continue;
    auto black = New("", p);
    auto white = New(p, "");
    if (!black.has_value() || !white.has_value()) continue;
    const bool go = answers[i] == "1";
    EXPECT_EQ(black->CanSample(t), !go) << "black list " << p << " / text " << hex(t);
    EXPECT_EQ(white->CanSample(t), go) << "white list " << p << " / text " << hex(t);
    ++compared;
  }
  // Nearly every pattern is accepted by both; a peer that answered nothing would show here.
  EXPECT_GT(compared, pairs.size() * 9 / 10);
}

}  // namespace
}  // namespace qn::agents::queryagent::filter::pattern
