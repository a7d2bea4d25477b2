// The client against a scripted bridge on a loopback port: the exact bytes it sends, and
// every reply a real bridge never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "base/task/task.h"
#include "base/testing/heaptrim/heaptrim.h"
#include "base/testing/testing.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics::jolokia {
namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackServer;

constexpr char kPassword[] = "s3cr3t-pw";

// Replies from a script the test sets; records every request.
class Bridge {
 public:
  Bridge() {
    LoopbackServer::Options o;
    o.handler = [this](const HttpRequestSeen& r) {
      std::function<HttpReply(const HttpRequestSeen&)> h;
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(r);
        h = reply_;
      }
      return h ? h(r) : HttpReply{};
    };
    auto s = LoopbackServer::Start(std::move(o));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
  }
  void Reply(std::function<HttpReply(const HttpRequestSeen&)> f) {
    std::lock_guard<std::mutex> l(mu_);
    reply_ = std::move(f);
  }
  void ReplyBody(std::string body, int status = 200) {
    Reply([body, status](const HttpRequestSeen&) {
      HttpReply r;
      r.status = status;
      r.reason = status == 200 ? "OK" : "Other";
      r.body = body;
      return r;
    });
  }
  std::vector<HttpRequestSeen> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::string Base(bool with_user = true) const {
    return fmt::format("http://{}127.0.0.1:{}", with_user ? fmt::format("jo:{}@", kPassword) : "",
                       server_->port());
  }
  std::string Masked() const { return fmt::format("http://jo:....@127.0.0.1:{}", server_->port()); }
  LoopbackServer& server() { return *server_; }

 private:
  std::mutex mu_;
  std::vector<HttpRequestSeen> seen_;
  std::function<HttpReply(const HttpRequestSeen&)> reply_;
  std::unique_ptr<LoopbackServer> server_;
};

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

std::vector<singleRequest> rows(size_t n) {
  std::vector<singleRequest> r(n);
  for (size_t i = 0; i < n; ++i) {
    r[i].mbean = "org.apache.cassandra.metrics:name=M" + std::to_string(i) + ",type=T";
    r[i].attr = i % 2 ? "Count" : "Value";
    r[i].value.Name = "m" + std::to_string(i);
    r[i].value.Type = 'g';
  }
  return r;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    log::SetLevel(log::kDebug);
  }
  void TearDown() override {
    log::Writer().SetSink(saved_);
    log::SetLevel(log::kInfo);
    // No line logged and no error returned anywhere in the test carries the password.
    EXPECT_EQ(sink_->text.find(kPassword), std::string::npos) << sink_->text;
    for (const auto& e : errors_) EXPECT_EQ(e.find(kPassword), std::string::npos) << e;
  }
  // Keeps every error text for the password scan, and logs it as a caller would.
  std::string Note(const Error& e) {
    errors_.push_back(e.message());
    log::Warnln("could not fetch metrics:", e);
    return e.message();
  }
  cassaDBPtr Handle(Options o = {}) {
    auto h = NewCassaDB(bridge_.Base(), o);
    EXPECT_TRUE(h) << ErrText(h);
    return *h;
  }

  // A handler may wait on it; declared before the bridge so that it outlives the handler
  // threads, which the bridge's server joins when it goes.
  Signal release_;
  Bridge bridge_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> saved_;
  std::vector<std::string> errors_;
};

TEST_F(BridgeTest, RequestsOnTheWire) {
  auto h = Handle();
  EXPECT_EQ(h->String(), bridge_.Masked());
  const std::string auth = "Basic am86czNjcjN0LXB3";  // base64("jo:s3cr3t-pw")

  bridge_.ReplyBody(R"([{"value":1},{"value":2}])");
  auto r = rows(2);
  ASSERT_TRUE(h->BulkReadRequest(r));
  bridge_.ReplyBody(R"({"request":{"type":"version"},"value":{"agent":"1.7.1"},"status":200})");
  ASSERT_TRUE(h->Request("version", ""));
  bridge_.ReplyBody(R"({"request":{"type":"read"},"value":{"o":{"Count":1}},"status":200})");
  ASSERT_TRUE(h->Request("read",
                         "org.apache.cassandra.metrics:keyspace=*,name=TotalDiskSpaceUsed,scope=*,"
                         "type=ColumnFamily"));
  ASSERT_TRUE(h->Request("read", "a b?c#d/x"));

  auto seen = bridge_.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/jolokia/");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), auth);
  EXPECT_EQ(
      seen[0].body,
      R"([{"type":"read","mbean":"org.apache.cassandra.metrics:name=M0,type=T","attribute":"Value"},)"
      R"({"type":"read","mbean":"org.apache.cassandra.metrics:name=M1,type=T","attribute":"Count"}])");
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(seen[0].body.size()));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/jolokia/version");
  EXPECT_EQ(seen[1].Header("Authorization"), auth);
  EXPECT_EQ(seen[1].Header("Content-Type"), "");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].target,
            "/jolokia/read/org.apache.cassandra.metrics:keyspace=%2A,name=TotalDiskSpaceUsed,"
            "scope=%2A,type=ColumnFamily");
  EXPECT_EQ(seen[3].target, "/jolokia/read/a%20b%3Fc%23d/x");
  for (const auto& s : seen) EXPECT_EQ(s.target.find(kPassword), std::string::npos);

  // Without user information no Authorization header is sent.
  auto anon = NewCassaDB(bridge_.Base(false));
  ASSERT_TRUE(anon);
  bridge_.ReplyBody(R"([{"value":1}])");
  auto one = rows(1);
  ASSERT_TRUE((*anon)->BulkReadRequest(one));
  EXPECT_EQ(bridge_.Seen().back().Header("Authorization"), "");
  EXPECT_EQ((*anon)->String(), bridge_.Base(false));
}

