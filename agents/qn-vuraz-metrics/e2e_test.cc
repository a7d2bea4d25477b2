// The real binary end to end: the sandbox node's real Jolokia bridge, the fake API and a
// loopback aggregator listener decoding the binary wire format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/testing/testing.h"
#include "core/aggregator/testpeer.h"
#include "tests/fakeapi/fakeapi.h"
#include "tests/sandboxnode/sandboxnode.h"
#include "tests/sniffer/sniffer.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

using tests::fakeapi::JsonReply;
using tests::fakeapi::Request;
namespace testpeer = core::aggregator::testpeer;
using namespace std::chrono_literals;

TEST(EndToEnd, SamplesFlowEverySecondAndSigtermStopsInOrder) {
  testpeer::UdpPeer aggr;
  auto run = tests::sandboxnode::AgentRun::Start({
      .node = {.user = "mon", .password = "s3cr3t-pw"},
      .token = "tok-e2e-123",
      .aggr = aggr.Address(),
      .args = {"-enable-cluster", "true", "-dyn-sample-text"},
      .routes = [](const Request& r) -> std::optional<tests::fakeapi::Response> {
        if (r.path == "/v2/hosts/42/agents/qn-vuraz-metrics/config")
          return JsonReply(200, "{\"event-resend-period\":\"2h\"}");
        if (r.path == "/v2/hosts/42/cluster") return JsonReply(200, "{\"cluster\":7}");
        return std::nullopt;
      },
  });
  ASSERT_TRUE(run) << run.error().message();
  auto& api = (*run)->api();
  auto& agent = (*run)->agent();
  const auto& dir = (*run)->dir();

  // Samples with the tables' names, one per second (a sample may travel in several messages).
  std::map<uint32_t, std::set<std::string>> by_second;
  std::set<std::string> sizes;  // the size poller's points (column level by default)
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (by_second.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    auto d = aggr.Recv(20s);
    if (!d) break;
    auto msgs = testpeer::Decode(*d);
    ASSERT_TRUE(msgs) << msgs.error().message();
    for (auto& m : *msgs) {
      EXPECT_EQ(m.host, 42u);
      for (const auto& p : m.points) {
        if (p.name.rfind("vuraz.status.", 0) == 0) by_second[m.ts].insert(p.name);
        if (p.name.rfind("host.", 0) == 0) sizes.insert(p.name);
      }
    }
  }
  ASSERT_GE(by_second.size(), 5u) << agent.Stderr();
  std::vector<uint32_t> seconds;
  for (const auto& [ts, _] : by_second) seconds.push_back(ts);
  for (size_t i = 1; i < seconds.size(); ++i)
    EXPECT_EQ(seconds[i], seconds[i - 1] + 1) << "a second was skipped";
  // Every full second carries the derived totals and table metrics.
  const auto& names = by_second[seconds[seconds.size() - 2]];
  EXPECT_TRUE(names.count("vuraz.status.cql.statements.executed.tput"))
      << ::testing::PrintToString(names);
  EXPECT_GT(names.size(), 20u);
  EXPECT_TRUE(sizes.count("host.dbs.shop?.total_length")) << ::testing::PrintToString(sizes);
  EXPECT_TRUE(sizes.count("host.tables.peers_v?.total_length"));

  // Every thread runs on one processor under the batch policy (field 41 of its stat line).
  {
    std::set<std::string> masks, policies;
    const std::filesystem::path tasks = "/proc/" + std::to_string(agent.pid()) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(tasks)) {
      std::string status = testing::ReadAll((e.path() / "status").string());
      auto at = status.find("Cpus_allowed_list:");
      if (at != std::string::npos) masks.insert(status.substr(at, status.find('\n', at) - at));
      std::string stat = testing::ReadAll((e.path() / "stat").string());
      auto name_end = stat.rfind(')');
      if (name_end == std::string::npos) continue;         // a thread that has just ended
      std::istringstream rest(stat.substr(name_end + 1));  // from field 3 on
      std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
      if (fields.size() > 41 - 3) policies.insert(fields[41 - 3]);
    }
    EXPECT_EQ(masks.size(), 1u) << ::testing::PrintToString(masks);
    EXPECT_EQ(policies, std::set<std::string>{"3"});  // SCHED_BATCH
  }

  // What reached the API.
  std::string err = agent.Stderr();
  EXPECT_THAT(err, ::testing::HasSubstr("connected to Jolokia"));
  EXPECT_THAT(err, ::testing::HasSubstr("running cluster \"Sandbox Cluster\" with id 7"));
  EXPECT_EQ(err.find("s3cr3t-pw"), std::string::npos) << "the bridge's password was logged";
  // Features are published a few seconds after they settle.
  auto published = [&] {
    for (const auto& r : api.Requests())
      if (r.path == "/v2/hosts/42/agents/qn-vuraz-metrics/features") return true;
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + 15s;
       !published() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  std::map<std::string, int> seen;
  bool startup_event = false, token_masked = false;
  for (const auto& r : api.Requests()) {
    seen[r.method + " " + r.path]++;
    if (r.path == "/v2/events" && r.body.find("Agent Startup") != std::string::npos)
      startup_event = true;
    if (r.path == "/v2/hosts/42/agents/qn-vuraz-metrics/config/current" && r.json) {
      const auto& j = *r.json;
      auto elems = j.contains("Elems") ? j["Elems"] : j;
      std::string dumped = elems.dump();
      token_masked = dumped.find("tok-e2e-123") == std::string::npos &&
                     dumped.find("\"secret\"") != std::string::npos;
      EXPECT_THAT(dumped, ::testing::HasSubstr("2h0m0s"));  // the API's value is reported
    }
  }
  EXPECT_GE(seen["POST /v2/hosts/42/agents/qn-vuraz-metrics/checkin"], 1);
  EXPECT_GE(seen["POST /v2/hosts/42/agents/qn-vuraz-metrics/features"], 1);
  EXPECT_GE(seen["POST /v2/asserts/asserts"], 1);
  EXPECT_TRUE(startup_event);
  EXPECT_TRUE(token_masked);
  std::string all = api.AllReceived();
  EXPECT_EQ(all.find("tok-e2e-123\""), std::string::npos) << "the token was sent in a body";
  EXPECT_EQ(all.find("s3cr3t-pw"), std::string::npos) << "the bridge's password reached the API";

  // Real-time signal 51 turns full sample texts on, 50 off again.
  agent.Signal(51);
  EXPECT_TRUE(agent.WaitForStderr("Enabling dyn sample text", 10s)) << agent.Stderr();
  agent.Signal(50);
  EXPECT_TRUE(agent.WaitForStderr("Resetting dyn sample text", 10s));

  // A sibling agent's fault file is acknowledged at the next tick and deleted about 6 s after.
  const std::string sibling = "qn-other-agent-0123456789abcdef0123456789abcdef.fault";
  {
    std::ofstream f(dir.File("log/" + sibling));
    f << R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
      << R"("type":"Cassandra Server Stall","group":"","metric":"m","duration":1,)"
      << R"("level":"warn","score":7,"digest":"0","message":"x","meta":""})"
      << "\n";
  }
  EXPECT_TRUE(agent.WaitForStderr("acknowledged fault " + sibling, 5s)) << agent.Stderr();
  const auto acknowledged = std::chrono::steady_clock::now();
  while (std::filesystem::exists(dir.File("log/" + sibling)) &&
         std::chrono::steady_clock::now() - acknowledged < 10s)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(dir.File("log/" + sibling)));
  const auto gone_after = std::chrono::steady_clock::now() - acknowledged;
  EXPECT_GT(gone_after, 4500ms);
  EXPECT_LT(gone_after, 8s);

  // The sniffer's samples reach the API; the sniffer stays connected through the SIGTERM.
  auto argv =
      tests::sniffer::SendArgv(dir.File("run/qn-vuraz-metrics_42/ipc"), "realistic", 20, 60);
  ASSERT_TRUE(argv) << argv.error().message();
  auto sniffer = base::testing::Process::Start(*argv);
  ASSERT_TRUE(sniffer) << sniffer.error().message();
  auto samples_posted = [&] {
    size_t n = 0;
    for (const auto& r : api.Requests())
      if (r.path == "/v2/queries/samples" && r.json && r.json->is_array()) n += r.json->size();
    return n;
  };
  for (auto end = std::chrono::steady_clock::now() + 15s;
       samples_posted() < 20 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(samples_posted(), 20u) << agent.Stderr();

  auto sent = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5500ms);
  EXPECT_EQ(*st, 0);
  EXPECT_THAT(agent.Stderr(),
              ::testing::HasSubstr("qn-vuraz-metrics version 1.7.921 exiting on terminated "
                                   "[event:sent] [extra:clean]"));
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
