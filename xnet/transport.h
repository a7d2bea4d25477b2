// Internal to xnet: the process-wide transport settings that NetSetup builds and every
// client reads at the start of each request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "xnet/proxy/proxy.h"

namespace qn::xnet::detail {

// The proxy variables of the environment for the HTTP proxy choice of "auto", read once.
struct EnvProxy {
  // The proxy for one request scheme: an HTTP(S) proxy URI, a SOCKS dialer, or a value
  // that did not parse (requests then fail with `error`).
  struct Choice {
    std::optional<proxy::URL> url;
    proxy::DialerPtr socks;
    std::string error;
  };
  std::optional<Choice> http, https;
  bool no_proxy_all = false;  // NO_PROXY "*"
  struct Match {
    std::optional<proxy::IPNet> net;
    std::optional<proxy::IP> ip;
    std::string domain;       // ".example.com"
    bool match_host = false;  // "example.com" also matches the domain itself
    std::string port;
  };
  std::vector<Match> no_proxy;

  static EnvProxy FromEnvironment();
  // The proxy for a request of this scheme to host:port, or none.
  // Loopback hosts never get one unless proxy_loopback (tests).
  const Choice* For(std::string_view scheme, std::string_view host, std::string_view port,
                    bool proxy_loopback = false) const;
};

struct Transport {
  uint64_t generation = 0;
  enum class HttpProxy { kNone, kFixed, kEnvironment } http_mode = HttpProxy::kNone;
  proxy::URL fixed_proxy;   // kFixed
  EnvProxy env;             // kEnvironment
  proxy::DialerPtr dialer;  // opens the transport's connections (direct or through SOCKS)
  proxy::DialerPtr direct;  // the time-out dialer
  bool skip_verify = false;
  // Trusted roots in place of the system's ("" for the system's).
  std::shared_ptr<const std::string> roots_pem;
  bool proxy_loopback = false;
};

std::shared_ptr<const Transport> CurrentTransport();

// True for "localhost" and loopback addresses: never sent through a proxy.
bool IsLoopbackHost(std::string_view host);

}  // namespace qn::xnet::detail
