// NetSetup: the process-wide transport settings, the proxy choice and the trust roots.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/task/task.h"
#include "xnet/ca_bundle.h"
#include "xnet/transport.h"
#include "xnet/xnet.h"

namespace qn::xnet {

namespace {

// Both the default transport and each NetSetup give their direct dialer this connect timeout,
// paired with the shared read/write timeout from RWTimeout().
constexpr auto kDialTimeout = std::chrono::seconds(30);

std::mutex g_mu;  // guards g_transport, g_generation, g_hooks
// Each successful NetSetup increments this and stamps the result on its new transport, so the
// first setup gives 1; makeDefault's transport is not stamped from it.
uint64_t g_generation = 0;
TransportTestHooks g_hooks;

// The transport in use before any NetSetup: it dials directly, with no proxy and no pinned trust
// roots.
std::shared_ptr<const detail::Transport> makeDefault() {
  auto t = std::make_shared<detail::Transport>();
  t->direct = std::make_shared<timeoutCapableDialer>(kDialTimeout, &RWTimeout());
  t->dialer = t->direct;
  return t;
}

// The function-local static is built on first use; the returned reference lets NetSetup swap in a
// new transport, and both CurrentTransport and NetSetup touch it only under g_mu.
std::shared_ptr<const detail::Transport>& transportSlot() {
  static std::shared_ptr<const detail::Transport> t = makeDefault();
  return t;
}

// The first name set to a non-empty value wins, so an empty HTTP_PROXY falls through to
// http_proxy, and HTTP_PROXY beats http_proxy when both are set.
std::string getenvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A string of only whitespace gives an empty view; for example, " a.b \t" gives "a.b".
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// An environment proxy value: a URI of scheme http, https or socks5, or a bare host[:port]
// taken as http.
std::optional<detail::EnvProxy::Choice> envChoice(const char* var, const std::string& v) {
  // Unset gives nullopt, which For treats as no proxy; a bad value still gives a Choice, carrying
  // an error that fails the request.
  if (v.empty()) return std::nullopt;
  detail::EnvProxy::Choice c;
  auto u = proxy::ParseURL(v);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    u = proxy::ParseURL("http://" + v);
  }
  if (!u || u->host.empty()) {
    // The message names the variable and the parser's error, never the value itself.
    c.error = std::string("invalid proxy address in ") + var +
              (u ? std::string(": no host") : ": " + u.error().message());
    return c;
  }
  // A socks5 value yields a dialer in socks, not a url, and dials through proxy::Direct().
  if (u->scheme == "socks5") {
    auto d = proxy::FromURL(&*u, proxy::Direct());
    if (!d) {
      c.error = std::string("invalid proxy address in ") + var + ": " + d.error().message();
    } else {
      c.socks = *d;
    }
    return c;
  }
  c.url = *u;
  return c;
}

// Loads the built-in bundle once per process; a bundle without one certificate is a crash.
void checkBuiltinBundle() {
  static std::mutex mu;
  static bool checked = false;
  // checked is set only after a certificate was read, so a failing bundle throws on every call.
  std::lock_guard<std::mutex> l(mu);
  if (checked) return;
  std::string_view pem = BuiltinCABundle();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (bio) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!x) break;
    X509_free(x);
    n++;
  }
  BIO_free(bio);
  // The loop ends on the first failed read, which leaves an error on OpenSSL's queue; clearing it
  // keeps later OpenSSL calls from seeing it.
  ERR_clear_error();
  if (n == 0) throw Crash("invalid PEM");
  checked = true;
}

}  // namespace

namespace detail {

// The shared_ptr is copied under the lock, so a caller keeps the transport it got even after
// NetSetup replaces the slot.
std::shared_ptr<const Transport> CurrentTransport() {
  std::lock_guard<std::mutex> l(g_mu);
  return transportSlot();
}

// Matches "localhost" in any case, with or without a trailing dot, any IPv4 address in 127/8, and
// the IPv6 address ::1.
bool IsLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost" || lower(host) == "localhost.") return true;
  auto ip = GetIP(host);
  if (!ip) return false;
  if (ip->Is4()) return ip->bytes[0] == 127;
  static const IP kV6Loopback = *proxy::ParseIP("::1");
  return *ip == kV6Loopback;
}

