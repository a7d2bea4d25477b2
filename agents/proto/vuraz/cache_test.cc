// Concurrent PREPAREs and EXECUTEs share the prepared-statement cache (run under
// ThreadSanitizer too): each task decodes its own connection, look-ups hand out entries that
// stay valid while other tasks replace or evict them.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qn::agents::proto::vuraz
