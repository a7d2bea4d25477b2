// Number, time and address texts of the value rendering against Go's standard library over
// random values (strconv shortest floats, time's RFC 3339 form, net.IP, math/big). Builds the
// Go program of testdata/gorender with Debian's golang-go (label peer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "agents/proto/vuraz/cql.h"
#include "base/testing/testing.h"

namespace qn::agents::proto::vuraz {
namespace {

// Lowercase hex of each byte; this form is written to the Go program's input and shown in failure
// messages.
std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(RenderAgainstGo, RandomValues) {
  auto go = base::testing::RequireProgram("go", "golang-go");
  ASSERT_TRUE(go) << go.error().message();
  const char* src = std::getenv("QN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const char* bin_dir = std::getenv("QN_BINARY_DIR");
  ASSERT_NE(bin_dir, nullptr);
  base::testing::TempDir dir;
  const std::string bin = dir.File("gorender");
  // GOPROXY=off and GOTOOLCHAIN=local stop the build from fetching modules or toolchains. The
  // build cache is placed under the binary directory.
  auto built = base::testing::RunProgram(
      {"env", "HOME=/tmp", "GOCACHE=" + std::string(bin_dir) + "/qn-gocache", "GOPROXY=off",
       "GOTOOLCHAIN=local", "sh", "-c",
       fmt::format("cd '{}/agents/proto/vuraz/testdata/gorender' && exec '{}' build -o '{}' .", src,
                   *go, bin)});
  ASSERT_TRUE(built) << built.error().message();

  // A fixed seed gives the same cases on every run, so any mismatch can be reproduced.
  std::mt19937_64 rng(20261215);
  auto bytes = [&](std::size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  };
  // Writes the low n bytes of v big-endian: be(0x0102, 2) gives 01 02.
  auto be = [](std::uint64_t v, int n) {
    std::string b(static_cast<std::size_t>(n), '\0');
    for (int i = n - 1; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(v);
    return b;
  };
  struct sample {
    fieldType t;
    std::string b;
  };
  std::vector<sample> cases;
  // Each round adds 12 cases, 36000 in all: raw random bytes plus shaped values for each type.
  for (int i = 0; i < 3000; ++i) {
    cases.push_back({kTypeDouble, bytes(8)});
    // Doubles of ordinary sizes too, where the plain and exponent forms meet.
    double d =
        std::ldexp(static_cast<double>(rng() % 2000000) - 1e6, static_cast<int>(rng() % 80) - 40);
    cases.push_back({kTypeDouble, be(std::bit_cast<std::uint64_t>(d), 8)});
    cases.push_back({kTypeFloat, bytes(4)});
    float f = static_cast<float>(static_cast<double>(rng() % 100000) / std::pow(10.0, rng() % 12));
    cases.push_back({kTypeFloat, be(std::bit_cast<std::uint32_t>(f), 4)});
    cases.push_back({kTypeTimestamp, bytes(8)});
    // Stamps within a few thousand years of 1970, with and without milliseconds.
    std::int64_t ms = static_cast<std::int64_t>(rng() % 200000000000000ULL) - 100000000000000LL;
    // Every third stamp drops its milliseconds (toward zero) to exercise the form without a
    // fraction.
    if (i % 3 == 0) ms -= ms % 1000;
    cases.push_back({kTypeTimestamp, be(static_cast<std::uint64_t>(ms), 8)});
    cases.push_back({kTypeDate, bytes(4)});
    cases.push_back(
        {kTypeDate, be((1u << 31) + static_cast<std::uint32_t>(rng() % 2000000) - 1000000u, 4)});
    cases.push_back({kTypeInet, bytes(4)});
    std::string v6 = bytes(16);
    // Each group is zeroed with even odds to create zero runs for "::". Every tenth address is
    // replaced by an IPv4-mapped one.
    for (int g = 0; g < 8; ++g)
      if (rng() % 2) v6[2 * g] = v6[2 * g + 1] = 0;
    if (i % 10 == 0) v6 = std::string(10, '\0') + "\xff\xff" + bytes(4);
    cases.push_back({kTypeInet, v6});
    cases.push_back({kTypeVarint, bytes(1 + rng() % 64)});
    cases.push_back({kTypeInt, bytes(std::vector<std::size_t>{1, 2, 3, 4, 8}[rng() % 5])});
  }
  {
    std::ofstream in(dir.File("in"));
    // One input line per case: the type as at least two hex digits, a space, then the value in
    // hex.
    for (auto& c : cases) in << fmt::format("{:02x} {}\n", c.t, hex(c.b));
  }
  auto out = base::testing::RunProgram(
      {"sh", "-c", fmt::format("exec '{}' < '{}' > '{}'", bin, dir.File("in"), dir.File("out"))});
  ASSERT_TRUE(out) << out.error().message();
  std::ifstream res(dir.File("out"));
  std::string line;
  std::size_t i = 0, bad = 0;
  // Output line i answers case i. The loop stops at whichever ends first.
  for (; std::getline(res, line) && i < cases.size(); ++i) {
    auto& c = cases[i];
    auto ours = build(c.t, boundValue{c.b, valueType::kBytes});
    // Only the first 20 mismatches are reported, while bad still counts them all.
    if (ours != line && ++bad <= 20)
      ADD_FAILURE() << fmt::format("type {:02x} value {}: ours {} go {}", c.t, hex(c.b), ours,
                                   line);
  }
  // Fewer output lines than cases means the Go program stopped early.
  EXPECT_EQ(i, cases.size());
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace qn::agents::proto::vuraz
