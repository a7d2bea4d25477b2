// The real binary against a sandbox node that stalls after five minutes of normal work (the
// detector's models need minutes of a normal node to learn it): a fault file appears in
// log-dir, the fault's event reaches the fake API and the fault count reaches the
// aggregator. About seven minutes: labelled "long" (and "peer": Java, the real bridge).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing/testing.h"
#include "core/aggregator/testpeer.h"
#include "tests/fakeapi/fakeapi.h"
#include "tests/sandboxnode/sandboxnode.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

namespace testpeer = core::aggregator::testpeer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(LongRun, StallAfterFiveMinutesIsReported) {
  testpeer::UdpPeer aggr;
  auto run = tests::sandboxnode::AgentRun::Start({.token = "tok-long", .aggr = aggr.Address()});
  ASSERT_TRUE(run) << run.error().message();
  auto& api = (*run)->api();
  auto& agent = (*run)->agent();
  const auto& dir = (*run)->dir();

  // The listener is read all along, so no datagram is lost to a full socket buffer.
  std::atomic<bool> stop{false};
  std::atomic<int> seconds{0};
  std::atomic<double> faults{0};
  std::thread reader([&] {
    uint32_t last = 0;
    while (!stop) {
      auto d = aggr.Recv(1s);
      if (!d) continue;
      auto msgs = testpeer::Decode(*d);
      if (!msgs) continue;
      for (const auto& m : *msgs) {
        if (m.ts != last) {
          last = m.ts;
          ++seconds;
        }
        for (const auto& p : m.points)
          if (p.name == "vuraz.status.quarnell_faults") faults = faults + p.value;
      }
    }
  });
  auto finish = [&] {
    stop = true;
    reader.join();
  };

  // Five minutes of samples from a normal node, then 30 s of a stalled one.
  const auto started = Steady::now();
  while (seconds < 300 && Steady::now() - started < 360s) std::this_thread::sleep_for(200ms);
  if (seconds < 300) {
    finish();
    FAIL() << "only " << seconds << " seconds of samples\n" << agent.Stderr();
  }
  auto st = (*run)->node().Control("Stall", "true");
  ASSERT_TRUE(st) << st.error().message();
  std::this_thread::sleep_for(30s);
  st = (*run)->node().Control("Stall", "false");
  ASSERT_TRUE(st) << st.error().message();

  auto fault_file = [&] {
    for (const auto& e : fs::directory_iterator(dir.File("log"))) {
      const std::string n = e.path().filename();
      if (n.starts_with("qn-vuraz-metrics-") && n.ends_with(".fault")) return true;
    }
    return false;
  };
  auto event_sent = [&] {
    for (const auto& r : api.Requests())
      if (r.path == "/v2/events" && r.body.find("Cassandra Server Stall") != std::string::npos)
        return true;
    return false;
  };
  for (auto end = Steady::now() + 60s;
       !(fault_file() && event_sent() && faults > 0) && Steady::now() < end;)
    std::this_thread::sleep_for(200ms);
  finish();
  EXPECT_TRUE(fault_file()) << agent.Stderr();
  EXPECT_TRUE(event_sent());
  EXPECT_GT(faults.load(), 0);
  EXPECT_THAT(agent.Stderr(), ::testing::HasSubstr("fault in progress"));

  agent.Signal(SIGTERM);
  auto code = agent.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
