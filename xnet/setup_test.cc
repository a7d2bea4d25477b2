// The HTTP proxy choice of "auto" (the usual HTTP_PROXY/HTTPS_PROXY/NO_PROXY rules).
#include <gtest/gtest.h>

#include <cstdlib>

#include "xnet/transport.h"
#include "xnet/xnet.h"

namespace qn::xnet::detail {
namespace {

// Each test starts with all seven variables unset; TearDown puts back what was there, so nothing
// leaks into other tests or from the user's shell.
class EnvProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n, v->c_str(), 1);
      } else {
        unsetenv(n);
      }
    }
  }
  static constexpr const char* kNames[] = {"NO_PROXY",      "no_proxy",    "HTTP_PROXY",
                                           "http_proxy",    "HTTPS_PROXY", "https_proxy",
                                           "REQUEST_METHOD"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// "" for no proxy, else the proxy's host.
std::string proxyFor(const EnvProxy& e, const char* scheme, const char* host, const char* port) {
  // nullptr means the host bypasses the proxy, which proxyFor reports as "".
  const auto* c = e.For(scheme, host, port);
  if (!c) return "";
  if (!c->error.empty()) return "error: " + c->error;
  // The parsed host keeps the port, as the expected "proxy.test:3128" shows; a socks choice has no
  // url.
  return c->url ? c->url->host : "socks";
}

TEST_F(EnvProxyTest, NoProxyRules) {
  // Uppercase for http and lowercase for https, so both spellings are read.
  setenv("HTTP_PROXY", "proxy.test:3128", 1);
  setenv("https_proxy", "https://sproxy.test", 1);
  // The list holds every entry form: a bare domain, a leading dot, a wildcard, a CIDR, an address,
  // host:port, a bracketed IPv6 address with a port, and empty entries.
  setenv("no_proxy",
         "Example.com, .corp.lan, *.wild.test, 10.0.0.0/8, 192.168.1.7, host.test:8080, "
         "[fd00::1]:443, ,",
         1);
  auto e = EnvProxy::FromEnvironment();
  struct Case {
    const char *scheme, *host, *port, *want;
  } cases[] = {
      {"http", "example.com", "80", ""},
      {"http", "sub.EXAMPLE.com", "80", ""},
      {"http", "notexample.com", "80", "proxy.test:3128"},
      {"http", "a.corp.lan", "80", ""},
      {"http", "corp.lan", "80", "proxy.test:3128"},
      {"http", "x.wild.test", "80", ""},
      {"http", "wild.test", "80", "proxy.test:3128"},
      {"http", "10.2.3.4", "80", ""},
      {"http", "11.0.0.1", "80", "proxy.test:3128"},
      {"http", "192.168.1.7", "80", ""},
      {"http", "host.test", "8080", ""},
      {"http", "host.test", "80", "proxy.test:3128"},
      {"https", "fd00::1", "443", ""},
      {"https", "fd00::1", "8443", "sproxy.test"},
      {"https", "api.example.org", "443", "sproxy.test"},
      {"http", "localhost", "80", ""},
      {"http", "127.0.0.9", "80", ""},
      {"https", "::1", "443", ""},
      {"ftp", "api.example.org", "21", ""},
  };
  // "corp.lan" and "wild.test" are proxied because their entries match only subdomains, and ftp is
  // never proxied.
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFor(e, c.scheme, c.host, c.port), c.want)
        << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST_F(EnvProxyTest, VariablesAndValues) {
  auto e = EnvProxy::FromEnvironment();
  EXPECT_EQ(proxyFor(e, "http", "a.test", "80"), "");

  setenv("http_proxy", "http://lower.test:1", 1);
  // With both spellings set, the uppercase one wins.
  setenv("HTTP_PROXY", "http://upper.test:2", 1);
  // A socks5 value gives a dialer, which proxyFor reports as "socks".
  setenv("HTTPS_PROXY", "socks5://127.0.0.1:1080", 1);
  e = EnvProxy::FromEnvironment();
  EXPECT_EQ(proxyFor(e, "http", "a.test", "80"), "upper.test:2");
  EXPECT_EQ(proxyFor(e, "https", "a.test", "443"), "socks");

  // Under CGI, HTTP_PROXY may come from a request header: it is not used.
  setenv("REQUEST_METHOD", "GET", 1);
  e = EnvProxy::FromEnvironment();
  EXPECT_EQ(proxyFor(e, "http", "a.test", "80"), "");
  unsetenv("REQUEST_METHOD");

  // A value that does not parse fails the request without repeating the value.
  setenv("HTTP_PROXY", "u:secret@h:port", 1);
  e = EnvProxy::FromEnvironment();
  std::string got = proxyFor(e, "http", "a.test", "80");
  EXPECT_EQ(got.rfind("error: invalid proxy address in HTTP_PROXY", 0), 0u) << got;
  EXPECT_EQ(got.find("secret"), std::string::npos);

  // "*" bypasses the proxy for https as well as http.
  setenv("NO_PROXY", "*", 1);
  e = EnvProxy::FromEnvironment();
  EXPECT_EQ(proxyFor(e, "https", "a.test", "443"), "");
}

TEST(LoopbackHostTest, Table) {
  // These cover mixed case, a trailing dot, any 127/8 address, and an IPv4-mapped loopback.
  for (const char* h : {"localhost", "LocalHost", "localhost.", "127.0.0.1", "127.255.0.9", "::1",
                        "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // The name must be exactly localhost, so "localhost.example" is not loopback; "" is not an
  // address at all.
  for (const char* h : {"localhost.example", "10.0.0.1", "0.0.0.0", "::", "::2", "128.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace qn::xnet::detail
