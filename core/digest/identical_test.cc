// Every output byte of the digester, pinned: a fixed set of inputs kept in testdata/identical/
// (corpus.txt, a copy of the benchmark corpus, and inputs/, a copy of the fuzz seeds and the
// fuzzer's corpus as they stood), a fixed set of mutations of them and crafted large texts are
// digested and compared with the outputs recorded in testdata/identical/expected. A change of
// any digest, verb, tag, comment text or truncation flag fails here. The inputs are this test's
// own: fuzzing grows or shrinks the fuzz corpus and a new benchmark corpus may be generated,
// and neither changes what is pinned here.
//
// To record the outputs again (only when a change of output is meant):
//   QN_WRITE_EXPECTED=core/digest/testdata/identical/expected <this test>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/digest/corpus.h"
#include "core/digest/digest.h"
#include "core/digest/test_util.h"

namespace qn::core::digest {
namespace {

namespace fs = std::filesystem;

fs::path Source() {
  const char* d = std::getenv("QN_SOURCE_DIR");
  return d ? fs::path(d) : fs::path("../..");
}

fs::path Testdata() { return Source() / "core/digest/testdata/identical"; }

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7F) {
      static const char d[] = "0123456789abcdef";
      out += "\\x";
      out += d[u >> 4];
      out += d[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// One digest as a line: digest, verb, tags, comments, truncated.
std::string Line(std::uint32_t flags, std::int64_t limit, const std::string& query) {
  SetMaxDigestLength(limit);
  // An exact-size copy, so ASan sees any read past the query's end.
  std::vector<char> buf(query.begin(), query.end());
  DigestResult r = Digest(std::span<char>(buf.data(), buf.size()), flags);
  std::string l = Escape(r.digest) + "\t" + Escape(r.verb) + "\t";
  for (const Tag& t : r.tags) l += Escape(t.Name) + "=" + Escape(t.Value) + ",";
  l += "\t" + Escape(r.comments) + "\t" + (r.truncated ? "1" : "0");
  SetMaxDigestLength(-1);
  return l;
}

std::uint64_t Fnv(std::uint64_t h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h ^ 0xff;  // line separator
}

struct Input {
  std::uint32_t flags;
  std::int64_t limit;  // -1: none
  std::string query;
};

std::vector<Input> CorpusInputs() {
  std::vector<Input> out;
  std::istringstream s(ReadFile(Testdata() / "corpus.txt"));
  for (std::string l; std::getline(s, l);) {
    const std::size_t tab = l.find('\t');
    out.push_back({static_cast<std::uint32_t>(std::stoul(l.substr(0, tab), nullptr, 16)), -1,
                   qn::bench::digest::UnescapeCorpusText(std::string_view(l).substr(tab + 1))});
  }
  return out;
}

std::vector<Input> FuzzSeeds() {
  // The seeds and, in the folder below them, the fuzzer's corpus, as copied.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(Testdata() / "inputs")) {
    if (e.is_regular_file()) files.push_back(ReadFile(e.path()));
  }
  std::sort(files.begin(), files.end());
  std::vector<Input> out;
  for (const std::string& f : files) {
    if (f.size() < 6) continue;
    const auto* d = reinterpret_cast<const unsigned char*>(f.data());
    const std::uint32_t flags =
        d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
    const int limit = d[4] | (d[5] << 8);
    out.push_back({flags, limit == 0xFFFF ? -1 : limit, f.substr(6)});
  }
  return out;
}

// Mutations of the seeds and of corpus lines, the same on every run.
std::vector<Input> Mutations(const std::vector<Input>& seeds, int count) {
  std::mt19937 rng(20261215);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char kBytes[] = "()'\"`$;/*-#.,=<>!:[]?_ \t\n\\0123456789abcdefxXeEnN";
  std::vector<Input> out;
  for (int i = 0; i < count; ++i) {
    Input in = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; ++e) {
      std::string& s = in.query;
      const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
      switch (pick(6)) {
        case 0:
          s.insert(at, 1, kBytes[pick(sizeof kBytes - 1)]);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 2:
          if (at < s.size()) s[at] = static_cast<char>(pick(256));
          break;
        case 3: {
          const std::string& o = seeds[pick(seeds.size())].query;
          if (!o.empty()) s.insert(at, o.substr(pick(o.size()), pick(40)));
          break;
        }
        case 4:
          in.flags ^= 1u << pick(19);
          break;
        default:
          in.limit = static_cast<std::int64_t>(pick(300)) - 1;
          break;
      }
    }
    out.push_back(std::move(in));
  }
  return out;
}

std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Large texts of every shape the pass handles specially.
std::vector<Input> Crafted() {
  std::string distinct = "select ";
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    for (int j = 0, k = i; j < 4; ++j, k /= 20) name += static_cast<char>('g' + k % 20);
    distinct += "f(" + name + "),";
  }
  std::string in_list = "select * from t where a in (";
  for (int i = 0; i < 5000; ++i) in_list += std::to_string(i * 7919) + ", ";
  in_list += "1)";
  std::vector<Input> out;
  for (std::uint32_t flags : {0x0u, 0x2u, 0x4u, 0x8u, 0x1008u, 0x40a2u, 0x2000u}) {
    for (std::int64_t limit : {std::int64_t{-1}, std::int64_t{1024}}) {
      out.push_back({flags, limit, distinct});
      out.push_back({flags, limit, in_list});
      out.push_back({flags, limit, "select " + Repeat("(", 5000) + "a" + Repeat(")", 5000)});
      out.push_back({flags, limit, "select " + Repeat("(select ", 300) + "1" + Repeat(")", 300)});
      out.push_back({flags, limit, "insert into t values ('" + Repeat("x'' \\' ", 20000) + "')"});
      out.push_back({flags, limit, Repeat("select 1; ", 3000)});
      out.push_back({flags, limit, "insert into t values " + Repeat("(1, 'a', ?), ", 3000)});
      out.push_back({flags, limit, "select f(a), f(a), f(a) from " + Repeat("(x),", 3000)});
      out.push_back({flags, limit, Repeat("/* app=x,k=v */ select ", 2000)});
      out.push_back({flags, limit, "select " + Repeat("abc123def_", 5000)});
      out.push_back({flags, limit, "select $$" + Repeat("a $ b", 5000) + "$$"});
      out.push_back({flags, limit, "update t set " + Repeat("a = -1.5e3, ", 3000)});
    }
  }
  return out;
}

