/*
 * Tests GetTopFloat through a case table and an ordering check, and tests
 * ObjectNameToMetricComponent under both values of the global digest_metrics option. Each table
 * row is run under SCOPED_TRACE with its name, so a failure shows which case broke.
 */
#include <gtest/gtest.h>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "core/telemetry/telemetry.h"

namespace qn::agents::metricagent {
namespace {

using Sizes = std::map<std::string, double>;

TEST(GetTopFloat, Table) {
  // Used as the rename function in the rename case, so "shop2019" and "shop2020" both become
  // "shop?" and are summed before ranking.
  auto digits = [](const std::string& s) { return core::telemetry::DigestNumbers(s); };
  struct tc {
    std::string name;
    Sizes in;
    int64_t n;
    Sizes want;
    bool rename = false;
  };
  // Map order drives the visits. In "ranked other takes the rest" (n = 2), "a" and "b" fill both
  // slots. Then "other" (2) outranks "b" (1), so "b" goes to the rest and "other" is ranked. The
  // output is a = 5 and other = 2 + 1 = 3.
  const std::vector<tc> cases = {
      {"two largest and the rest",
       {{"a", 5}, {"b", 3}, {"c", 4}, {"d", 6}},
       2,
       {{"d", 6}, {"a", 5}, {"other", 7}}},
      {"ties go by name", {{"y", 1}, {"x", 1}}, 1, {{"x", 1}, {"other", 1}}},
      {"tie at the last slot keeps the lower name",
       {{"b", 2}, {"c", 2}, {"a", 2}},
       2,
       {{"a", 2}, {"b", 2}, {"other", 2}}},
      {"empty name always goes to other", {{"", 10}, {"a", 1}}, 2, {{"a", 1}, {"other", 10}}},
      {"n = 0 keeps only other", {{"a", 5}, {"b", 3}}, 0, {{"other", 8}}},
      {"negative n counts as 0", {{"a", 5}, {"b", 3}}, -4, {{"other", 8}}},
      {"all zero gives nothing", {{"a", 0}, {"b", 0}}, 2, {}},
      {"all zero with n = 0 gives nothing", {{"a", 0}}, 0, {}},
      {"empty map", {}, 3, {}},
      {"values not above 0 are skipped", {{"a", -3}, {"b", 2}, {"c", 0}}, 1, {{"b", 2}}},
      {"room for everything leaves no other", {{"a", 1}, {"b", 2}}, 50, {{"a", 1}, {"b", 2}}},
      {"ranked other takes the rest",
       {{"other", 2}, {"a", 5}, {"b", 1}},
       2,
       {{"a", 5}, {"other", 3}}},
      {"ranked other without rest stays", {{"other", 2}, {"a", 5}}, 2, {{"a", 5}, {"other", 2}}},
      {"unranked other joins the rest",
       {{"other", 1}, {"a", 5}, {"b", 2}},
       1,
       {{"a", 5}, {"other", 3}}},
      {"huge n", {{"a", 1}}, INT64_MAX, {{"a", 1}}},
      {"renaming sums what shares a name",
       {{"shop2019", 5}, {"shop2020", 3}, {"x1", 0}, {"log", 1}},
       1,
       {{"shop?", 8}, {"other", 1}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.rename ? GetTopFloat(c.in, digits, c.n) : GetTopFloat(c.in, nullptr, c.n);
    EXPECT_EQ(got, c.want);
  }
}

// Whatever the visiting order, the same entries are kept.
TEST(GetTopFloat, RankingDoesNotDependOnTheOrderOfNames) {
  Sizes in;
  // Because 37 and 200 share no factor, (i * 37) % 200 gives each of t0..t199 exactly once, in
  // scrambled order. Values run from 1 to 7, and the 28 values of i with i % 7 == 6 get the top
  // value 7, so ten slots plus "other" make 11 entries.
  for (int i = 0; i < 200; ++i) in["t" + std::to_string((i * 37) % 200)] = 1 + (i % 7);
  auto got = GetTopFloat(in, nullptr, 10);
  ASSERT_EQ(got.size(), 11u);
  double total = 0, kept = 0;
  for (const auto& [k, v] : in) total += v;
  for (const auto& [k, v] : got)
    if (k != "other") {
      EXPECT_EQ(v, 7) << k;
      kept += v;
    }
  // Nothing is lost: whatever is not kept by name is summed into "other".
  EXPECT_EQ(got.at("other"), total - kept);
  // The ten lowest names among those of value 7.
  std::vector<std::string> sevens;
  for (const auto& [k, v] : in)
    if (v == 7) sevens.push_back(k);
  // sevens is filled in map order, which is ascending byte order of names, so the ten kept entries
  // must be its first ten because ties go to the lower name.
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(got.count(sevens[i])) << sevens[i];
}

TEST(ObjectNameToMetricComponent, Table) {
  struct tc {
    std::string in;
    bool digest;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"shop2019", true, "shop?"},
      {"shop2019", false, "shop2019"},
      {"peers_v2", true, "peers_v?"},
      {"a1b22c333", true, "a?b?c?"},
      {"2019", true, "?"},
      {"  Orders\t\n", true, "orders"},
      {" line items ", true, "line_items"},
      {"__x--y", true, "x_y"},
      {"", true, "_"},
      {"   ", true, "_"},
      {"---", false, "_"},
      {"Caf\xc3\xa9", true, "caf_"},
  };
  // digest_metrics is process-wide, so it is saved here and restored after the loop to keep other
  // tests unaffected.
  bool saved = dbagent::Options().digest_metrics;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    dbagent::Options().digest_metrics = c.digest;
    EXPECT_EQ(ObjectNameToMetricComponent(c.in), c.want);
    dbagent::Options().digest_metrics = !c.digest;  // the setting given wins over the option
    EXPECT_EQ(ObjectNameToMetricComponent(c.in, c.digest), c.want);
  }
  dbagent::Options().digest_metrics = saved;
}

}  // namespace
}  // namespace qn::agents::metricagent
