// The HTTP client against a loopback server in the test process.
#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include <thread>

#include "base/testing/testing.h"
#include "xnet/test_util.h"
#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackServer;

std::unique_ptr<LoopbackServer> serve(LoopbackServer::Handler h, std::string host = "127.0.0.1") {
  auto s = LoopbackServer::Start({.host = host, .handler = std::move(h)});
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTransportTestHooks({});
    ASSERT_TRUE(NetSetup("", false, false));
  }
};

TEST_F(HttpTest, RequestAndReply) {
  HttpRequestSeen seen;
  std::mutex mu;
  auto srv = serve([&](const HttpRequestSeen& r) {
    std::lock_guard<std::mutex> l(mu);
    seen = r;
    return HttpReply{.status = 201,
                     .reason = "Created",
                     .headers = {{"X-Reply", "a"}, {"x-reply", "b"}},
                     .body = "made"};
  });
  auto c = NewHttpClient();
  HttpRequest req{.method = "POST",
                  .url = srv->URL() + "/v2/agents?x=1&y=%20",
                  .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                  .body = R"({"a":1})"};
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_text, "201 Created");
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->Header("X-REPLY"), "a");
  EXPECT_EQ(r->Header("missing"), "");
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v2/agents?x=1&y=%20");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer t");
  // Nothing of curl's own that the caller did not ask for.
  EXPECT_EQ(seen.Header("Accept"), "");
  EXPECT_EQ(seen.Header("Expect"), "");
  EXPECT_EQ(seen.Header("User-Agent"), "");
}

TEST_F(HttpTest, MethodsAndEmptyBodies) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto srv = serve([&](const HttpRequestSeen& r) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(r.method + " " + r.Header("Content-Length") + " " + r.body);
    return HttpReply{.body = "x"};
  });
  auto c = NewHttpClient();
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    auto r = c->Do({.method = m, .url = srv->URL() + "/"});
    ASSERT_TRUE(r) << m << ": " << r.error().message();
    EXPECT_EQ(r->body, std::string(m) == "HEAD" ? "" : "x") << m;
  }
  auto r = c->Do({.method = "DELETE", .url = srv->URL() + "/", .body = "gone"});
  ASSERT_TRUE(r);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET  ", "POST 0 ", "PUT 0 ", "DELETE  ", "HEAD  ",
                                            "DELETE 4 gone"}));
}

TEST_F(HttpTest, BasicAuthFromURLAndMaskedErrors) {
  std::string auth;
  std::mutex mu;
  auto srv = serve([&](const HttpRequestSeen& r) {
    std::lock_guard<std::mutex> l(mu);
    auth = r.Header("Authorization");
    return HttpReply{};
  });
  auto c = NewHttpClient();
  std::string url = srv->URL();
  url.insert(url.find("//") + 2, "jolo:s3cr%40t@");
  ASSERT_TRUE(c->Do({.url = url + "/jolokia/"}));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(auth, "Basic am9sbzpzM2NyQHQ=");  // jolo:s3cr@t
  }
  // A failed request names the URL without its user information.
  int port = srv->port();
  srv->Stop();
  auto r = c->Do({.url = fmt::format("http://jolo:s3cr3t@127.0.0.1:{}/jolokia/", port)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("jolo:"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(fmt::format("Get \"http://127.0.0.1:{}/jolokia/\": dial tcp "
                                                 "127.0.0.1:{}: connect: connection refused",
                                                 port, port)),
            std::string::npos)
      << r.error().message();
}

TEST_F(HttpTest, RedirectsAreReturned) {
  auto srv = serve([](const HttpRequestSeen& r) {
    if (r.target == "/elsewhere") return HttpReply{.body = "followed"};
    return HttpReply{.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}};
  });
  auto r = NewHttpClient()->Do({.url = srv->URL() + "/start"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/elsewhere");
  EXPECT_EQ(srv->Requests(), 1);
}

TEST_F(HttpTest, BodyLimit) {
  auto srv = serve([](const HttpRequestSeen& r) {
    return HttpReply{.body = std::string(r.target == "/big" ? 5000 : 100, 'z')};
  });
  auto c = NewHttpClient({.max_body_bytes = 4096});
  auto small = c->Do({.url = srv->URL() + "/small"});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body.size(), 100u);
  auto big = c->Do({.url = srv->URL() + "/big"});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("response body larger than 4096 bytes"), std::string::npos)
      << big.error().message();
  // The client goes on working.
  EXPECT_TRUE(c->Do({.url = srv->URL() + "/small"}));
}

