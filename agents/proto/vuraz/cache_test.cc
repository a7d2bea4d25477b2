// Concurrent PREPAREs and EXECUTEs share the prepared-statement cache (run under
// ThreadSanitizer too): each task decodes its own connection, look-ups hand out entries that
// stay valid while other tasks replace or evict them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/cqltest/cqltest.h"

namespace qn::agents::proto::vuraz {
namespace {

using cqltest::Body;
using cqltest::frameBytes;

TEST(Cache, ConcurrentPreparesAndExecutes) {
  setSamplingEnabled(true);
  preparedStatements().clear();
  constexpr int kTasks = 4, kRounds = 3000;
  std::vector<std::thread> tasks;
  std::atomic<int> events{0};
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([t, &events] {
      CassaConnectionState conn(16);
      cqltest::Dispatcher d(conn);
      Time ts(std::chrono::seconds(1));
      for (int i = 0; i < kRounds; ++i) {
        // A few shared ids that every task prepares again and again, and one-off ones.
        std::string id = (i % 3 == 0) ? "shared-" + std::to_string(i % 7)
                                      : "own-" + std::to_string(t) + "-" + std::to_string(i);
        std::string text = "SELECT c FROM t" + std::to_string(i % 5) + " WHERE k = ?";
        d.Feed(true, ts, frameBytes(4, false, 0, 1, opcodeType::kPrepare, Body().longString(text)));
        Body prep;
        prep.int_(4)
            .shortBytes(id)
            .int_(1)
            .int_(1)
            .int_(0)
            .string("ks")
            .string("t")
            .string("k")
            .short_(kTypeInt)
            .int_(4)
            .int_(0);
        d.Feed(false, ts, frameBytes(4, true, 0, 1, opcodeType::kResult, prep));
        std::string other = "shared-" + std::to_string((i + t) % 7);
        Body exec;
        exec.shortBytes(other).short_(1).byte(1).short_(1).int_(4).int_(i);
        d.Feed(true, ts, frameBytes(4, false, 0, 2, opcodeType::kExecute, exec));
        d.Feed(false, ts, frameBytes(4, true, 0, 2, opcodeType::kResult, Body().int_(1)));
        while (auto e = conn.Events.TryRecv()) {
          if ((*e)->Action() == "execute" && (*e)->Verb() == "select") {
            EXPECT_TRUE((*e)->Text().starts_with("SELECT c FROM t")) << (*e)->Text();
          }
          events.fetch_add(1);
        }
        if (i % 500 == 0) (void)preparedStatements().size();
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(events.load(), kTasks * kRounds * 2);
  EXPECT_LE(preparedStatements().size(), preparedCache::kMaxEntries);
  preparedStatements().clear();
  setSamplingEnabled(false);
}

// Eviction, straight on the cache: least recently stored or looked-up entries go first, never
// the one being stored, and only down to the low-water mark.
class Eviction : public ::testing::Test {
 protected:
  void SetUp() override { preparedStatements().clear(); }
  void TearDown() override { preparedStatements().clear(); }
  static std::string id(int i) { return "id-" + std::to_string(i); }
  static void store(const std::string& id) {
    auto st = std::make_shared<prepStmt>();
    st->queryID = 1;
    st->verb = "select";
    preparedStatements().store(id, std::move(st));
  }
  static void storeRange(int from, int to) {
    for (int i = from; i < to; ++i) store(id(i));
  }
  static void lookupRange(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_NE(preparedStatements().lookup(id(i)), nullptr) << i;
  }
  // Which of [from, to) are cached: all, none, or mixed.
  static std::string cached(int from, int to) {
    int n = 0;
    for (int i = from; i < to; ++i) n += preparedStatements().lookup(id(i)) != nullptr;
    return n == to - from ? "all" : n == 0 ? "none" : "mixed";
  }
};

TEST_F(Eviction, LeastRecentlyUsedFirstDownToTheLowWaterMark) {
  constexpr int kMax = static_cast<int>(preparedCache::kMaxEntries);
  constexpr int kLow = static_cast<int>(preparedCache::kLowEntries);
  constexpr int kOver = kMax + 1 - kLow;  // evicted by the store that passes the bound
  storeRange(0, kMax);
  lookupRange(0, kMax / 2);  // the first half is now used more recently than the second
  store("new");
  EXPECT_EQ(preparedStatements().size(), static_cast<std::size_t>(kLow));
  EXPECT_NE(preparedStatements().lookup("new"), nullptr);
  // The oldest kOver of the second half went. (These checks look entries up as well: the
  // order of use is now "new", the rest of the second half, the first half.)
  EXPECT_EQ(cached(kMax / 2, kMax / 2 + kOver), "none");
  EXPECT_EQ(cached(kMax / 2 + kOver, kMax), "all");
  EXPECT_EQ(cached(0, kMax / 2), "all");
  // Filling up again evicts "new", the rest of the second half and the oldest of the first,
  // and again only down to the mark (not every entry unused since the last eviction).
  storeRange(kMax, kMax + kOver);
  EXPECT_EQ(preparedStatements().size(), static_cast<std::size_t>(kLow));
  const int fromFirst = kOver - 1 - (kMax - (kMax / 2 + kOver));
  ASSERT_GT(fromFirst, 0);
  EXPECT_EQ(preparedStatements().lookup("new"), nullptr);
  EXPECT_EQ(cached(kMax / 2 + kOver, kMax), "none");
  EXPECT_EQ(cached(0, fromFirst), "none");
  EXPECT_EQ(cached(fromFirst, kMax / 2), "all");
  EXPECT_EQ(cached(kMax, kMax + kOver), "all");
}

TEST_F(Eviction, EntryBeingStoredIsKept) {
  // The store that passes the entry bound brings an entry that by itself holds more than the
  // byte low-water mark (below the byte bound): evicting every other entry still leaves the
  // cache above the mark, so least-recently-used order alone would evict the new entry next.
  constexpr int kMax = static_cast<int>(preparedCache::kMaxEntries);
  storeRange(0, kMax);
  auto big = std::make_shared<prepStmt>();
  big->queryID = 2;
  big->verb = "select";
  big->partsLen.resize((preparedCache::kLowHeldBytes + (1u << 20)) / sizeof(std::int64_t));
  preparedStatements().store("new", std::move(big));
  EXPECT_NE(preparedStatements().lookup("new"), nullptr);
  EXPECT_EQ(preparedStatements().size(), 1u);
  EXPECT_GT(preparedStatements().heldBytes(), preparedCache::kLowHeldBytes);
  EXPECT_LE(preparedStatements().heldBytes(), preparedCache::kMaxHeldBytes);
}

}  // namespace
}  // namespace qn::agents::proto::vuraz
