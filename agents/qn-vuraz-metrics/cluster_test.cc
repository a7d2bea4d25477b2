// The start-up reads of the bridge: the cluster registration's decision table, against the
// fake API over the real transport, and what the two reads give back after a large reply.
#include <gtest/gtest.h>

#include <mutex>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"
#include "base/testing/heaptrim/heaptrim.h"
#include "base/testing/testing.h"
#include "log/log.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackServer;
using tests::fakeapi::FakeApi;
using tests::fakeapi::JsonReply;
using tests::fakeapi::Request;

// A node whose ClusterName read gives `reply` (the bridge's whole reply object), read from a
// body of `bytes`.
class clusterNode final : public jolokia::cassaDB {
 public:
  explicit clusterNode(text::Json reply, size_t bytes = 0)
      : reply_(std::move(reply)), bytes_(bytes) {}
  Status BulkReadRequest(std::span<jolokia::singleRequest>, std::string_view) override {
    return Err("not used");
  }
  void Close() override {}
  Result<jolokia::requestReply> Request(std::string_view op, std::string_view arg) override {
    if (op != "read" || arg != "org.apache.cassandra.db:type=StorageService/ClusterName")
      return Err("unexpected request");
    if (reply_.is_null()) return Err("connection refused");
    return jolokia::requestReply{text::Json::object(), reply_, bytes_};
  }
  std::string String() const override { return "http://127.0.0.1:8778"; }

 private:
  text::Json reply_;
  size_t bytes_;
};

struct lines final : log::Sink {
  void Write(std::string_view l) override {
    std::lock_guard<std::mutex> g(mu);
    all += l;
  }
  std::mutex mu;
  std::string all;
};

// The API client of the process, on the fake API, for the length of a test.
class RegisterCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    ASSERT_TRUE(tests::fakeapi::TrustForTransport(*api_));
    api_client::SetApiURI(api_->BaseURL());
    client_ = api_client::NewClient("tok");
    metricagent::detail::SetApiClient(client_.get());
    dbagent::Options().host_id = 42;
  }
  void TearDown() override { metricagent::detail::SetApiClient(nullptr); }

  std::unique_ptr<FakeApi> api_;
  std::unique_ptr<api_client::Client> client_;
};

TEST_F(RegisterCluster, DecisionTable) {
  FakeApi* api = api_.get();

  struct Case {
    std::string name, enable;
    text::Json reply;  // null: the read fails
    int api_status;    // the API's answer to the cluster PUT
    std::string api_body;
    std::string put;  // the name sent ("<none>": no PUT)
    std::string line;
  };
  const Case cases[] = {
      {"true registers",
       "true",
       {{"value", "Prod"}},
       200,
       R"({"cluster":5})",
       "Prod",
       "running cluster \"Prod\" with id 5"},
      {"names are trimmed",
       "auto",
       {{"value", "  Prod \t"}},
       200,
       R"({"cluster":6})",
       "Prod",
       "running cluster \"Prod\" with id 6"},
      {"true keeps the test cluster",
       "true",
       {{"value", "Test Cluster"}},
       200,
       R"({"cluster":0})",
       "Test Cluster",
       "running standalone, cluster is \"Test Cluster\""},
      {"auto leaves the test cluster standalone",
       "auto",
       {{"value", "Test Cluster"}},
       200,
       "{}",
       "",
       "running standalone because cluster_name=\"Test Cluster\""},
      {"false is standalone",
       "false",
       {{"value", "Prod"}},
       200,
       "{}",
       "",
       "node belonging to cluster \"Prod\" running standalone"},
      {"false without a name", "false", text::Json(), 200, "{}", "", ""},
      {"a name that is no text",
       "true",
       {{"value", 5}},
       200,
       "{}",
       "<none>",
       "cannot determine cluster name, not a string: "},
      {"no value",
       "auto",
       {{"status", 404}},
       200,
       "{}",
       "<none>",
       "cannot determine cluster name: attribute not found"},
      {"read fails", "true", text::Json(), 200, "{}", "<none>",
       "cannot determine cluster name: connection refused"},
      {"SetCluster fails",
       "true",
       {{"value", "Prod"}},
       500,
       "{}",
       "Prod",
       "SetCluster(\"Prod\") failed: "},
  };
  auto saved = log::Writer().GetSink();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->Clear();
    api->SetHandler([&c](const Request& r) {
      if (r.method == "PUT" && r.path == "/v2/hosts/42/cluster")
        return JsonReply(c.api_status, c.api_body);
      return JsonReply(404, "{}");
    });
    auto sink = std::make_shared<lines>();
    log::Writer().SetSink(sink);
    clusterNode node(c.reply);
    registerCluster(node, c.enable);
    log::Writer().SetSink(saved);
    std::vector<std::string> put;
    for (const auto& r : api->Requests())
      if (r.method == "PUT" && r.path == "/v2/hosts/42/cluster" && r.json)
        put.push_back((*r.json)["name"].get<std::string>());
    if (c.put == "<none>") {
      EXPECT_TRUE(put.empty());
    } else {
      ASSERT_EQ(put.size(), 1u);
      EXPECT_EQ(put[0], c.put);
    }
    EXPECT_NE(sink->all.find(c.line), std::string::npos) << sink->all;
  }
}

// The connection test's "version" read and the cluster name's read hand a reply past
// kLargeReplyBytes, and what its parse made, back to the system once they are done with
// it; the usual reply of a few hundred bytes never trims the heap.
TEST_F(RegisterCluster, AStartUpReadOfALargeReplyTrimsTheHeap) {
  api_->SetHandler([](const Request&) { return JsonReply(200, R"({"cluster":0})"); });
  std::string version_reply;
  LoopbackServer::Options o;
  o.handler = [&version_reply](const HttpRequestSeen&) {
    HttpReply r;
    r.body = version_reply;
    return r;
  };
  auto bridge = LoopbackServer::Start(std::move(o));
  ASSERT_TRUE(bridge) << bridge.error().message();
  const std::string version =
      R"({"request":{"type":"version"},"value":{"agent":"2.0.2","protocol":"7.2"},"status":200})";
  const size_t large = jolokia::kLargeReplyBytes + 1;
  struct Case {
    const char* name;
    bool connect;  // the connection test's read, or else the cluster name's
    size_t padding;
    int trims;
  };
  const Case cases[] = {
      {"usual version reply", true, 0, 0},
      {"large version reply", true, large, 1},
      {"usual cluster name reply", false, 0, 0},
      {"large cluster name reply", false, large, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = base::testing::heaptrim::Trims();
    if (c.connect) {
      // Blanks before the reply: the bridge's JSON is the same, only longer.
      version_reply = std::string(c.padding, ' ') + version;
      driver d;
      auto attempt = d.TryConnecting({{"jolokia", (*bridge)->URL()}}, "");
      EXPECT_FALSE(attempt.error) << attempt.error->message();
      EXPECT_TRUE(attempt.handle.has_value());
    } else {
      clusterNode node({{"value", "Prod"}}, c.padding + 20);
      registerCluster(node, "true");
    }
    EXPECT_EQ(base::testing::heaptrim::Trims() - before, c.trims);
  }
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
