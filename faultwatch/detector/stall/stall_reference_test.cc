// A scripted stall checked against stall_reference.py, an independent rendering of the
// forecasting formulas in Python (needs python3: labelled "peer").
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "faultwatch/detector/stall/stall.h"

namespace qn::faultwatch::detector::stall {
namespace {

struct Obs {
  double tput, conc;
};

// Steady throughput about 1000 and concurrency about 20, each with noise, then a stall of
// stall_len observations (throughput about 300, concurrency about 60), then recovery.
std::vector<Obs> scriptedStall(int steady, int stall_len, int recovery) {
  uint64_t s = 12345;
  auto noise = [&s] {
    s = (s * 1103515245 + 12345) % (uint64_t{1} << 31);
    return static_cast<int>((s >> 16) % 41) - 20;
  };
  std::vector<Obs> out;
  for (int i = 1; i <= steady + stall_len + recovery; ++i) {
    const bool stalled = i > steady && i <= steady + stall_len;
    const double t = (stalled ? 300 : 1000) + noise();
    const double c = (stalled ? 60 : 20) + noise() / 10.0;
    out.push_back({t, c});
  }
  return out;
}

struct Line {
  int n;
  uint64_t severity_bits;
  std::string diagnostics;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << l.n << " " << std::bit_cast<double>(l.severity_bits) << " " << l.diagnostics;
}

// Runs the reference over the series and parses its fault lines.
std::vector<Line> reference(const char* config_name, const std::vector<Obs>& series) {
  const char* src = std::getenv("QN_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "QN_SOURCE_DIR is not set";
  if (src == nullptr) return {};
  const std::string script = std::string(src) + "/faultwatch/detector/stall/stall_reference.py";

  std::string input = testing::TempDir() + "stall_reference_XXXXXX";
  int fd = mkstemp(input.data());
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream f(input);
    for (const auto& o : series) f << fmt::format("{:a} {:a}\n", o.tput, o.conc);
  }
  const std::string cmd = fmt::format("python3 '{}' {} < '{}'", script, config_name, input);
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  std::vector<Line> lines;
  if (p != nullptr) {
    std::string out;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << "reference failed (is python3 installed?): " << cmd;
    std::istringstream in(out);
    std::string row;
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      Line l;
      std::string sev;
      fields >> l.n >> sev;
      std::getline(fields >> std::ws, l.diagnostics);
      l.severity_bits = std::bit_cast<uint64_t>(std::strtod(sev.c_str(), nullptr));
      lines.push_back(l);
    }
  }
  unlink(input.c_str());
  return lines;
}

TEST(StallReference, ScriptedStallGivesTheReferenceFaults) {
  struct C {
    const char* name;
    Config config;
    int steady;  // the disk grid's slow level factors need long to cover the series
  } cases[] = {{"default", kDefaultConfig, 300}, {"disk", kDiskConfig, 2500}};
  constexpr int kStallLen = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto series = scriptedStall(c.steady, kStallLen, 40);
    auto d = New(c.config);
    std::vector<Line> got;
    for (size_t i = 0; i < series.size(); ++i) {
      auto f = d->Update(series[i].tput, series[i].conc);
      if (!f) continue;
      EXPECT_EQ(f->Detector, "stall");
      EXPECT_EQ(f->Duration, 0);
      got.push_back(
          {static_cast<int>(i + 1), std::bit_cast<uint64_t>(f->Severity), f->Diagnostics});
    }
    const auto want = reference(c.name, series);
    EXPECT_EQ(got, want);
    // The faults sit at the start of the stall, the first one the most severe, and fade as
    // the models take in the new level.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().n, c.steady + 1);
    EXPECT_GT(std::bit_cast<double>(got.front().severity_bits), 30);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(got[i].n, c.steady + kStallLen);
      if (i > 0) {
        EXPECT_LT(std::bit_cast<double>(got[i].severity_bits),
                  std::bit_cast<double>(got[i - 1].severity_bits));
      }
    }
  }
}

}  // namespace
}  // namespace qn::faultwatch::detector::stall
