#include "xnet/proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/testing/testing.h"

namespace qn::xnet::proxy {
namespace {

using namespace std::string_literals;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n, v->c_str(), 1);
      } else {
        unsetenv(n);
      }
    }
  }
  void Set(const char* n, const char* v) { setenv(n, v, 1); }

 private:
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY",
                                           "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

const socks5& asSocks(const DialerPtr& d) {
  auto* s = dynamic_cast<const socks5*>(d.get());
  if (!s) throw std::runtime_error("not a socks5 dialer");
  return *s;
}

TEST(FromURLTest, Table) {
  struct Case {
    std::string uri, addr, user, password, err;
    bool auth = false;
  } cases[] = {
      {.uri = "socks5://u:p@127.0.0.1",
       .addr = "127.0.0.1:1080",
       .user = "u",
       .password = "p",
       .auth = true},
      {.uri = "socks://10.0.0.5:1081", .addr = "10.0.0.5:1081"},
      {.uri = "socks5://only@proxy.lan:9", .addr = "proxy.lan:9", .user = "only", .auth = true},
      {.uri = "socks5://[::1]", .addr = "[::1]:1080"},
      {.uri = "SOCKS5://[fe80::1]:7", .addr = "[fe80::1]:7"},
      {.uri = "http://proxy:3128", .err = "proxy: unknown scheme: http"},
      {.uri = "socks5:///path", .err = "proxy: invalid URL"},
      {.uri = "socks5://127.0.0.1:0", .err = "proxy: invalid port in 127.0.0.1:0"},
      {.uri = "socks5://127.0.0.1:70000", .err = "proxy: invalid port in 127.0.0.1:70000"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.uri);
    ASSERT_TRUE(u) << c.uri << ": " << u.error().message();
    auto d = FromURL(&*u, Direct());
    if (!c.err.empty()) {
      ASSERT_FALSE(d) << c.uri;
      EXPECT_EQ(d.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << c.uri << ": " << d.error().message();
    const auto& s = asSocks(*d);
    EXPECT_EQ(s.addr(), c.addr) << c.uri;
    EXPECT_EQ(s.auth().has_value(), c.auth) << c.uri;
    if (c.auth) {
      EXPECT_EQ(s.auth()->User, c.user);
      EXPECT_EQ(s.auth()->Password, c.password);
    }
  }
  EXPECT_EQ(FromURL(nullptr, Direct()).error().message(), "proxy: invalid URL");
}

TEST(ParseURLTest, Table) {
  struct Case {
    std::string in, scheme, host, hostname, port, user, password, redacted, err;
  } cases[] = {
      {.in = "http://u:p%40ss@proxy:3128/x?y=1",
       .scheme = "http",
       .host = "proxy:3128",
       .hostname = "proxy",
       .port = "3128",
       .user = "u",
       .password = "p@ss",
       .redacted = "http://proxy:3128/x?y=1"},
      {.in = "https://[::1]:8443",
       .scheme = "https",
       .host = "[::1]:8443",
       .hostname = "::1",
       .port = "8443",
       .redacted = "https://[::1]:8443"},
      {.in = "socks5://h",
       .scheme = "socks5",
       .host = "h",
       .hostname = "h",
       .redacted = "socks5://h"},
      {.in = "localhost:3128", .scheme = "localhost", .redacted = "localhost:3128"},
      {.in = "://secret@x", .err = "missing protocol scheme"},
      {.in = "127.0.0.1:3128", .err = "first path segment in URL cannot contain colon"},
      {.in = "http://h:12ab", .err = "invalid port after host"},
      {.in = "http://[::1", .err = "missing ']' in host"},
      {.in = "http://us er:pw@h", .err = "invalid userinfo"},
      {.in = "http://u:%zz@h", .err = "invalid URL escape"},
      {.in = "http://h\n", .err = "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->password, c.password) << c.in;
    EXPECT_EQ(u->Redacted(), c.redacted) << c.in;
  }
}

TEST(FromEnvironmentTest, ChoosesTheFirstUsableVariable) {
  EnvGuard env;
  EXPECT_EQ(FromEnvironment(), Direct());

  env.Set("SOCKS_SERVER", "10.0.0.5");
  auto d = FromEnvironment();
  EXPECT_EQ(asSocks(d).addr(), "10.0.0.5:1080");
  EXPECT_FALSE(asSocks(d).auth());
  EXPECT_EQ(asSocks(d).forward(), Direct());

  env.Set("SOCKS_SERVER", "");
  env.Set("ALL_PROXY", "socks5://a:b@10.0.0.6:1081");
  EXPECT_EQ(asSocks(FromEnvironment()).addr(), "10.0.0.6:1081");

  // A value FromURL rejects is passed over silently.
  env.Set("SOCKS_SERVER", "http://10.0.0.7:3128");
  EXPECT_EQ(asSocks(FromEnvironment()).addr(), "10.0.0.6:1081");
  env.Set("ALL_PROXY", "");
  env.Set("all_proxy", "10.0.0.8:9");
  EXPECT_EQ(asSocks(FromEnvironment()).addr(), "10.0.0.8:9");
  env.Set("all_proxy", "::bad::");
  EXPECT_EQ(FromEnvironment(), Direct());
}

TEST(FromEnvironmentTest, NoProxyGivesPerHost) {
  EnvGuard env;
  env.Set("SOCKS_SERVER", "10.0.0.5");
  env.Set("no_proxy", "localhost");
  auto d = FromEnvironment();
  auto* per = dynamic_cast<const PerHost*>(d.get());
  ASSERT_NE(per, nullptr);
  EXPECT_EQ(per->dialerForRequest("localhost"), Direct());
  EXPECT_EQ(asSocks(per->dialerForRequest("db.example")).addr(), "10.0.0.5:1080");
  // NO_PROXY comes before no_proxy.
  env.Set("NO_PROXY", "db.example");
  per = dynamic_cast<const PerHost*>((d = FromEnvironment()).get());
  ASSERT_NE(per, nullptr);
  EXPECT_EQ(per->dialerForRequest("db.example"), Direct());
  EXPECT_NE(per->dialerForRequest("localhost"), Direct());
}

TEST(PerHostTest, Rules) {
  auto def = std::make_shared<socks5>("10.9.9.9:1080", std::nullopt, Direct());
  auto bypass = Direct();
  PerHost p(def, bypass);
  // ".corp" without the '*' is a host name, not a zone.
  p.AddFromString(
      " localhost, 10.0.0.0/8 ,*.lan., 192.168.1.7,, 2001:db8::/32, fd00::1, .corp, nope/99 ");
  struct Case {
    const char* host;
    bool direct;
  } cases[] = {
      {"localhost", true},    {"LOCALHOST", false},      {"db.lan", true},
      {"lan", true},          {"lanx", false},           {"x.lanx", false},
      {"10.1.2.3", true},     {"11.1.2.3", false},       {"192.168.1.7", true},
      {"192.168.1.8", false}, {"::ffff:10.0.0.1", true}, {"2001:db8::5", true},
      {"fd00::1", true},      {"fd00::2", false},        {"a.corp", false},
      {".corp", true},        {"corp", false},           {"localhost.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.dialerForRequest(c.host) == bypass, c.direct) << c.host;
  }
  // Names are not matched against networks, nor addresses against zones.
  PerHost q(def, bypass);
  q.AddFromString("*.1.2.3");
  EXPECT_EQ(q.dialerForRequest("4.1.2.3"), def);
  // A split failure is returned as is.
  auto r = p.Dial({}, "tcp", "no-port");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "address no-port: missing port in address");
}

// A scripted SOCKS server on loopback for one connection: each step reads `read` bytes
// (kept for the test) and then writes `write`; `close` hangs up after the step.
struct Step {
  size_t read = 0;
  std::string write;
  bool close = false;
};

class FakeSocks {
 public:
  explicit FakeSocks(std::vector<Step> steps) : steps_(std::move(steps)) {
    auto l = qn::base::testing::ListenLoopback(4, port_);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    fd_ = l.value_or(-1);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeSocks() {
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the client sent, and whether it hung up at the end (read EOF).
  std::string Got() {
    thread_.join();
    thread_ = std::thread([] {});
    return got_;
  }
  bool ClientClosed() const { return client_closed_; }

 private:
  void run() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    for (const auto& s : steps_) {
      std::string buf(s.read, '\0');
      size_t off = 0;
      while (off < s.read) {
        ssize_t n = ::read(c, buf.data() + off, s.read - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      got_ += buf.substr(0, off);
      if (!s.write.empty()) (void)!::write(c, s.write.data(), s.write.size());
      if (s.close) {
        ::close(c);
        return;
      }
    }
    // Wait for the client to finish: either it hangs up, or it sends "bye".
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) {
      char b[16];
      ssize_t n = ::read(c, b, sizeof b);
      client_closed_ = n == 0;
      if (n > 0) got_ += std::string(b, static_cast<size_t>(n));
    }
    ::close(c);
  }
  std::vector<Step> steps_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string got_;
  bool client_closed_ = false;
};

const std::string kNoAuth = "\x05\x00"s;
const std::string kOkV4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;

TEST(Socks5Test, ConnectRequests) {
  struct Case {
    std::string target, want_request;
  } cases[] = {
      {"example.test:443",
       "\x05\x01\x00\x03\x0c"
       "example.test\x01\xbb"s},
      {"10.1.2.3:80", "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50"s},
      {"[::ffff:10.1.2.3]:80", "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50"s},
      {"[2001:db8::1]:65535",
       "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\xff\xff"s},
  };
  for (const auto& c : cases) {
    FakeSocks srv({{3, kNoAuth}, {c.want_request.size(), kOkV4 + "hello"}});
    socks5 d(srv.Addr(), std::nullopt, Direct());
    auto conn = d.Dial({}, "tcp", c.target);
    ASSERT_TRUE(conn) << c.target << ": " << conn.error().message();
    // The connection is left at the first byte after the reply.
    uint8_t buf[5];
    ASSERT_TRUE(ReadFull(**conn, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    std::string bye = "bye";
    ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>(bye.data()), bye.size()}));
    EXPECT_EQ(srv.Got(), "\x05\x01\x00"s + c.want_request + "bye") << c.target;
  }
}

TEST(Socks5Test, UserPassword) {
  FakeSocks srv({{4, "\x05\x02"s}, {1 + 1 + 5 + 1 + 6, "\x01\x00"s}, {10, kOkV4}});
  socks5 d(srv.Addr(), Auth{"alice", "s3cret"}, Direct());
  auto conn = d.Dial({}, "tcp", "1.2.3.4:5");
  ASSERT_TRUE(conn) << conn.error().message();
  conn->reset();
  EXPECT_EQ(srv.Got(),
            "\x05\x02\x00\x02\x01\x05"
            "alice\x06"
            "s3cret\x05\x01\x00\x01\x01\x02\x03\x04\x00\x05"s);
}

TEST(Socks5Test, GreetingOffers) {
  struct Case {
    std::optional<Auth> auth;
    std::string greeting;
  } cases[] = {
      {std::nullopt, "\x05\x01\x00"s},
      {Auth{"", "pw"}, "\x05\x01\x00"s},
      {Auth{std::string(256, 'u'), "pw"}, "\x05\x01\x00"s},
      {Auth{"u", std::string(256, 'p')}, "\x05\x01\x00"s},
      {Auth{std::string(255, 'u'), ""}, "\x05\x02\x00\x02"s},
  };
  for (const auto& c : cases) {
    FakeSocks srv({{c.greeting.size(), "\x05\xff"s}});
    socks5 d(srv.Addr(), c.auth, Direct());
    auto r = d.Dial({}, "tcp", "1.2.3.4:5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "proxy: SOCKS5 proxy at " + srv.Addr() + " requires authentication");
    EXPECT_EQ(srv.Got(), c.greeting);
    EXPECT_TRUE(srv.ClientClosed());
  }
}

TEST(Socks5Test, Failures) {
  struct Case {
    std::vector<Step> steps;
    std::string target, want;  // want: the text after "proxy: " with A for the server's address
  } cases[] = {
      {{{3, "", true}}, "h:1", "failed to read greeting from SOCKS5 proxy at A: EOF"},
      {{{3, "\x05"s, true}},
       "h:1",
       "failed to read greeting from SOCKS5 proxy at A: unexpected EOF"},
      {{{3, "\x04\x00"s}}, "h:1", "SOCKS5 proxy at A has unexpected version 4"},
      {{{3, "\x05\x02"s}, {3, "\x01\x01"s}}, "h:1", "SOCKS5 proxy at A rejected username/password"},
      {{{3, "\x05\x02"s}, {3, "", true}},
       "h:1",
       "failed to read authentication reply from SOCKS5 proxy at A: EOF"},
      {{{3, kNoAuth}, {8, "", true}},
       "h:1",
       "failed to read connect reply from SOCKS5 proxy at A: EOF"},
      {{{3, kNoAuth}, {8, "\x05\x05\x00\x01"s}},
       "h:1",
       "SOCKS5 proxy at A failed to connect: connection refused"},
      {{{3, kNoAuth}, {8, "\x05\x01\x00\x01"s}},
       "h:1",
       "SOCKS5 proxy at A failed to connect: general failure"},
      {{{3, kNoAuth}, {8, "\x05\x08\x00\x01"s}},
       "h:1",
       "SOCKS5 proxy at A failed to connect: address type not supported"},
      {{{3, kNoAuth}, {8, "\x05\x09\x00\x01"s}},
       "h:1",
       "SOCKS5 proxy at A failed to connect: unknown error"},
      {{{3, kNoAuth}, {8, "\x05\xff\x00\x01"s}},
       "h:1",
       "SOCKS5 proxy at A failed to connect: unknown error"},
      {{{3, kNoAuth}, {8, "\x05\x00\x00\x07"s}},
       "h:1",
       "got unknown address type 7 from SOCKS5 proxy at A"},
      {{{3, kNoAuth}, {8, "\x05\x00\x00\x03"s, true}},
       "h:1",
       "failed to read domain length from SOCKS5 proxy at A: EOF"},
      {{{3, kNoAuth},
        {8,
         "\x05\x00\x00\x03\x09"
         "abcd"s,
         true}},
       "h:1",
       "failed to read address from SOCKS5 proxy at A: unexpected EOF"},
      {{{3, kNoAuth}, {8, "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x01", true}},
       "h:1",
       "failed to read port from SOCKS5 proxy at A: unexpected EOF"},
      {{{0, ""}}, "h:0", "port number out of range: 0"},
      {{{0, ""}}, "h:65536", "port number out of range: 65536"},
      {{{0, ""}}, "h:http", "failed to parse port number: http"},
      {{{3, kNoAuth}},
       std::string(256, 'n') + ":1",
       "destination hostname too long: " + std::string(256, 'n')},
  };
  for (const auto& c : cases) {
    FakeSocks srv(c.steps);
    socks5 d(srv.Addr(), std::nullopt, Direct());
    auto r = d.Dial({}, "tcp", c.target);
    ASSERT_FALSE(r) << c.want;
    std::string want = "proxy: " + c.want;
    if (auto a = want.find(" A"); a != std::string::npos) want.replace(a + 1, 1, srv.Addr());
    EXPECT_EQ(r.error().message(), want);
    (void)srv.Got();
    // Every failure after the connection was made closes it.
    if (!c.steps.back().close) {
      EXPECT_TRUE(srv.ClientClosed()) << c.want;
    }
  }
}

TEST(Socks5Test, BoundDomainIsSkipped) {
  FakeSocks srv({{3, kNoAuth},
                 {10,
                  "\x05\x00\x00\x03\x09"
                  "bound.lan\x12\x34"
                  "after"s}});
  socks5 d(srv.Addr(), std::nullopt, Direct());
  auto conn = d.Dial({}, "tcp4", "9.9.9.9:9");
  ASSERT_TRUE(conn) << conn.error().message();
  uint8_t buf[5];
  ASSERT_TRUE(ReadFull(**conn, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "after");
  conn->reset();
  (void)srv.Got();
}

TEST(Socks5Test, NetworkAndServerErrors) {
  socks5 d("127.0.0.1:1", std::nullopt, Direct());
  auto r = d.Dial({}, "udp", "1.2.3.4:5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  // The forward dialer's error comes back as is.
  r = d.Dial({}, "tcp", "1.2.3.4:5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(Socks5Test, SilentServerEndsAtTheDeadline) {
  FakeSocks srv({{3, "", false}});
  socks5 d(srv.Addr(), std::nullopt, Direct());
  auto start = std::chrono::steady_clock::now();
  auto r = d.Dial({.deadline = start + std::chrono::milliseconds(200)}, "tcp", "1.2.3.4:5");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to read greeting"), std::string::npos);
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(2));
  (void)srv.Got();
}

TEST(Socks5Test, CancelEndsTheExchange) {
  FakeSocks srv({{3, "", false}});
  socks5 d(srv.Addr(), std::nullopt, Direct());
  Signal cancel;
  std::thread t([&] {
    ::poll(nullptr, 0, 100);
    cancel.Close();
  });
  auto r = d.Dial({.cancel = &cancel}, "tcp", "1.2.3.4:5");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("operation was canceled"), std::string::npos)
      << r.error().message();
  (void)srv.Got();
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"h:1", "h", "1", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

}  // namespace
}  // namespace qn::xnet::proxy