TEST_F(BridgeTest, BadBulkReplies) {
  Options o;
  o.timeout = std::chrono::milliseconds(1500);
  o.max_body_bytes = 1 << 20;
  auto h = Handle(o);
  const std::string post = "Post \"" + bridge_.Masked() + "/jolokia/\": ";
  struct Case {
    std::string name;
    std::function<HttpReply(const HttpRequestSeen&)> reply;
    std::string err;  // whole-call error; "" = success; a trailing '*' = prefix match
    std::vector<std::string> row_errs;
  };
  auto body = [](std::string b, int status = 200) {
    return [b, status](const HttpRequestSeen&) {
      HttpReply r;
      r.status = status;
      r.reason = "X";
      r.body = b;
      return r;
    };
  };
  const Case cases[] = {
      {"one object for the whole request",
       body(R"({"error":"java.lang.Exception : bad","status":400})"),
       "bulk reply is not a list of objects: object",
       {}},
      {"short", body(R"([{"value":1},{"value":2}])"), "unexpected EOF", {}},
      {"long", body(R"([{"value":1},{"value":2},{"value":3},{"value":4}])"), "unexpected EOF", {}},
      {"null and text values",
       body(R"([{"value":null},{"value":"x"},{"value":3}])"),
       "",
       {"invalid value type", "invalid value type", ""}},
      {"error elements",
       body(R"([{"error_type":"javax.management.InstanceNotFoundException","status":404},)"
            R"({"value":5},{"status":404}])"),
       "",
       {"missing value attr", "", "missing value attr"}},
      {"all failed",
       body(R"([{"status":404},{"status":404},{"status":404}])"),
       "all requests failed",
       {"missing value attr", "missing value attr", "missing value attr"}},
      {"not JSON",
       body("<html><body>Service Unavailable</body></html>"),
       "invalid JSON in bulk reply: *",
       {}},
      {"empty body", body(""), "EOF", {}},
      {"oversized body", body(std::string(2 << 20, '[')), post + "response body larger than *", {}},
      {"slower than the time-out",
       [&](const HttpRequestSeen&) {
         release_.Wait();
         return HttpReply{};
       },
       post + "*",
       {}},
      {"refused login", body("", 401), post + "HTTP 401", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_.Reply(c.reply);
    auto r = rows(3);
    auto st = h->BulkReadRequest(r);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << ErrText(st);
    } else {
      ASSERT_FALSE(st);
      std::string m = Note(st.error());
      if (c.err.back() == '*') {
        EXPECT_TRUE(m.starts_with(c.err.substr(0, c.err.size() - 1))) << m;
      } else {
        EXPECT_EQ(m, c.err);
      }
    }
    for (size_t i = 0; i < r.size(); ++i) {
      std::string want = i < c.row_errs.size() ? c.row_errs[i] : "";
      EXPECT_EQ(r[i].err ? r[i].err->message() : "", want) << i;
      if (r[i].err) errors_.push_back(r[i].err->message());
    }
  }
  release_.Close();
  // The next call after all of that works.
  bridge_.ReplyBody(R"([{"value":1},{"value":2},{"value":3}])");
  auto r = rows(3);
  ASSERT_TRUE(h->BulkReadRequest(r));
  EXPECT_EQ(r[2].value.Value, 3);
}

