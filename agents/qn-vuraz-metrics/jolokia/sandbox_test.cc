// The client against the sandbox node's real Jolokia bridge.
#include <gtest/gtest.h>

#include <mutex>

#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "log/log.h"
#include "tests/sandboxnode/sandboxnode.h"

namespace qn::agents::qn_vuraz_metrics::jolokia {
namespace {

constexpr char kPassword[] = "Sandbox-Pa55";

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

class SandboxTest : public tests::sandboxnode::NodeSuite {
 protected:
  static void SetUpTestSuite() { StartSuiteNode({.user = "monitor", .password = kPassword}); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(NodeSuite::SetUp());
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    log::SetLevel(log::kDebug);
  }
  void TearDown() override {
    log::Writer().SetSink(saved_);
    log::SetLevel(log::kInfo);
    EXPECT_EQ(sink_->text.find(kPassword), std::string::npos) << sink_->text;
  }
  std::string Masked() const {
    return fmt::format("http://monitor:....@127.0.0.1:{}", node().port());
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> saved_;
};

TEST_F(SandboxTest, SingleReads) {
  auto h = NewCassaDB(node().URL());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->String(), Masked());
  log::Println("connected to Jolokia", (*h)->String());

  auto v = (*h)->Request("version", "");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->request["type"], "version");
  EXPECT_TRUE(v->value["agent"].is_string());
  EXPECT_TRUE(v->value["protocol"].is_string());

  auto c = (*h)->Request("read", "org.apache.cassandra.db:type=StorageService/ClusterName");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->value, text::Json({{"value", "Sandbox Cluster"}}));

  // The size poller's pattern reads: one object per table (or keyspace), one attribute each.
  auto t = (*h)->Request(
      "read",
      "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,scope=*,type=ColumnFamily");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_GE(t->value.size(), 10u);
  for (const auto& [name, attrs] : t->value.items()) {
    EXPECT_NE(name.find("keyspace="), std::string::npos) << name;
    ASSERT_EQ(attrs.size(), 1u) << name;
    EXPECT_TRUE(attrs["Count"].is_number()) << name;
    EXPECT_GE(attrs["Count"].get<double>(), 1) << name;
  }
  auto k = (*h)->Request(
      "read", "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,type=Keyspace");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_GE(k->value.size(), 3u);
  for (const auto& [name, attrs] : k->value.items())
    EXPECT_TRUE(attrs["Value"].is_number()) << name;

  // An object that does not exist: the bridge's 404 inside a 200 reply.
  auto missing = (*h)->Request("read", "org.apache.cassandra.db:type=NoSuchThing/X");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "inner HTTP 404");
}

TEST_F(SandboxTest, WrongPasswordFailsWithTheMaskedURL) {
  const std::string wrong = "Wrong-Secret-77";
  auto h = NewCassaDB(fmt::format("http://monitor:{}@127.0.0.1:{}", wrong, node().port()));
  ASSERT_TRUE(h);
  std::vector<singleRequest> rows(1);
  rows[0].mbean = "org.apache.cassandra.net:type=FailureDetector";
  rows[0].attr = "UpEndpointCount";
  auto st = (*h)->BulkReadRequest(rows);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Post \"" + Masked() + "/jolokia/\": HTTP 401");
  log::Warnln("could not fetch metrics:", st.error());
  auto v = (*h)->Request("version", "");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "HTTP 401");
  log::Warnln("connection test failed:", v.error(), (*h)->String());
  EXPECT_EQ(sink_->text.find(wrong), std::string::npos) << sink_->text;

  // No login at all is refused the same way.
  auto anon = NewCassaDB(fmt::format("http://127.0.0.1:{}", node().port()));
  ASSERT_TRUE(anon);
  auto a = (*anon)->Request("version", "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "HTTP 401");
}

// A bridge slower than the time-out: the call gives up with the masked URL, and the handle
// works again once the bridge is quick.
TEST_F(SandboxTest, SlowBridgeTimesOut) {
  auto h = NewCassaDB(node().URL(), {.timeout = std::chrono::milliseconds(800)});
  ASSERT_TRUE(h);
  ASSERT_TRUE(node().Control("SlowMillis", "2000"));
  std::vector<singleRequest> rows(1);
  rows[0].mbean = "org.apache.cassandra.net:type=FailureDetector";
  rows[0].attr = "UpEndpointCount";
  auto st = (*h)->BulkReadRequest(rows);
  ASSERT_TRUE(node().Control("SlowMillis", "0"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("Post \"" + Masked() + "/jolokia/\": "))
      << st.error().message();
  log::Warnln("could not fetch metrics:", st.error());
  ASSERT_TRUE((*h)->BulkReadRequest(rows)) << "after the slow reply";
  EXPECT_EQ(rows[0].value.Value, 3);
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::jolokia