TEST_F(HttpTest, GzipRepliesAreDecodedWithinTheLimit) {
  std::string plain(20000, 'a');
  const std::string packed = testing::GzipMember(plain);
  std::string accept;
  std::mutex mu;
  auto srv = serve([&](const HttpRequestSeen& r) {
    std::lock_guard<std::mutex> l(mu);
    accept = r.Header("Accept-Encoding");
    return HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = packed};
  });
  auto r = NewHttpClient()->Do({.url = srv->URL() + "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, plain);
  EXPECT_EQ(r->Header("Content-Encoding"), "");
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(accept, "gzip");
  }
  // The limit holds for the decoded size: a small packed body cannot blow up.
  auto limited = NewHttpClient({.max_body_bytes = 10000})->Do({.url = srv->URL() + "/"});
  EXPECT_FALSE(limited);
}

TEST_F(HttpTest, EachClientKeepsItsOwnConnections) {
  auto srv = serve([](const HttpRequestSeen&) { return HttpReply{.body = "ok"}; });
  auto a = NewHttpClient();
  auto b = NewHttpClient();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a->Do({.url = srv->URL() + "/"}));
  EXPECT_EQ(srv->Accepted(), 1);  // kept alive and reused
  ASSERT_TRUE(b->Do({.url = srv->URL() + "/"}));
  EXPECT_EQ(srv->Accepted(), 2);  // never a connection of the other client
  ASSERT_TRUE(a->Do({.url = srv->URL() + "/"}));
  EXPECT_EQ(srv->Accepted(), 2);
}

// One reply object reused request after request (as a poller does): each reply replaces
// the last one whole, whatever their sizes and headers, and the body keeps room past its end
// for a parser's padding. A failed request in between leaves no trace in the next reply.
TEST_F(HttpTest, RepliesIntoAReusedResponse) {
  auto srv = serve([](const HttpRequestSeen& r) {
    if (r.target == "/long")
      return HttpReply{.headers = {{"X-Long", "yes"}}, .body = std::string(100000, 'l')};
    return HttpReply{.status = 404, .reason = "Not Found", .body = "short"};
  });
  auto c = NewHttpClient();
  HttpResponse resp;
  struct Step {
    std::string path;
    bool ok;
    int status;
    std::string body, x_long;
  };
  const Step steps[] = {
      {"/long", true, 200, std::string(100000, 'l'), "yes"},
      {"/short", true, 404, "short", ""},
      {"/long", true, 200, std::string(100000, 'l'), "yes"},
      {"", false, 0, "", ""},  // a refused connection
      {"/short", true, 404, "short", ""},
  };
  for (const auto& st : steps) {
    const std::string url = st.path.empty() ? "http://127.0.0.1:1/" : srv->URL() + st.path;
    auto r = c->DoInto({.url = url}, resp);
    ASSERT_EQ(bool(r), st.ok) << url;
    if (!st.ok) continue;
    EXPECT_EQ(resp.status, st.status) << url;
    EXPECT_EQ(resp.body, st.body) << url;
    EXPECT_EQ(resp.Header("X-Long"), st.x_long) << url;
    EXPECT_GE(resp.body.capacity(), resp.body.size() + kBodyPadding) << url;
  }
  EXPECT_EQ(srv->Accepted(), 1);  // every request on the one kept connection
}

// Four tasks on one client, two to each of two servers: every reply reaches its own
// request, and connections are reused. A server sees at most two connections: two tasks
// never hold more at once, and the pool keeps two per destination, so none is evicted.
TEST_F(HttpTest, ConcurrentRequestsOnOneClient) {
  auto echo = [](const HttpRequestSeen& r) { return HttpReply{.body = r.target}; };
  std::unique_ptr<LoopbackServer> srvs[2] = {serve(echo), serve(echo)};
  auto c = NewHttpClient();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        std::string path = fmt::format("/{}/{}", t, i);
        auto r = c->Do({.url = srvs[t % 2]->URL() + path});
        if (r && r->body == path) ok++;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok.load(), 40);
  for (const auto& srv : srvs) EXPECT_LE(srv->Accepted(), 2);
}

TEST_F(HttpTest, IPv6Loopback) {
  auto srv = serve([](const HttpRequestSeen&) { return HttpReply{.body = "six"}; }, "::1");
  auto r = NewHttpClient()->Do({.url = srv->URL() + "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "six");
}

TEST_F(HttpTest, LocalhostName) {
  auto srv = serve([](const HttpRequestSeen& r) { return HttpReply{.body = r.Header("Host")}; });
  auto r = NewHttpClient()->Do({.url = fmt::format("http://localhost:{}/", srv->port())});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, fmt::format("localhost:{}", srv->port()));
}

TEST_F(HttpTest, BadURLs) {
  auto c = NewHttpClient();
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"http://", "invalid URL"},
      {"not a url", "invalid URL"},
  };
  for (const auto& k : cases) {
    auto r = c->Do({.url = k.url});
    ASSERT_FALSE(r) << k.url;
    EXPECT_NE(r.error().message().find(k.want), std::string::npos) << r.error().message();
    // The check made before any request (of a configured base URI) gives the same verdict.
    auto st = CheckRequestURL(k.url);
    ASSERT_FALSE(st) << k.url;
    EXPECT_NE(st.error().message().find(k.want), std::string::npos) << st.error().message();
  }
  EXPECT_TRUE(CheckRequestURL("https://u:p@[::1]:8443/api?x=1"));
  EXPECT_TRUE(CheckRequestURL("http://127.0.0.1/"));
  auto st = CheckRequestURL("https//u:hunter2@127.0.0.1/api");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();
}

