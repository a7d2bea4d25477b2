// The HTTP client's reading of reply framings that the loopback test server does not
// produce: a raw server (test_util.h) answers each request with scripted bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/testing/testing.h"
#include "xnet/test_util.h"
#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

using testing::RawServer;
using testing::Scripted;

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTransportTestHooks({});
    ASSERT_TRUE(NetSetup("", false, false));
  }
};

// Each case: the replies to two requests in a row on one client, what the first gives, and
// how many connections the server saw by the end of the second (1: the first connection
// was kept and reused).
TEST_F(WireTest, ReplyFramings) {
  const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string name;
    std::vector<Scripted> script;
    std::string want_body;   // of the first request
    std::string want_error;  // of the first request ("" for none)
    int want_accepted;
  } cases[] = {
      {"chunked with extensions and trailers",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"},
        {ok2}},
       "hello world",
       "",
       1},
      {"interim reply before the real one",
       {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"}, {ok2}},
       "yes",
       "",
       1},
      {"body up to the connection's end",
       {{"HTTP/1.1 200 OK\r\n\r\nuntil the end", true}, {ok2}},
       "until the end",
       "",
       2},
      {"connection: close",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc"}, {ok2}},
       "c",
       "",
       2},
      {"HTTP/1.0 without keep-alive",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nd"}, {ok2}},
       "d",
       "",
       2},
      {"kept connection closed by the server between requests: sent again on a new one",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ne", true}, {ok2}},
       "e",
       "",
       2},
      {"body cut short",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true}, {ok2}},
       "",
       "unexpected EOF",
       2},
      {"bad chunk size",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, {ok2}},
       "",
       "malformed chunked encoding",
       2},
      {"not HTTP", {{"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, {ok2}}, "", "malformed HTTP response", 2},
      {"bad status code",
       {{"HTTP/1.1 2x0 OK\r\n\r\n"}, {ok2}},
       "",
       "malformed HTTP status code",
       2},
      {"two lengths",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, {ok2}},
       "",
       "multiple Content-Length",
       2},
      {"no reply at all", {{"", true}, {ok2}}, "", "EOF", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(c.script);
    auto client = NewHttpClient({.timeout = std::chrono::seconds(10)});
    auto r = client->Do({.url = srv.URL() + "/first"});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, c.want_body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
      EXPECT_EQ(r.error().message().find(fmt::format("Get \"{}/first\": ", srv.URL())), 0u)
          << r.error().message();
    }
    auto second = client->Do({.url = srv.URL() + "/second"});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(srv.Accepted(), c.want_accepted);
  }
}

// A reply head without end is cut off at its limit instead of growing without bound.
TEST_F(WireTest, EndlessHeadersAreCutOff) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() < (1 << 20) + 4096) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  RawServer srv({{head}});
  auto r = NewHttpClient({.timeout = std::chrono::seconds(10)})->Do({.url = srv.URL() + "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("server response headers exceeded"), std::string::npos)
      << r.error().message();
}

// A peer that keeps a reply's interim replies or trailers coming, or declares a body far
// larger than it sends, is cut off without the reader growing to what it declares.
TEST_F(WireTest, RepliesThatNeverEndAreCutOff) {
  std::string interim;
  for (int i = 0; i < 50; i++) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  std::string trailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  while (trailers.size() < (1 << 20) + 4096) trailers += "X-T: " + std::string(100, 't') + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_error;
  } cases[] = {
      {"interim replies", interim, "too many 1xx informational responses"},
      {"trailers", trailers, "server response trailers exceeded"},
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 60000000\r\n\r\nshort",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv({{c.bytes, true}});
    HttpResponse resp;
    auto st = NewHttpClient({.timeout = std::chrono::seconds(10)})
                  ->DoInto({.url = srv.URL() + "/"}, resp);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.want_error), std::string::npos) << st.error().message();
    EXPECT_LT(resp.body.capacity(), size_t{2} << 20);
  }
}

