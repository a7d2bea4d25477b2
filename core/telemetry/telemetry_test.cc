#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qn::core::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Hello World!", "hello_world_"},
      {"__a", "a"},
      {"a..b", "a_b"},
      {"Disk/Sda1", "disk_sda1"},
      {"a?b", "a?b"},
      {"", ""},
      {"___", ""},
      {"a_b", "a_b"},
      {"a__b", "a_b"},
      {std::string("x\0y\xff\x80Z", 6), "x_y_z"},
      {"ÄÖ", ""},  // non-ASCII bytes are never letters
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(DigestNumbers, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"table123_v2", "table?_v?"}, {"1.22.333", "?.?.?"}, {"", ""}, {"abc", "abc"},
      {"7", "?"},                   {"x99", "x?"},         {"99x", "?x"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

TEST(Sample, ObservationsCarryHostTimeAndPoint) {
  Sample s{.Host = 42, .Timestamp = 1700000000};
  s.Add("vuraz.status.a", 1.5, kGauge);
  s.Add("vuraz.status.b", 7, kDerive);
  auto obs = s.GetObservations();
  std::sort(obs.begin(), obs.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0], (Observation{42, "vuraz.status.a", 1.5, kGauge, 1700000000, 0}));
  EXPECT_EQ(obs[1], (Observation{42, "vuraz.status.b", 7, kDerive, 1700000000, 0}));
}

TEST(Observation, JsonHasFourKeys) {
  Observation o{18446744073709551615ull, "a.b", 1e6, kGauge, 4000000000u, 3.5};
  EXPECT_EQ(text::Dump(text::Json(o)),
            R"({"host":18446744073709551615,"name":"a.b","value":1000000,"ts":4000000000})");
}

}  // namespace
}  // namespace qn::core::telemetry
