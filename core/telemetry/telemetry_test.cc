#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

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
      {"table123_v2", "table?_v?"},
      {"1.22.333", "?.?.?"},
      {"", ""},
      {"abc", "abc"},
      {"7", "?"},
      {"x99", "x?"},
      {"99x", "?x"},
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

// The set against a map of the same inserts and replacements, in a shuffled order, with
// names whose bytes sort differently signed and unsigned.
TEST(PointSet, OrdersAndKeysAsAMap) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string n = "m." + std::to_string(i * 7919 % 1000);
    if (i % 5 == 0) n += "\xff";
    if (i % 7 == 0) n = "\x80" + n;
    names.push_back(n);
  }
  std::mt19937 rng(7);
  std::shuffle(names.begin(), names.end(), rng);
  PointSet set;
  std::map<std::string, Specimen> want;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    double v = static_cast<double>(i);
    if (i % 3 == 0) {
      set.Set(n, v, kGauge);
      want[n] = Specimen{n, v, kGauge};
    } else {
      bool added = set.Insert(n, v, kDerive);
      EXPECT_EQ(added, want.emplace(n, Specimen{n, v, kDerive}).second) << n;
    }
  }
  ASSERT_EQ(set.size(), want.size());
  auto it = want.begin();
  for (const auto& p : set) EXPECT_EQ(p, (it++)->second);
  for (const auto& [n, p] : want) {
    ASSERT_TRUE(set.contains(n));
    EXPECT_EQ(set.at(n), p);
  }
  EXPECT_EQ(set.count("m.nothing"), 0u);
  EXPECT_EQ(set.Find("m.nothing"), nullptr);
  EXPECT_THROW((void)set.at("m.nothing"), std::out_of_range);
}

TEST(PointSet, InsertKeepsTheFirstAndSetReplaces) {
  PointSet s;
  EXPECT_TRUE(s.Insert("b", 1, kGauge));
  EXPECT_FALSE(s.Insert("b", 2, kDerive));
  EXPECT_EQ(s.at("b"), (Specimen{"b", 1, kGauge}));
  s.Set("b", 3, kCount);
  s.Set("a", 4, kGauge);
  EXPECT_EQ(s, (PointSet{{"a", 4, kGauge}, {"b", 3, kCount}}));
  EXPECT_NE(s, (PointSet{{"a", 4, kGauge}}));
}

// Emptied and refilled with the same names, the set keeps the names' storage; copies hold
// the points only and a moved-from set is empty.
TEST(PointSet, RefillKeepsStorageCopyAndMove) {
  PointSet s;
  s.Reserve(4, 40);
  const std::string a(30, 'a'), b(35, 'b'), c(20, 'c');
  auto fill = [&] {
    s.clear();
    s.Insert(c, 3, kGauge);  // out of order on purpose: the later ones move into place
    s.Insert(a, 1, kGauge);
    s.Set(b, 2, kGauge);
  };
  auto storage = [&] {
    std::set<const char*> out;
    for (const auto& p : s) out.insert(p.Name.data());
    return out;
  };
  fill();
  auto before = storage();
  fill();
  EXPECT_EQ(storage(), before);
  EXPECT_EQ(s, (PointSet{{a, 1, kGauge}, {b, 2, kGauge}, {c, 3, kGauge}}));

  PointSet copy = s;
  EXPECT_EQ(copy, s);
  PointSet other{{"x", 9, kCount}};
  other = s;
  EXPECT_EQ(other, s);
  PointSet moved = std::move(copy);
  EXPECT_EQ(moved, s);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the contract
  copy.Set("y", 1, kGauge);
  EXPECT_EQ(copy.size(), 1u);
  // Moved into itself, a set keeps its points.
  PointSet& alias = moved;
  moved = std::move(alias);
  EXPECT_EQ(moved, s);
}

// A recycled sample goes back to its producer's queue with its storage; one without a queue,
// or beyond the queue's room, is freed.
TEST(Sample, RecycleAndReuse) {
  auto spares = std::make_shared<Chan<Sample>>(1);
  Sample s = Reuse(spares);
  EXPECT_EQ(s.ReturnTo, spares);
  s.Host = 3;
  s.Timestamp = 10;
  const std::string name(40, 'n');
  s.Add(name, 1, kGauge);
  const char* storage = s.Points.begin()->Name.data();
  Sample extra = Reuse(spares);
  extra.Add("e", 1, kGauge);
  Recycle(std::move(s));
  Recycle(std::move(extra));  // the queue is full: freed
  EXPECT_EQ(spares->Size(), 1u);

  Sample again = Reuse(spares);
  EXPECT_EQ(spares->Size(), 0u);
  EXPECT_EQ(again.ReturnTo, spares);
  EXPECT_EQ(again.Host, 0u);
  EXPECT_EQ(again.Timestamp, 0u);
  EXPECT_TRUE(again.Points.empty());
  again.Add(name, 2, kGauge);
  EXPECT_EQ(again.Points.begin()->Name.data(), storage);

  Sample plain;
  plain.Add("p", 1, kGauge);
  Recycle(std::move(plain));
  EXPECT_EQ(spares->Size(), 0u);
  // A queue whose producer let go lives on with the samples that will return to it.
  Sample last = Reuse(spares);
  std::weak_ptr<Chan<Sample>> gone = spares;
  spares.reset();
  EXPECT_FALSE(gone.expired());
  Recycle(std::move(last));
  Recycle(std::move(again));
  EXPECT_TRUE(gone.expired()) << "samples in the queue do not keep it alive";
}

TEST(Observation, JsonHasFourKeys) {
  Observation o{18446744073709551615ull, "a.b", 1e6, kGauge, 4000000000u, 3.5};
  EXPECT_EQ(text::Dump(text::Json(o)),
            R"({"host":18446744073709551615,"name":"a.b","value":1000000,"ts":4000000000})");
}

}  // namespace
}  // namespace qn::core::telemetry