TEST_F(BridgeTest, RedirectsAreRefusedAndNotFollowed) {
  auto h = Handle();
  bridge_.Reply([&](const HttpRequestSeen&) {
    HttpReply r;
    r.status = 302;
    r.reason = "Found";
    r.headers.emplace_back("Location", bridge_.Base() + "/elsewhere");
    return r;
  });
  auto r = rows(1);
  auto st = h->BulkReadRequest(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(Note(st.error()),
            "Post \"" + bridge_.Masked() + "/jolokia/\": HTTP redirects attempted");
  auto g = h->Request("version", "");
  ASSERT_FALSE(g);
  EXPECT_EQ(Note(g.error()),
            "Get \"" + bridge_.Masked() + "/jolokia/version\": HTTP redirects attempted");
  EXPECT_EQ(bridge_.Seen().size(), 2u) << "a redirect was followed";
}

TEST_F(BridgeTest, RequestStatusAndEmptyBody) {
  auto h = Handle();
  bridge_.ReplyBody("{}", 404);
  auto g = h->Request("version", "");
  ASSERT_FALSE(g);
  EXPECT_EQ(Note(g.error()), "HTTP 404");
  bridge_.ReplyBody("");
  g = h->Request("version", "");
  ASSERT_FALSE(g);
  EXPECT_EQ(Note(g.error()), "empty body");
  bridge_.ReplyBody(R"({"request":{"type":"read"},"value":404,"status":404})");
  g = h->Request("read", "x:type=Y/Z");
  ASSERT_FALSE(g);
  EXPECT_EQ(Note(g.error()), "inner HTTP 404");
}

TEST_F(BridgeTest, UnreachableBridgeNamesTheMaskedURL) {
  int port = base::testing::FreePort();
  auto h = NewCassaDB(fmt::format("http://jo:{}@127.0.0.1:{}", kPassword, port));
  ASSERT_TRUE(h);
  auto r = rows(2);
  auto st = (*h)->BulkReadRequest(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      Note(st.error())
          .starts_with(fmt::format("Post \"http://jo:....@127.0.0.1:{}/jolokia/\": ", port)))
      << st.error().message();
  auto g = (*h)->Request("version", "");
  ASSERT_FALSE(g);
  EXPECT_TRUE(Note(g.error()).starts_with(
      fmt::format("Get \"http://jo:....@127.0.0.1:{}/jolokia/version\": ", port)))
      << g.error().message();
}

TEST_F(BridgeTest, EmptyListSendsNothing) {
  auto h = Handle();
  std::vector<singleRequest> none;
  auto st = h->BulkReadRequest(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "EOF");
  EXPECT_EQ(bridge_.Seen().size(), 0u);
}

TEST_F(BridgeTest, ClosedHandleCrashes) {
  auto h = Handle();
  h->Close();
  auto r = rows(1);
  auto crash = [](auto f) -> std::string {
    try {
      f();
    } catch (const Crash& e) {
      return e.message();
    }
    return "no crash";
  };
  EXPECT_EQ(crash([&] { (void)h->String(); }), "String(): access to uninitialized intCassaDb");
  EXPECT_EQ(crash([&] { (void)h->Request("version", ""); }),
            "Request(): access to closed/uninitialized intCassaDb");
  EXPECT_EQ(crash([&] { (void)h->BulkReadRequest(r); }),
            "Request(): access to closed/uninitialized intCassaDb");
  EXPECT_EQ(bridge_.Seen().size(), 0u);
}

// One handle shared by several tasks at once (the status and size pollers do): each call
// works on its own rows and copy of the URL.
TEST_F(BridgeTest, SharedHandleServesConcurrentCalls) {
  auto h = Handle();
  bridge_.Reply([](const HttpRequestSeen& r) {
    HttpReply out;
    out.body = r.method == "POST"
                   ? R"([{"value":1},{"value":2},{"value":3}])"
                   : R"({"request":{"type":"version"},"value":{"agent":"x"},"status":200})";
    return out;
  });
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&, i] {
      auto r = rows(3);
      for (int k = 0; k < 20; ++k) {
        if (i % 2) {
          if (h->BulkReadRequest(r) && r[2].value.Value == 3) ++ok;
        } else {
          if (h->Request("version", "")) ++ok;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 80);
}

// The heap is trimmed only after a reply past kLargeReplyBytes: never for the status poller's
// usual bulk reply of tens of kilobytes, read every second, and once for a large one. A
// reply handed over is the caller's to give back; a refused one is given back at once.
TEST_F(BridgeTest, OnlyALargeReplyTrimsTheHeap) {
  auto h = Handle();
  const std::string bulk = R"([{"value":1}])";
  const std::string version =
      R"({"request":{"type":"version"},"value":{"agent":"x"},"status":200})";
  const std::string usual(37 << 10, ' '), large(kLargeReplyBytes + 1, ' ');
  struct Case {
    const char* name;
    bool bulk;  // a bulk read, or else a GET
    std::string body;
    bool ok;
    int trims;
  };
  const Case cases[] = {
      {"usual bulk reply", true, usual + bulk, true, 0},
      {"usual bulk reply again", true, bulk + usual, true, 0},
      {"large bulk reply", true, large + bulk, true, 1},
      {"usual bulk reply after the large one", true, usual + bulk, true, 0},
      {"large refused bulk reply", true, large + "[", false, 1},
      {"usual refused bulk reply", true, usual + "[", false, 0},
      {"large reply handed over", false, large + version, true, 0},
      {"large refused reply", false, large + "{", false, 1},
      {"usual refused reply", false, usual + "{", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_.ReplyBody(c.body);
    const int before = base::testing::heaptrim::Trims();
    bool ok;
    if (c.bulk) {
      auto r = rows(1);
      Status st = h->BulkReadRequest(r);
      ok = st.has_value();
      if (!st) Note(st.error());
    } else {
      auto g = h->Request("version", "");
      ok = g.has_value();
      if (!g) Note(g.error());
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(base::testing::heaptrim::Trims() - before, c.trims);
  }
}

TEST(NewCassaDB, RefusesBadURLs) {
  auto h = NewCassaDB("http://127.0.0.1:8778/");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "invalid Joolokia URL: \"http://127.0.0.1:8778/\"");
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::jolokia