// A cancel ends the wait it comes in, whatever that wait is for: the response headers of a
// peer that reads the request and never answers, the TLS handshake of a peer that accepts
// and never speaks; and a cancel closed before the request ends it at once. The waits run to
// limits of 15 s and 30 s, so only the cancel's wake-up can end them this early.
TEST_F(HttpTest, CancelAbandonsTheRequest) {
  Signal release;
  auto mute = serve([&](const HttpRequestSeen&) {
    release.Wait();
    return HttpReply{};
  });
  auto silent = LoopbackServer::Start({.mode = LoopbackServer::Mode::kSilent});
  ASSERT_TRUE(silent);
  struct Case {
    std::string what, url;
    int cancel_after_ms;  // below 0: closed before the request
    std::string want;
  } cases[] = {
      {"headers", mute->URL() + "/slow", 200, "net/http: request canceled"},
      {"handshake", fmt::format("https://127.0.0.1:{}/", (*silent)->port()), 200,
       "net/http: request canceled"},
      {"before", mute->URL() + "/slow", -1, ": operation was canceled"},  // the dial's word
  };
  auto client = NewHttpClient();
  for (const auto& c : cases) {
    Signal cancel;
    if (c.cancel_after_ms < 0) cancel.Close();
    std::chrono::steady_clock::time_point closed_at{};
    std::thread canceller([&] {
      if (c.cancel_after_ms < 0) return;
      ::poll(nullptr, 0, c.cancel_after_ms);
      closed_at = std::chrono::steady_clock::now();
      cancel.Close();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client->Do({.url = c.url}, &cancel);
    auto end = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.what << ": " << r.error().message();
    // Well inside the 15 s limit (slow builds spend a while parsing the roots in the
    // handshake, which no cancel interrupts).
    EXPECT_LT(end - start, std::chrono::seconds(8)) << c.what;
    if (c.cancel_after_ms >= 0) {
      EXPECT_LT(end - closed_at, std::chrono::seconds(5)) << c.what;
    }
  }
  release.Close();
}

TEST_F(HttpTest, OverallTimeout) {
  Signal release;
  auto srv = serve([&](const HttpRequestSeen&) {
    release.Wait();
    return HttpReply{};
  });
  auto start = std::chrono::steady_clock::now();
  auto r =
      NewHttpClient({.timeout = std::chrono::milliseconds(300)})->Do({.url = srv->URL() + "/"});
  auto took = std::chrono::steady_clock::now() - start;
  release.Close();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Client.Timeout exceeded"), std::string::npos)
      << r.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(HttpTest, DefaultClient) {
  auto srv = serve([](const HttpRequestSeen&) { return HttpReply{.body = "d"}; });
  auto r = DefaultClient().Do({.url = srv->URL() + "/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "d");
}

}  // namespace
}  // namespace qn::xnet

namespace qn::xnet {
namespace {

TEST(NetSetupTest, ProxyChoices) {
  struct Case {
    std::string uri, err;
  } cases[] = {
      {"", ""},
      {"auto", ""},
      {"http://proxy.example:3128", ""},
      {"https://u:pw@proxy.example", ""},
      {"socks5://u:pw@127.0.0.1", ""},
      {"socks://127.0.0.1:1081", ""},
      {"ftp://u:secret@proxy.example", "unknown scheme ftp"},
      {"proxy.example:3128", "unknown scheme proxy.example"},
      {"://u:secret@proxy", "invalid proxy URI: missing protocol scheme"},
      {"http://u:secret@proxy:port", "invalid proxy URI: invalid port after host"},
      {"http:///nohost", "invalid proxy URI: no host"},
      {"socks5://u:secret@127.0.0.1:0", "proxy: invalid port in 127.0.0.1:0"},
      {"socks5:///x", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    auto st = NetSetup(c.uri, false, false);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.uri << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.uri;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
  }
  ASSERT_TRUE(NetSetup("", false, false));
}

}  // namespace
}  // namespace qn::xnet
