// Replays the fuzz corpus under testdata/fuzz/ and then mutates it for a fixed number of rounds
// (a fixed seed, so a failure repeats).
#include "core/digest/fuzz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qn::core::digest {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Corpus() {
  std::vector<std::string> out;
  const fs::path dir = fs::path(std::getenv("QN_SOURCE_DIR") ? std::getenv("QN_SOURCE_DIR") : ".") /
                       "core/digest/testdata/fuzz";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Feed(const std::string& s) {
  FuzzDigest(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(DigestFuzz, ReplaysCorpus) {
  const auto corpus = Corpus();
  ASSERT_GE(corpus.size(), 20u);
  for (const auto& s : corpus) Feed(s);
}

TEST(DigestFuzz, MutatedCorpus) {
  const auto corpus = Corpus();
  ASSERT_FALSE(corpus.empty());
  // QN_FUZZ_ROUNDS and QN_FUZZ_SEED widen a local run; ctest uses the defaults.
  const char* rounds_env = std::getenv("QN_FUZZ_ROUNDS");
  const char* seed_env = std::getenv("QN_FUZZ_SEED");
  const long rounds = rounds_env ? std::atol(rounds_env) : 30000;
  std::mt19937 rng(seed_env ? static_cast<std::uint32_t>(std::atol(seed_env)) : 1234);
  static const char kBytes[] = "()'\"`$;/*-#.,=<>!:[]?_ \t\n\\0123456789abcdefxXeEnN";
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (long round = 0; round < rounds; ++round) {
    std::string s = corpus[pick(corpus.size())];
    const int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = 6 + (s.size() > 6 ? pick(s.size() - 5) : 0);
      switch (pick(5)) {
        case 0:  // insert a meaningful byte
          s.insert(std::min(at, s.size()), 1, kBytes[pick(sizeof kBytes - 1)]);
          break;
        case 1:  // delete
          if (at < s.size()) s.erase(at, 1);
          break;
        case 2:  // random byte
          if (at < s.size()) s[at] = static_cast<char>(pick(256));
          break;
        case 3:  // splice a piece of another input
        {
          const std::string& o = corpus[pick(corpus.size())];
          if (o.size() > 6) {
            const std::size_t from = 6 + pick(o.size() - 6);
            s.insert(std::min(at, s.size()), o.substr(from, pick(40)));
          }
          break;
        }
        default:  // flags and limit
          s[pick(6)] = static_cast<char>(pick(256));
          break;
      }
    }
    if (s.size() < 6) continue;
    Feed(s);
  }
}

}  // namespace
}  // namespace qn::core::digest