// The transport's dialer for one connection, to a peer on the far end of a socket pair. The
// peer reads a request head and sends `head`, then `filler` again and again, as fast as the
// client takes it, until the client goes or 30 s pass. Its send buffer is large and a socket
// pair hands bytes over as they are written (no TCP window updates in between), so the
// client's reads find bytes waiting all along.
class EndlessPeer final : public proxy::Dialer {
 public:
  EndlessPeer(std::string head, std::string filler, size_t signal_after)
      : head_(std::move(head)), filler_(std::move(filler)), signal_after_(signal_after) {}
  // The peer's socket is closed only here, after its thread is done with it: closed sooner,
  // its number could be another socket's by the time of the shutdown.
  ~EndlessPeer() override {
    if (peer_fd_ >= 0) ::shutdown(peer_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (peer_fd_ >= 0) ::close(peer_fd_);
  }
  Result<std::unique_ptr<Conn>> Dial(const proxy::Context&, std::string_view,
                                     std::string_view) const override {
    std::lock_guard<std::mutex> l(mu_);
    if (thread_.joinable()) return Err("one connection only");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Err("socketpair");
    // As root the buffer may pass the system's maximum; otherwise the maximum it is.
    int big = 32 << 20;
    if (setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
      setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    peer_fd_ = sv[1];
    thread_ = std::thread([this] { run(); });
    return std::unique_ptr<Conn>(std::make_unique<proxy::TcpConn>(sv[0]));
  }
  // Closed once the peer has sent signal_after bytes of filler (or stopped).
  const Signal& Sent() const { return sent_enough_; }

 private:
  void run() const {
    const int c = peer_fd_;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t sent = 0;
    bool ok = ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) > 0;
    while (ok && std::chrono::steady_clock::now() < until) {
      ok = ::send(c, filler_.data(), filler_.size(), MSG_NOSIGNAL) > 0;
      sent += filler_.size();
      if (sent >= signal_after_) sent_enough_.Close();
    }
    sent_enough_.Close();
    ::shutdown(c, SHUT_WR);  // the end of the reply; the destructor closes the socket
  }

  const std::string head_, filler_;
  const size_t signal_after_;
  mutable std::mutex mu_;
  mutable int peer_fd_ = -1;
  mutable std::thread thread_;
  mutable Signal sent_enough_;
};

// A reply that never ends within the size limits is still cut off by the overall time-out
// and by a cancel, though the client's reads never wait for its bytes: a gzip body of
// deflate blocks that decode to nothing, which the client decodes slower than the peer
// sends.
TEST_F(WireTest, EndlessRepliesEndAtTheDeadlineAndOnCancel) {
  using namespace std::chrono_literals;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n"
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff";
  std::string filler;
  while (filler.size() < (1 << 20)) filler.append("\x00\x00\x00\xff\xff", 5);
  for (const bool cancel_it : {false, true}) {
    SCOPED_TRACE(cancel_it ? "cancel" : "deadline");
    // The cancel comes once the peer's buffer has filled: the client is reading by then.
    auto peer = std::make_shared<EndlessPeer>(head, filler, size_t{128} << 20);
    SetTransportTestHooks({.dialer = peer});
    ASSERT_TRUE(NetSetup("", false, false));
    Signal cancel;
    std::chrono::steady_clock::time_point closed_at{};
    std::thread canceller([&] {
      if (!cancel_it) return;
      (void)peer->Sent().WaitUntil(std::chrono::steady_clock::now() + 30s);
      closed_at = std::chrono::steady_clock::now();
      cancel.Close();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = NewHttpClient({.timeout = cancel_it ? 60s : 500ms, .max_body_bytes = size_t{1} << 40})
                 ->Do({.url = "http://endless.test/"}, &cancel);
    const auto end = std::chrono::steady_clock::now();
    cancel.Close();
    canceller.join();
    SetTransportTestHooks({});
    ASSERT_TRUE(NetSetup("", false, false));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(cancel_it ? "net/http: request canceled"
                                                 : "context deadline exceeded (Client.Timeout "
                                                   "or context cancellation while reading body)"),
              std::string::npos)
        << r.error().message();
    EXPECT_LT(end - (cancel_it ? closed_at : start), 4s);
  }
}

// Each failure reports its kind, and its reason as the error's text without the request in
// front, whatever the reply, the peer or the setting that caused it.
TEST_F(WireTest, FailuresReportTheirKindAndReason) {
  using namespace std::chrono_literals;
  std::string refused;
  {
    RawServer gone({});
    refused = gone.URL();
  }
  RawServer not_http({{"SSH-2.0-OpenSSH_9.2\r\n\r\n"}});
  RawServer cut({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true}});
  RawServer half_head({{"HTTP/1.1 200 OK\r\n"}});  // then waits for another request
  // A head and part of the body, then nothing more (the server waits for another request).
  RawServer half_body({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}});
  RawServer half_chunks({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nshort\r\n"}});
  RawServer no_tls({{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", .greet = true}});
  RawServer refusing_proxy({{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}});
  Signal canceled;
  canceled.Close();
  struct Case {
    std::string name;
    std::string url;
    Headers headers;
    std::string proxy;  // proxy-uri for the transport
    const Signal* cancel;
    FailureKind want_kind;
    std::string want_reason;  // its beginning
  } cases[] = {
      {"scheme",
       "ftp://example.test/",
       {},
       "",
       nullptr,
       FailureKind::kRequest,
       "unsupported protocol scheme \"ftp\""},
      {"header",
       not_http.URL() + "/",
       {{"X-A", "a\r\nX-B: b"}},
       "",
       nullptr,
       FailureKind::kRequest,
       "net/http: invalid header field value for \"X-A\""},
      {"refused", refused + "/", {}, "", nullptr, FailureKind::kConnect, "dial tcp 127.0.0.1:"},
      {"canceled",
       not_http.URL() + "/",
       {},
       "",
       &canceled,
       FailureKind::kCanceled,
       "dial tcp 127.0.0.1:"},
      {"not TLS",
       fmt::format("https{}/", no_tls.URL().substr(4)),
       {},
       "",
       nullptr,
       FailureKind::kTls,
       "tls: "},
      {"proxy refuses",
       "https://example.test/",
       {},
       refusing_proxy.URL(),
       nullptr,
       FailureKind::kProxy,
       "proxyconnect: proxy refused CONNECT: 403 Forbidden"},
      {"not HTTP",
       not_http.URL() + "/",
       {},
       "",
       nullptr,
       FailureKind::kReply,
       "malformed HTTP response"},
      {"cut short", cut.URL() + "/", {}, "", nullptr, FailureKind::kConnection, "unexpected EOF"},
      {"head never ends",
       half_head.URL() + "/",
       {},
       "",
       nullptr,
       FailureKind::kTimeout,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"body stalls",
       half_body.URL() + "/",
       {},
       "",
       nullptr,
       FailureKind::kTimeout,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"chunks stall",
       half_chunks.URL() + "/",
       {},
       "",
       nullptr,
       FailureKind::kTimeout,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTransportTestHooks({.proxy_loopback = !c.proxy.empty()});
    ASSERT_TRUE(NetSetup(c.proxy, false, false));
    Failure failure{.kind = FailureKind::kConnection, .reason = "not filled"};
    auto r = NewHttpClient({.timeout = c.want_kind == FailureKind::kTimeout ? 500ms : 5s})
                 ->Do({.url = c.url, .headers = c.headers}, c.cancel, &failure);
    ASSERT_FALSE(r);
    EXPECT_EQ(failure.kind, c.want_kind) << r.error().message();
    EXPECT_EQ(failure.reason.rfind(c.want_reason, 0), 0u) << failure.reason;
    const std::string front = c.want_kind == FailureKind::kRequest && c.headers.empty()
                                  ? "Get: "
                                  : fmt::format("Get \"{}\": ", c.url);
    EXPECT_EQ(r.error().message(), front + failure.reason);
    // The caller's error has no code of its own: errors are told apart by their text.
    EXPECT_EQ(r.error().code(), "");
  }
  SetTransportTestHooks({});
  ASSERT_TRUE(NetSetup("", false, false));
}

// A reply that stalls in its body, the client waiting for its next bytes, ends as soon as
// the caller's cancel closes, long before the overall time-out.
TEST_F(WireTest, StalledBodiesEndOnCancel) {
  using namespace std::chrono_literals;
  for (const std::string reply : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n"
                                  "short\r\n"}) {
    SCOPED_TRACE(reply);
    RawServer srv({{reply}});
    Signal cancel;
    std::chrono::steady_clock::time_point closed_at{};
    std::thread canceller([&] {
      // Once the connection is taken, the reply's start goes out at once; the client is
      // waiting for the rest well before the cancel.
      for (int i = 0; i < 5000 && srv.Accepted() == 0; ++i) ::poll(nullptr, 0, 1);
      ::poll(nullptr, 0, 50);
      closed_at = std::chrono::steady_clock::now();
      cancel.Close();
    });
    Failure failure;
    auto r = NewHttpClient({.timeout = 60s})->Do({.url = srv.URL() + "/"}, &cancel, &failure);
    const auto end = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(failure.kind, FailureKind::kCanceled) << failure.reason;
    EXPECT_EQ(failure.reason, "net/http: request canceled");
    EXPECT_LT(end - closed_at, 5s);
  }
}

// A header that would break its line is refused before anything is sent, without
// repeating its value.
TEST_F(WireTest, HeadersThatBreakTheirLineAreRefused) {
  RawServer srv({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  auto client = NewHttpClient({.timeout = std::chrono::seconds(10)});
  const Headers bad[] = {
      {{"X-Token", "s3cret\r\nX-Injected: 1"}},
      {{"X-Token", "s3cret\nX-Injected: 1"}},
      {{"X-Token\r\nX-Injected", "s3cret"}},
      {{"X Token", "s3cret"}},
      {{"", "s3cret"}},
  };
  for (const auto& h : bad) {
    auto r = client->Do({.url = srv.URL() + "/", .headers = h});
    ASSERT_FALSE(r) << h[0].first;
    EXPECT_NE(r.error().message().find("net/http: invalid header field"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(srv.Accepted(), 0);
  EXPECT_TRUE(client->Do({.url = srv.URL() + "/", .headers = {{"X-Token", "s3cret"}}}));
}

// What follows a gzip member is decoded or refused, and the coded bytes count against the
// body limit as well as the decoded ones.
TEST_F(WireTest, GzipBodiesEndWhereTheyShould) {
  const auto reply = [](const std::string& body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
  };
  // A gzip header, then deflate blocks that decode to nothing (stored, empty, not final).
  std::string empty_blocks("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  for (int i = 0; i < 2000; i++) empty_blocks.append("\x00\x00\x00\xff\xff", 5);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_body;
    std::string want_error;
  } cases[] = {
      {"two members", reply(testing::GzipMember("hello ") + testing::GzipMember("world")),
       "hello world", ""},
      {"bytes after the member", reply(testing::GzipMember("hello") + std::string(3000, 'j')), "",
       "gzip: invalid data"},
      {"blocks that decode to nothing", reply(empty_blocks), "",
       "response body larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv({{c.bytes, true}});
    auto r = NewHttpClient({.timeout = std::chrono::seconds(10), .max_body_bytes = 4096})
                 ->Do({.url = srv.URL() + "/"});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, c.want_body);
    } else {
      ASSERT_FALSE(r) << r->body;
      EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace qn::xnet