EnvProxy EnvProxy::FromEnvironment() {
  EnvProxy e;
  // Under CGI, HTTP_PROXY may come from a request header ("Proxy:"): ignore it there.
  if (!std::getenv("REQUEST_METHOD")) {
    std::string h = getenvAny({"HTTP_PROXY", "http_proxy"});
    e.http = envChoice("HTTP_PROXY", h);
  }
  e.https = envChoice("HTTPS_PROXY", getenvAny({"HTTPS_PROXY", "https_proxy"}));
  std::string_view list = "";
  std::string no_proxy = getenvAny({"NO_PROXY", "no_proxy"});
  list = no_proxy;
  // Entries are comma-separated, trimmed and lowercased; empty ones, as in ", ,", are skipped, and
  // "*" bypasses the proxy for every host and stops the parse.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string p = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      e.no_proxy_all = true;
      break;
    }
    Match m;
    if (auto net = proxy::ParseCIDR(p)) {
      m.net = *net;
      e.no_proxy.push_back(std::move(m));
      continue;
    }
    std::string host = p;
    // For example, "host.test:8080" gives host "host.test" and port "8080", and "[fd00::1]:443"
    // gives an address with a port; an entry with an empty host is dropped.
    if (auto hp = proxy::SplitHostPort(p)) {
      if (hp->first.empty()) continue;
      host = hp->first;
      m.port = hp->second;
    }
    if (auto ip = proxy::ParseIP(host)) {
      m.ip = *ip;
      e.no_proxy.push_back(std::move(m));
      continue;
    }
    // "*.wild.test" and ".corp.lan" match only subdomains; a bare "example.com" becomes
    // ".example.com" with match_host set, so it matches the name itself too.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host[0] != '.') {
      m.match_host = true;
      host.insert(host.begin(), '.');
    }
    m.domain = host;
    e.no_proxy.push_back(std::move(m));
  }
  return e;
}

const EnvProxy::Choice* EnvProxy::For(std::string_view scheme, std::string_view host_in,
                                      std::string_view port, bool proxy_loopback) const {
  // Schemes other than http and https, ftp for one, get no proxy.
  const std::optional<Choice>* c = scheme == "https" ? &https : scheme == "http" ? &http : nullptr;
  if (!c || !*c) return nullptr;
  std::string host = lower(host_in);
  if ((IsLoopbackHost(host) && !proxy_loopback) || no_proxy_all) return nullptr;
  auto ip = proxy::ParseIP(host);
  for (const auto& m : no_proxy) {
    bool port_ok = m.port.empty() || m.port == port;
    // Networks and addresses match addresses; domains match by text, addresses included.
    if (ip && m.net && m.net->Contains(*ip)) return nullptr;
    if (ip && m.ip && *m.ip == *ip && port_ok) return nullptr;
    // The match is a suffix test on the lowercased text: "sub.example.com" ends with
    // ".example.com", while "notexample.com" does not.
    if (!m.domain.empty() && port_ok &&
        (host.ends_with(m.domain) || (m.match_host && host == m.domain.substr(1)))) {
      return nullptr;
    }
  }
  // The pointer is into this EnvProxy and lives as long as it does; the Choice may carry an error
  // rather than a proxy.
  return &**c;
}

}  // namespace detail

std::string_view BuiltinCABundle() { return {kBuiltinCABundle, sizeof kBuiltinCABundle - 1}; }

void SetTransportTestHooks(TransportTestHooks hooks) {
  std::lock_guard<std::mutex> l(g_mu);
  g_hooks = std::move(hooks);
}

// A new transport is built, then swapped in under the lock; an error return leaves the old one in
// place, though proxy::SetDirect has already run by then.
Status NetSetup(const std::string& proxy_uri, bool override_os_certs, bool skip_certs) {
  auto t = std::make_shared<detail::Transport>();
  t->skip_verify = skip_certs;
  auto direct = std::make_shared<timeoutCapableDialer>(kDialTimeout, &RWTimeout());
  t->direct = direct;
  t->dialer = direct;
  proxy::SetDirect(direct);

  if (proxy_uri == "auto") {
    auto d = proxy::FromEnvironment();
    // When the environment yields no proxy dialer, HTTP requests pick their proxy per request from
    // the environment rules.
    if (d == proxy::Direct()) {
      t->http_mode = detail::Transport::HttpProxy::kEnvironment;
      t->env = detail::EnvProxy::FromEnvironment();
    } else {
      t->dialer = d;
    }
  } else if (!proxy_uri.empty()) {
    auto u = proxy::ParseURL(proxy_uri);
    if (!u) return Err(u.error().Wrap("invalid proxy URI"));
    if (u->scheme == "http" || u->scheme == "https") {
      if (u->host.empty()) return Err("invalid proxy URI: no host");
      t->http_mode = detail::Transport::HttpProxy::kFixed;
      t->fixed_proxy = *u;
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      QN_ASSIGN_OR_RETURN(t->dialer, proxy::FromURL(&*u, direct));
    } else {
      return Err("unknown scheme " + u->scheme);
    }
  }

  std::lock_guard<std::mutex> l(g_mu);
  t->proxy_loopback = g_hooks.proxy_loopback;
  // A test dialer replaces both dialers, overriding any proxy dialer chosen above.
  if (g_hooks.dialer) t->direct = t->dialer = g_hooks.dialer;
  // The built-in bundle takes precedence over trust roots from the test hooks.
  if (override_os_certs) {
    checkBuiltinBundle();
    t->roots_pem = std::make_shared<const std::string>(BuiltinCABundle());
  } else if (!g_hooks.trust_roots_pem.empty()) {
    t->roots_pem = std::make_shared<const std::string>(g_hooks.trust_roots_pem);
  }
  t->generation = ++g_generation;
  transportSlot() = std::move(t);
  return Ok();
}

}  // namespace qn::xnet
