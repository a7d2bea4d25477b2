/*
 * Builds the fixtures for tests against the sandbox node. NodeSuite keeps the suite's node in a
 * static raw pointer: StartSuiteNode fills it or records the start error, each test's SetUp fails
 * with that error while the pointer is null, and TearDownTestSuite deletes it. HandleSuite adds,
 * per test, a fake check-in clock and a bridge handle. AgentRun::Start brings up the node, then
 * the fake API with routes for host 42, then the agent process with flags pointing at both.
 */
#include "tests/sandboxnode/sandboxnode.h"

#include <filesystem>

#include "agents/checkin/checkin.h"

namespace qn::tests::sandboxnode {

void NodeSuite::StartSuiteNode(sandbox::testnode::Options opts) {
  auto n = sandbox::testnode::Node::Start(std::move(opts));
  if (!n) {
    // The pointer stays null, so every test's SetUp fails with this message.
    start_error_ = n.error().message();
    return;
  }
  // Ownership moves to the static pointer until TearDownTestSuite deletes it.
  node_ = std::move(*n).release();
}

void NodeSuite::TearDownTestSuite() {
  delete node_;
  node_ = nullptr;
  start_error_.clear();
}

void NodeSuite::SetUp() { ASSERT_NE(node_, nullptr) << "sandbox node: " << start_error_; }

void HandleSuite::SetUp() {
  ASSERT_NO_FATAL_FAILURE(NodeSuite::SetUp());
  // The fake clock is installed before the handle is opened; the destructor puts back the real
  // one.
  agents::checkin::SetClock(&clock_);
  auto h = agents::qn_vuraz_metrics::jolokia::NewCassaDB(node().URL());
  ASSERT_TRUE(h) << h.error().message();
  db_ = *h;
}

HandleSuite::~HandleSuite() { agents::checkin::SetClock(nullptr); }

Result<std::unique_ptr<AgentRun>> AgentRun::Start(Setup setup) {
  std::unique_ptr<AgentRun> run(new AgentRun());
  // On failure this returns early, and the unique_ptr destroys whatever had already started.
  QN_ASSIGN_OR_RETURN(run->node_, sandbox::testnode::Node::Start(setup.node));
  QN_ASSIGN_OR_RETURN(run->api_, fakeapi::FakeApi::Start());
  const std::string jolokia = run->node_->URL();
  // The handler keeps its own copies of the node URL and the routes, since it runs on the fake's
  // connection threads after Start returns.
  run->api_->SetHandler([jolokia, routes = std::move(setup.routes)](const fakeapi::Request& r) {
    if (routes)
      if (auto resp = routes(r)) return *resp;
    // Host 42 matches the -host-id flag below; the reply names the node's URL as the bridge and
    // leaves db empty.
    if (r.path == "/v2/hosts/42/credentials") {
      auto resp = fakeapi::JsonReply(200, "{\"jolokia\":\"" + jolokia + "\",\"db\":\"\"}");
      resp.headers.push_back({"X-Qn-Meta-Credential-Type", "api"});
      return resp;
    }
    return fakeapi::JsonReply(200, "{}");
  });
  std::filesystem::create_directory(run->dir_.File("log"));
  std::vector<std::string> args = {"-host-id",
                                   "42",
                                   "-api-token",
                                   setup.token,
                                   "-api-uri",
                                   run->api_->BaseURL(),
                                   "-skip-certs",
                                   "-log-type",
                                   "stderr",
                                   "-lock-dir",
                                   run->dir_.File("lock"),
                                   "-log-dir",
                                   run->dir_.File("log"),
                                   "-run-dir",
                                   run->dir_.File("run"),
                                   "-aggr-uri",
                                   setup.aggr};
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  run->agent_ = std::make_unique<agents::qn_vuraz_metrics::testing::AgentProcess>(
      agents::qn_vuraz_metrics::testing::AgentBinary(), args, run->dir_.path());
  return run;
}

}  // namespace qn::tests::sandboxnode