// Short texts and texts that end in a word: every text of up to three bytes from a small
// alphabet, and a word of each length up to 17 in each case at the very end of a text or
// before one closing byte (a blank, NUL, 0xA0, a byte above 0x7F, a digit, a quote, a '(',
// a '.'), each whole and cut inside its last bytes by the limit.
std::vector<Input> ShortAndEnding() {
  static constexpr std::string_view kAlphabet("aA_ 0'(.,\0\xa0\xc3n", 13);
  std::vector<std::string> texts{""};
  for (std::size_t from = 0, len = 1; len <= 3; ++len) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char c : kAlphabet) texts.push_back(texts[i] + c);
    }
    from = to;
  }
  static constexpr std::string_view kAfter(
      "\0 \xa0\xc3"
      "1'(.",
      8);
  for (std::size_t n = 1; n <= 17; ++n) {
    std::string lower, upper, mixed;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = "nulltrueselectfalse_x"[i % 21];
      lower += c;
      upper += c == '_' ? c : static_cast<char>(c - 'a' + 'A');
      mixed += i % 2 == 0 ? upper.back() : c;
    }
    for (const std::string& word : {lower, upper, mixed}) {
      for (const std::string& before :
           {std::string(), std::string("select "), std::string("a =")}) {
        texts.push_back(before + word);
        for (const char c : kAfter) texts.push_back(before + word + c);
      }
    }
  }
  std::vector<Input> out;
  for (std::uint32_t flags : {0x0u, 0x2u, 0x4u, 0x8u, 0x4020u}) {
    for (const std::string& t : texts) {
      const auto n = static_cast<std::int64_t>(t.size());
      out.push_back({flags, -1, t});
      for (std::int64_t cut : {1, 2, 3}) {
        if (n > cut) out.push_back({flags, n - cut, t});
      }
    }
  }
  return out;
}

std::vector<std::string> Outputs() {
  std::vector<std::string> lines;
  const auto corpus = CorpusInputs();
  const auto seeds = FuzzSeeds();
  EXPECT_GE(corpus.size(), 2000u);
  EXPECT_GE(seeds.size(), 20u);
  for (const auto& in : corpus) lines.push_back(Line(in.flags, in.limit, in.query));
  for (const auto& in : seeds) lines.push_back(Line(in.flags, in.limit, in.query));
  // Mutations and crafted texts: one hash per block keeps the recorded file small.
  std::vector<Input> mixed = seeds;
  mixed.insert(mixed.end(), corpus.begin(), corpus.begin() + 200);
  const auto mutations = Mutations(mixed, 20000);
  for (std::size_t i = 0; i < mutations.size(); i += 500) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t j = i; j < std::min(i + 500, mutations.size()); ++j) {
      h = Fnv(h, Line(mutations[j].flags, mutations[j].limit, mutations[j].query));
    }
    lines.push_back("mutations " + std::to_string(i) + " " + std::to_string(h));
  }
  const auto crafted = Crafted();
  for (std::size_t i = 0; i < crafted.size(); ++i) {
    const std::uint64_t h =
        Fnv(0xcbf29ce484222325ULL, Line(crafted[i].flags, crafted[i].limit, crafted[i].query));
    lines.push_back("crafted " + std::to_string(i) + " " + std::to_string(h));
  }
  const auto ending = ShortAndEnding();
  for (std::size_t i = 0; i < ending.size(); i += 500) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t j = i; j < std::min(i + 500, ending.size()); ++j) {
      h = Fnv(h, Line(ending[j].flags, ending[j].limit, ending[j].query));
    }
    lines.push_back("ending " + std::to_string(i) + " " + std::to_string(h));
  }
  return lines;
}

