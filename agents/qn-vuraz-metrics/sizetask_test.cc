// The size poller's task as the entry routine starts it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"
#include "base/task/task.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

using namespace std::chrono_literals;

// Records the pattern of each read and answers with one keyspace.
class RecordingDB final : public jolokia::cassaDB {
 public:
  using cassaDB::BulkReadRequest;
  Status BulkReadRequest(std::span<jolokia::singleRequest>, std::string_view) override {
    return Err("not scripted");
  }
  void Close() override {}
  Result<jolokia::requestReply> Request(std::string_view, std::string_view arg) override {
    {
      std::lock_guard l(mu_);
      args_.emplace_back(arg);
    }
    return jolokia::ParseRequestReply(
        R"({"request":{"type":"read"},"status":200,"value":{)"
        R"("org.apache.cassandra.metrics:keyspace=ks,name=TotalDiskSpaceUsed,type=Keyspace":)"
        R"({"Value":5},)"
        R"("org.apache.cassandra.metrics:keyspace=ks,name=TotalDiskSpaceUsed,scope=t,type=ColumnFamily":)"
        R"({"Count":5}}})");
  }
  std::string String() const override { return "http://127.0.0.1:8778"; }
  std::vector<std::string> Args() {
    std::lock_guard l(mu_);
    return args_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> args_;
};

TEST(SizeTask, LevelFromSizeMetrics) {
  struct tc {
    std::string option;
    bool started;
    std::string pattern;
  };
  const std::vector<tc> cases = {
      {"no", false, ""},
      {"keyspace", true,
       "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,type=Keyspace"},
      {"all", true,
       "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,scope=*,"
       "type=ColumnFamily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    FakeClock clock(Time(1700000000s));
    checkin::SetClock(&clock);
    auto ticker = core::polytick::New(1s, 1s, clock);
    ASSERT_TRUE(clock.WaitForTimers(1));  // the alignment sleep
    clock.Advance(1s);
    ASSERT_TRUE(clock.WaitForTimers(1));  // the periodic clock
    ASSERT_TRUE(Options().size_metrics.Set(c.option));
    Chan<core::telemetry::Sample> samples(400);
    auto db = std::make_shared<RecordingDB>();
    Signal ended;
    bool started = startSizeMetrics(*ticker, samples, db, 42, [&](std::function<void()> fn) {
      Go("size", [fn, &ended] {
        fn();
        ended.Close();
      });
    });
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(ticker->IsSubscribed("getSizeMetrics"), c.started);
    if (c.started) {
      // The task's subscription starts when the task first reads it: tick until it has.
      std::optional<core::telemetry::Sample> s;
      for (int i = 0; i < 100 && !s; ++i) {
        clock.Advance(1s);
        ASSERT_TRUE(clock.WaitForTimers(1));
        s = RealClock().RecvFor(samples, 50ms);
      }
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Host, 42u);
      EXPECT_EQ(s->Points.count("host.tables.t.total_length"), c.option == "all" ? 1u : 0u);
      EXPECT_EQ(db->Args().at(0), c.pattern);
      // Stopping the ticker closes the subscription: the task ends and lets go of it.
      ticker->Stop();
      WaitAny({&ended});
      EXPECT_FALSE(ticker->IsSubscribed("getSizeMetrics"));
      EXPECT_EQ(checkin::GetStatus("getSizeMetrics"), "ExitedOK");  // its last state was OK
    }
  }
  ASSERT_TRUE(Options().size_metrics.Set("all"));
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
