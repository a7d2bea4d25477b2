// Tests only: the launch of the sandbox node (sandbox/testnode) shared by the tests that run
// against it.
//
// - NodeSuite: a gtest suite over one node started for the whole suite; a suite whose node
//   needs options (a login, many tables) starts it from its own SetUpTestSuite.
// - HandleSuite: the same with, for each test, the check-in clock set to the test's fake clock
//   and a fresh handle on the node's bridge.
// - AgentRun: the real binary against a node, with the fake API handing the host the node's
//   bridge as credentials stored in the API.
//
// A node that does not start fails every test of the suite with the node's own message (Java
// or Jolokia missing, for one): tests using these carry the label peer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/qn-vuraz-metrics/agent_process.h"
#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "base/clock/clock.h"
#include "base/testing/testing.h"
#include "sandbox/testnode/testnode.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::tests::sandboxnode {

class NodeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuiteNode({}); }
  static void TearDownTestSuite();
  // Starts the suite's node with opts (from a suite's own SetUpTestSuite).
  static void StartSuiteNode(sandbox::testnode::Options opts);
  // Fails the test when the suite's node did not start; a suite's own SetUp calls it first
  // (ASSERT_NO_FATAL_FAILURE(NodeSuite::SetUp())).
  void SetUp() override;
  static sandbox::testnode::Node& node() { return *node_; }
  static bool started() { return node_ != nullptr; }

 private:
  static inline sandbox::testnode::Node* node_ = nullptr;
  static inline std::string start_error_;
};

class HandleSuite : public NodeSuite {
 protected:
  // The check-in clock goes back to the real one with the test's fake clock.
  ~HandleSuite() override;
  void SetUp() override;
  FakeClock clock_;
  agents::qn_vuraz_metrics::jolokia::cassaDBPtr db_;
};

class AgentRun {
 public:
  struct Setup {
    sandbox::testnode::Options node;
    std::string token = "tok";      // -api-token
    std::string aggr;               // -aggr-uri
    std::vector<std::string> args;  // after the common ones
    // The test's own API routes, asked first (none: the request is not theirs).
    std::function<std::optional<fakeapi::Response>(const fakeapi::Request&)> routes;
  };
  // The node, the fake API and the agent (host 42; log-dir, lock-dir and run-dir in a scratch
  // folder; logging to standard error).
  [[nodiscard]] static Result<std::unique_ptr<AgentRun>> Start(Setup setup);

  sandbox::testnode::Node& node() { return *node_; }
  fakeapi::FakeApi& api() { return *api_; }
  const base::testing::TempDir& dir() const { return dir_; }
  agents::qn_vuraz_metrics::testing::AgentProcess& agent() { return *agent_; }

 private:
  AgentRun() = default;
  // Declared in the order they start; the agent ends first.
  std::unique_ptr<sandbox::testnode::Node> node_;
  std::unique_ptr<fakeapi::FakeApi> api_;
  base::testing::TempDir dir_;
  std::unique_ptr<agents::qn_vuraz_metrics::testing::AgentProcess> agent_;
};

}  // namespace qn::tests::sandboxnode
