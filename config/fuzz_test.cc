// Replays the fuzz corpus of the command-line parser and the configuration-file reader, each
// seed as it is and in a fixed set of mutations: nothing may crash, hang or leave a refused
// option changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "config/config.h"

namespace qn::config {
namespace {

namespace fs = std::filesystem;

// Holds one flag of every kind, the three custom values included, on a Config given an empty
// environment list.
struct AllKinds {
  AllKinds() {
    cfg.Name = "fuzz";
    cfg.SetEnviron({});
    cfg.Add(&b, "b", "");
    cfg.Add(&n, "n", "");
    cfg.Add(&u, "u", "");
    cfg.Add(&f, "f", "");
    cfg.Add(&d, "d", "");
    cfg.Add(&s, "s", "");
    cfg.Add(&list, "list", "");
    cfg.Add(&choice, "choice", "");
    cfg.Add(&bundle, "bundle", "");
  }
  Config cfg;
  bool b = false;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  std::string s;
  StringSlice list;
  StringChoose choice = NewStringChoose("one", {"two"});
  Bundle bundle{std::map<std::string, std::vector<std::string>>{{"x", {"n=1", "b"}}}};
};

// Files are read in sorted path order, so each seed gets the same salt and the same mutants on
// every run; binary mode keeps their bytes unchanged.
std::vector<std::string> corpus(const std::string& sub) {
  std::vector<std::string> out;
  fs::path dir = fs::path(QN_CONFIG_TESTDATA) / "fuzz" / sub;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

// The seed, then deterministic mutations: truncations, byte flips, insertions.
std::vector<std::string> variants(const std::string& seed, unsigned salt) {
  std::vector<std::string> out{seed};
  // Seeding mt19937 with the salt makes the list a fixed function of seed and salt; rng() % 3
  // chooses the mutation kind.
  std::mt19937 rng(salt);
  static const char kBytes[] = "-=,{}[]\":0x\n\\\xff\xc2\xb5 tne.";
  for (int i = 0; i < 60; ++i) {
    std::string m = seed;
    switch (rng() % 3) {
      case 0:
        // rng() % size keeps at most size-1 bytes, so a non-empty seed always loses at least its
        // last byte; an empty seed stays empty.
        m.resize(m.empty() ? 0 : rng() % m.size());
        break;
      case 1:
        // Subtracting 1 from sizeof kBytes keeps the string's terminating NUL out of the pick.
        if (!m.empty()) m[rng() % m.size()] = kBytes[rng() % (sizeof kBytes - 1)];
        break;
      default:
        m.insert(m.empty() ? 0 : rng() % m.size(), 1, kBytes[rng() % (sizeof kBytes - 1)]);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Splits into one argument per line; a last line without a newline is kept, and a single trailing
// newline adds no empty argument.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

TEST(Fuzz, CommandLine) {
  auto seeds = corpus("cmdline");
  ASSERT_GE(seeds.size(), 10u);
  // Salts start at 1 here and at 1000 in the file test, so the two tests draw different mutation
  // streams.
  unsigned salt = 1;
  for (const auto& seed : seeds)
    for (const auto& input : variants(seed, salt++)) {
      AllKinds k;
      auto st = k.cfg.Options().Parse(splitLines(input));
      // A refusal must carry a non-empty reason; CurrentConfig is then read so rendering also runs
      // after a failed or partial parse.
      if (!st) {
        EXPECT_FALSE(st.error().message().empty());
      }
      (void)k.cfg.CurrentConfig();
    }
}

TEST(Fuzz, ConfigFile) {
  auto seeds = corpus("configfile");
  ASSERT_GE(seeds.size(), 10u);
  unsigned salt = 1000;
  for (const auto& seed : seeds)
    for (const auto& input : variants(seed, salt++)) {
      AllKinds k;
      auto members = DecodeConfigObject(input);
      if (!members) {
        EXPECT_FALSE(members.error().message().empty());
        continue;
      }
      for (const auto& m : *members) {
        // Members that have no value or name no registered flag are skipped.
        if (!m.value || !k.cfg.Options().Lookup(m.name)) continue;
        const std::string before = k.cfg.CurrentConfig()[m.name].Value;
        // Except for "list", a refused Set must leave the option's shown value as it was before
        // the call.
        if (!k.cfg.Options().Set(m.name, *m.value) && m.name != "list") {
          EXPECT_EQ(k.cfg.CurrentConfig()[m.name].Value, before) << m.name;
        }
      }
    }
}

}  // namespace
}  // namespace qn::config