class Identical : public testing::DigestTest {};

TEST_F(Identical, EveryOutputAsRecorded) {
  const auto got = Outputs();
  if (const char* w = std::getenv("QN_WRITE_EXPECTED")) {
    std::ofstream f(w, std::ios::binary);
    for (const auto& l : got) f << l << '\n';
    GTEST_SKIP() << "recorded " << got.size() << " lines in " << w;
  }
  std::vector<std::string> want;
  std::istringstream s(ReadFile(Testdata() / "expected"));
  for (std::string l; std::getline(s, l);) want.push_back(l);
  ASSERT_EQ(got.size(), want.size());
  int shown = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && shown++ < 20) {
      ADD_FAILURE() << "line " << i + 1 << "\n got: " << got[i] << "\nwant: " << want[i];
    }
  }
  EXPECT_EQ(shown, 0) << "outputs differ from the recorded ones";
}

// Literals that end in or near the last sixteen bytes of the text, where the sixteen-byte
// scans give way to the byte loops: each text sits in a buffer of exactly its size (ASan
// sees a read past its end), and the SSE2 and portable builds both run this.
TEST_F(Identical, LiteralsEndingNearSixteenBytes) {
  const std::string uuid = "abcdefab-0000-4a4a-8b8b-0123456789ab";
  const std::string uuid_digit = "01b2c3d4-0000-4a4a-8b8b-0123456789AB";
  struct Case {
    std::uint32_t flags;
    std::string query, digest;
  };
  std::vector<Case> cases;
  for (const std::size_t k : {14, 15, 16, 17, 31, 32, 33}) {
    const std::string x(k, 'x'), d(k, '7');
    for (const std::string& after : {std::string(), std::string(" a")}) {
      const std::string tail = after.empty() ? "" : " a";
      cases.push_back({0, "select '" + x + "'" + after, "select ?" + tail});
      cases.push_back({0, "select '" + x + "''" + x + "'" + after, "select ?" + tail});
      cases.push_back({0, "select " + d + after, "select ?" + tail});
      cases.push_back({0, "select 1." + d + after, "select ?" + tail});
    }
    cases.push_back({0, "select '" + x, "select ?"});
    cases.push_back({0, "select '" + x + "\\'", "select ?"});
    // Digits and then a hex letter: one hex literal.
    cases.push_back({0, "select " + d + "a", "select ?"});
  }
  // A UUID cut by one byte: its first group as a word or a number, the others numbers.
  for (const auto& [u, cut] : {std::pair{uuid, "abcdefab-?-?-?-?"}, {uuid_digit, "?-?-?-?-?"}}) {
    const std::string where = "select * from t where id = ";
    cases.push_back({kCQL, u, "?"});
    cases.push_back({kCQL, where + u, "select * from t where id=?"});
    cases.push_back({kCQL, where + u + " ", "select * from t where id=?"});
    cases.push_back({kCQL, where + u + "z", "select * from t where id=?z"});
    cases.push_back(
        {kCQL, where + u.substr(0, 35), std::string("select * from t where id=") + cut});
  }
  for (const Case& c : cases) {
    std::vector<char> buf(c.query.begin(), c.query.end());
    const DigestResult r = Digest(std::span<char>(buf.data(), buf.size()), c.flags);
    EXPECT_EQ(r.digest, c.digest) << Escape(c.query);
  }
  // Tag parts: letters lowered, digits and '_' kept, every other run one '_'.
  std::string q = "/* App_Name=E.f__G9%%-x\xc3 */ select 1";
  std::vector<char> buf(q.begin(), q.end());
  const DigestResult r = Digest(std::span<char>(buf.data(), buf.size()), 0);
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app_name", "e_f__g9_x_"}}));
}

}  // namespace
}  // namespace qn::core::digest
