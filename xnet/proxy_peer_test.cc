// Requests through real proxies from Debian on loopback: microsocks (SOCKS5, with and
// without user/password), tinyproxy (HTTP, plain requests and CONNECT) and stunnel in front
// of tinyproxy (an HTTPS proxy).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/testing/testing.h"
#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackServer;
using base::testing::Process;

// Unsets every variable in kNames for the guard's lifetime and on destruction restores each saved
// value, or its absence. Because of this, whatever Set writes to a listed name is undone as well.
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
  void Set(const char* n, const std::string& v) { setenv(n, v.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {
      "SOCKS_SERVER", "ALL_PROXY",  "all_proxy",   "NO_PROXY",    "no_proxy",
      "HTTP_PROXY",   "http_proxy", "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD"};
  // Each entry holds a variable name and its prior value, with nullopt when the variable was
  // unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Holds a started proxy process and the loopback port it listens on. The tests reset proc to take
// the proxy down.
struct Proxy {
  std::unique_ptr<Process> proc;
  int port = 0;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Starts microsocks on a free loopback port, passing -u/-P only when a user is given, and waits
// until the port accepts. Any failure throws, which fails the calling test.
Proxy startMicrosocks(const std::string& user = "", const std::string& pass = "") {
  auto bin = base::testing::RequireProgram("microsocks", "microsocks");
  if (!bin) throw std::runtime_error(bin.error().message());
  Proxy p;
  p.port = base::testing::FreePort();
  std::vector<std::string> argv = {*bin, "-i", "127.0.0.1", "-p", std::to_string(p.port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  auto proc = Process::Start(argv);
  if (!proc) throw std::runtime_error(proc.error().message());
  p.proc = std::move(*proc);
  if (auto st = base::testing::WaitForPort(p.port); !st)
    throw std::runtime_error(st.error().message());
  return p;
}

Proxy startTinyproxy(const base::testing::TempDir& dir, const std::string& basic_auth = "") {
  auto bin = base::testing::RequireProgram("tinyproxy", "tinyproxy");
  if (!bin) throw std::runtime_error(bin.error().message());
  Proxy p;
  p.port = base::testing::FreePort();
  // Each config file is named by port, so several tinyproxy instances can share the suite
  // directory. The inner block closes the stream before tinyproxy reads the file.
  std::string conf = dir.File("tinyproxy-" + std::to_string(p.port) + ".conf");
  {
    std::ofstream f(conf);
    f << "Port " << p.port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
      << "LogLevel Critical\n";
    // BasicAuth takes 'user password', as HttpProxyCredentials passes it.
    if (!basic_auth.empty()) f << "BasicAuth " << basic_auth << "\n";
  }
  // -d keeps tinyproxy in the foreground, so the Process handle owns it.
  auto proc = Process::Start({*bin, "-d", "-c", conf});
  if (!proc) throw std::runtime_error(proc.error().message());
  p.proc = std::move(*proc);
  if (auto st = base::testing::WaitForPort(p.port); !st)
    throw std::runtime_error(st.error().message());
  return p;
}

// stunnel taking TLS on a port of its own and handing the plain stream to `to` (tinyproxy):
// an HTTPS proxy, with the given certificate and key.
Proxy startStunnel(const base::testing::TempDir& dir, const Proxy& to, const std::string& cert,
                   const std::string& key) {
  auto bin = base::testing::RequireProgram("stunnel4", "stunnel4");
  if (!bin) throw std::runtime_error(bin.error().message());
  Proxy p;
  p.port = base::testing::FreePort();
  std::string conf = dir.File("stunnel-" + std::to_string(p.port) + ".conf");
  {
    std::ofstream f(conf);
    // foreground keeps stunnel under the Process handle. It takes TLS on its own port and forwards
    // the plain stream to to.Addr().
    f << "foreground = yes\npid =\ndebug = warning\n[https-proxy]\naccept = 127.0.0.1:" << p.port
      << "\nconnect = " << to.Addr() << "\ncert = " << cert << "\nkey = " << key << "\n";
  }
  auto proc = Process::Start({*bin, conf});
  if (!proc) throw std::runtime_error(proc.error().message());
  p.proc = std::move(*proc);
  if (auto st = base::testing::WaitForPort(p.port); !st)
    throw std::runtime_error(st.error().message());
  return p;
}

class ProxyPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    auto ca = base::testing::MakeTestCA(dir_->path(), {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = new base::testing::TestCA(*ca);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  void SetUp() override {
    // The handler runs on the server's thread, so via_ is guarded by mu_. Each plain request
    // overwrites via_, so a direct request leaves it empty.
    auto h = LoopbackServer::Start({.handler = [this](const HttpRequestSeen& r) {
      std::lock_guard<std::mutex> l(mu_);
      via_ = r.Header("Via");
      return HttpReply{.body = "plain"};
    }});
    ASSERT_TRUE(h);
    http_ = std::move(*h);
    // The https server presents the suite CA's certificate, which the transport trusts through the
    // test hooks.
    auto s = LoopbackServer::Start(
        {.cert_file = ca_->cert_file,
         .key_file = ca_->key_file,
         .handler = [](const HttpRequestSeen&) { return HttpReply{.body = "secure"}; }});
    ASSERT_TRUE(s);
    https_ = std::move(*s);
  }
  void TearDown() override {
    // Clears the hooks and the proxy setting so that one test's transport does not carry into the
    // next.
    SetTransportTestHooks({});
    (void)NetSetup("", false, false);
  }
  // Loopback destinations may go through the proxy: the servers here are on this host.
  void setup(const std::string& proxy_uri) {
    // proxy_loopback lets requests to these loopback servers go through the proxy at all. Without
    // it they go direct, as LoopbackIsNeverProxied checks.
    SetTransportTestHooks({.trust_roots_pem = ca_->ca_cert_pem, .proxy_loopback = true});
    ASSERT_TRUE(NetSetup(proxy_uri, false, false));
  }
  std::string via() {
    std::lock_guard<std::mutex> l(mu_);
    return via_;
  }
  // Both servers answer through the current transport.
  void expectBothWork() {
    auto c = NewHttpClient();
    auto r = c->Do({.url = http_->URL() + "/p"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "plain");
    r = c->Do({.url = https_->URL() + "/s"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "secure");
  }

  static base::testing::TempDir* dir_;
  static base::testing::TestCA* ca_;
  std::unique_ptr<LoopbackServer> http_, https_;
  std::mutex mu_;
  std::string via_;
};
base::testing::TempDir* ProxyPeerTest::dir_;
base::testing::TestCA* ProxyPeerTest::ca_;

TEST_F(ProxyPeerTest, Socks5WithoutAuth) {
  auto ms = startMicrosocks();
  setup("socks5://" + ms.Addr());
  expectBothWork();
  // It really went through the proxy: without it nothing connects.
  ms.proc.reset();
  auto r = NewHttpClient()->Do({.url = http_->URL() + "/p"});
  ASSERT_FALSE(r);
  // The dial error names the proxy's address, so the request was going to the proxy and not to the
  // server.
  EXPECT_NE(r.error().message().find("dial tcp " + ms.Addr() + ": connect: connection refused"),
            std::string::npos)
      << r.error().message();
}

TEST_F(ProxyPeerTest, Socks5WithUserPassword) {
  auto ms = startMicrosocks("qnuser", "qn-pass");
  setup("socks5://qnuser:qn-pass@" + ms.Addr());
  expectBothWork();

  // With a wrong password the proxy's rejection is reported, and the password must not appear in
  // the message.
  setup("socks5://qnuser:wrong-pass@" + ms.Addr());
  auto r = NewHttpClient()->Do({.url = http_->URL() + "/p"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("proxy: SOCKS5 proxy at " + ms.Addr() +
                                     " rejected username/password"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("wrong-pass"), std::string::npos);

  // With no credentials only no-auth is offered, which microsocks refuses when it has a user,
  // giving the 'requires authentication' error.
  setup("socks5://" + ms.Addr());
  r = NewHttpClient()->Do({.url = http_->URL() + "/p"});
  ASSERT_FALSE(r);
  EXPECT_NE(
      r.error().message().find("proxy: SOCKS5 proxy at " + ms.Addr() + " requires authentication"),
      std::string::npos)
      << r.error().message();
}

TEST_F(ProxyPeerTest, HttpProxyPlainAndConnect) {
  auto tp = startTinyproxy(*dir_);
  // A proxy named by proxy-uri is used for every request: NO_PROXY plays no part.
  EnvGuard env;
  env.Set("NO_PROXY", "127.0.0.1");
  setup("http://" + tp.Addr());
  expectBothWork();
  // Only the plain request sets via_: the https one is tunnelled, and its handler records nothing.
  EXPECT_NE(via().find("tinyproxy"), std::string::npos) << via();
}

// An HTTPS proxy (stunnel in front of tinyproxy): the proxy's certificate is checked like a
// server's, against the trust roots and the proxy's host; through it, plain requests are
// forwarded and https ones tunnelled, with the origin's certificate checked in the tunnel.
TEST_F(ProxyPeerTest, HttpsProxyIsVerifiedThenForwardsAndTunnels) {
  // Creates a second CA, in its own subdirectory, whose certificate names only elsewhere.test.
  // EEXIST is tolerated.
  auto other_dir = dir_->File("other-ca");
  ASSERT_TRUE(mkdir(other_dir.c_str(), 0700) == 0 || errno == EEXIST);
  auto other = base::testing::MakeTestCA(other_dir, {"elsewhere.test"}, {});
  ASSERT_TRUE(other) << other.error().message();
  auto tp = startTinyproxy(*dir_);
  auto good = startStunnel(*dir_, tp, ca_->cert_file, ca_->key_file);
  auto misnamed = startStunnel(*dir_, tp, other->cert_file, other->key_file);
  // Each case sets the trust roots. The third case trusts both CAs, so the host name is the only
  // failure left.
  struct Case {
    std::string name;
    const Proxy* proxy;
    std::string roots;
    std::string want_error;  // "" for success
  } cases[] = {
      {"trusted", &good, ca_->ca_cert_pem, ""},
      {"unknown CA", &good, other->ca_cert_pem,
       ": tls: failed to verify certificate: x509: unable to get local issuer certificate"},
      {"another host's certificate", &misnamed, ca_->ca_cert_pem + other->ca_cert_pem,
       ": tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1 ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTransportTestHooks({.trust_roots_pem = c.roots, .proxy_loopback = true});
    ASSERT_TRUE(NetSetup("https://" + c.proxy->Addr(), false, false));
    // Request counts are taken before each case. A failing case must leave both origins untouched,
    // which shows nothing got past the proxy's TLS check.
    const int http_seen = http_->Requests(), https_seen = https_->Requests();
    if (c.want_error.empty()) {
      expectBothWork();
      EXPECT_NE(via().find("tinyproxy"), std::string::npos) << via();
      continue;
    }
    auto client = NewHttpClient();
    for (const auto* srv : {http_.get(), https_.get()}) {
      auto r = client->Do({.url = srv->URL() + "/x"});
      ASSERT_FALSE(r);
      // A result of 0 from find means the message begins with the request prefix followed by the
      // expected TLS error.
      EXPECT_EQ(r.error().message().find(fmt::format("Get \"{}/x\"{}", srv->URL(), c.want_error)),
                0u)
          << r.error().message();
    }
    EXPECT_EQ(http_->Requests(), http_seen);
    EXPECT_EQ(https_->Requests(), https_seen);
  }
  // The tunnel's connection, kept by the client, ends with close_notify to the origin
  // through the proxy's TLS when the client goes.
  SetTransportTestHooks({.trust_roots_pem = ca_->ca_cert_pem, .proxy_loopback = true});
  ASSERT_TRUE(NetSetup("https://" + good.Addr(), false, false));
  // These are baselines of ended connections and of those ended with close_notify. Destroying the
  // client must add exactly one of each.
  const int ended = https_->Ended(), notified = https_->EndedWithCloseNotify();
  auto client = NewHttpClient();
  ASSERT_TRUE(client->Do({.url = https_->URL() + "/s"}));
  client.reset();
  ASSERT_TRUE(https_->WaitEnded(ended + 1));
  EXPECT_EQ(https_->EndedWithCloseNotify(), notified + 1);
}

TEST_F(ProxyPeerTest, HttpProxyCredentials) {
  // tinyproxy now requires Basic credentials qnuser/qn-pass.
  auto tp = startTinyproxy(*dir_, "qnuser qn-pass");
  setup("http://qnuser:qn-pass@" + tp.Addr());
  expectBothWork();
  setup("http://" + tp.Addr());
  auto r = NewHttpClient()->Do({.url = http_->URL() + "/p"});
  ASSERT_TRUE(r) << r.error().message();
  // Without credentials, tinyproxy's 407 comes back as a response and not as an error.
  EXPECT_EQ(r->status, 407);
}

TEST_F(ProxyPeerTest, AutoTakesHttpProxiesFromTheEnvironment) {
  EnvGuard env;
  auto tp = startTinyproxy(*dir_);
  const std::string dead = "127.0.0.1:" + std::to_string(base::testing::FreePort());
  // A bare host:port in HTTP_PROXY is taken as an http proxy. Lowercase https_proxy is read too.
  env.Set("HTTP_PROXY", tp.Addr());  // no scheme: http
  env.Set("https_proxy", "http://" + tp.Addr());
  setup("auto");
  expectBothWork();
  EXPECT_NE(via().find("tinyproxy"), std::string::npos) << via();

  // HTTPS_PROXY pointing nowhere: https requests try it, http ones still use HTTP_PROXY.
  env.Set("HTTPS_PROXY", "http://" + dead);
  // HTTPS_PROXY now differs from https_proxy. The https request dialling the dead address shows
  // that the uppercase name wins.
  setup("auto");
  auto c = NewHttpClient();
  auto r = c->Do({.url = https_->URL() + "/s"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("dial tcp " + dead), std::string::npos) << r.error().message();
  EXPECT_TRUE(c->Do({.url = http_->URL() + "/p"}));

  // NO_PROXY sends the destination direct.
  env.Set("NO_PROXY", "example.test, 127.0.0.0/8");
  setup("auto");
  expectBothWork();
  EXPECT_EQ(via(), "");
}

TEST_F(ProxyPeerTest, AutoPrefersTheSocksServerOfTheEnvironment) {
  EnvGuard env;
  auto ms = startMicrosocks();
  const std::string dead = "127.0.0.1:" + std::to_string(base::testing::FreePort());
  // SOCKS_SERVER is given without a scheme. The dead HTTP proxies show they are ignored while it
  // is set.
  env.Set("SOCKS_SERVER", ms.Addr());
  env.Set("HTTP_PROXY", dead);  // not used once a SOCKS server is named
  env.Set("HTTPS_PROXY", dead);
  setup("auto");
  expectBothWork();
  ms.proc.reset();
  // With microsocks stopped, the request fails dialling its address, so the SOCKS server was in
  // the path.
  auto r = NewHttpClient()->Do({.url = http_->URL() + "/p"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("dial tcp " + ms.Addr()), std::string::npos)
      << r.error().message();
  // NO_PROXY rules bypass the SOCKS server.
  env.Set("NO_PROXY", "127.0.0.1");
  // Requests succeed with microsocks already stopped, so NO_PROXY sent them around it.
  setup("auto");
  expectBothWork();
}

TEST_F(ProxyPeerTest, LoopbackIsNeverProxied) {
  auto tp = startTinyproxy(*dir_);
  const std::string dead = "127.0.0.1:" + std::to_string(base::testing::FreePort());
  // Without proxy_loopback, loopback destinations, including the name localhost, bypass every
  // proxy. Even the dead SOCKS and HTTP proxies therefore break nothing, and no Via appears.
  SetTransportTestHooks({.trust_roots_pem = ca_->ca_cert_pem});
  for (const std::string& uri : {"http://" + tp.Addr(), "socks5://u:p@" + dead, "http://" + dead}) {
    ASSERT_TRUE(NetSetup(uri, false, false));
    expectBothWork();
    auto r = NewHttpClient()->Do({.url = fmt::format("http://localhost:{}/p", http_->port())});
    ASSERT_TRUE(r) << uri << ": " << r.error().message();
    EXPECT_EQ(via(), "") << uri;
  }
  // The same holds for proxies taken from the environment under auto.
  EnvGuard env;
  env.Set("HTTP_PROXY", tp.Addr());
  env.Set("HTTPS_PROXY", tp.Addr());
  ASSERT_TRUE(NetSetup("auto", false, false));
  expectBothWork();
  EXPECT_EQ(via(), "");
}

}  // namespace
}  // namespace qn::xnet
