// Dialers from proxy URIs and from the environment, and the per-host bypass rules.
#include <cstdlib>

#include "xnet/proxy/proxy.h"

namespace qn::xnet::proxy {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<DialerPtr> FromURL(const URL* u, DialerPtr forward) {
  if (!u || u->host.empty() || u->scheme.empty()) return Err("proxy: invalid URL");
  std::optional<Auth> auth;
  if (u->has_user) auth = Auth{u->user, u->has_password ? u->password : ""};
  std::string host = u->host;
  if (!SplitHostPort(host)) {
    host += ":1080";
    if (!SplitHostPort(host)) return Err("proxy: invalid Host " + host);
  } else {
    std::string port = SplitHostPort(host)->second;
    uint32_t p = 0;
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok || p < 1 || p > 65535) return Err("proxy: invalid port in " + host);
  }
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return DialerPtr(std::make_shared<socks5>(host, std::move(auth), std::move(forward)));
  }
  return Err("proxy: unknown scheme: " + u->scheme);
}

DialerPtr fromEnvironment(const char* name) {
  std::string v = getenvText(name);
  if (v.empty()) return nullptr;
  if (v.find("://") == std::string::npos) v = "socks://" + v;
  auto u = ParseURL(v);
  if (!u) return nullptr;
  auto d = FromURL(&*u, Direct());
  if (!d) return nullptr;
  std::string no_proxy = getenvText("NO_PROXY");
  if (no_proxy.empty()) no_proxy = getenvText("no_proxy");
  if (no_proxy.empty()) return *d;
  auto per = std::make_shared<PerHost>(*d, Direct());
  per->AddFromString(no_proxy);
  return per;
}

DialerPtr FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = fromEnvironment(name)) return d;
  }
  return Direct();
}

void PerHost::AddFromString(std::string_view s) {
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    if (!item.empty()) {
      if (item.find('/') != std::string_view::npos) {
        if (auto n = ParseCIDR(item)) bypassNetworks_.push_back(*n);
      } else if (auto ip = ParseIP(item)) {
        bypassIPs_.push_back(*ip);
      } else if (item.starts_with("*.")) {
        std::string zone(item.substr(1));
        if (zone.ends_with('.')) zone.pop_back();
        if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
        bypassZones_.push_back(std::move(zone));
      } else {
        std::string name(item);
        if (name.ends_with('.')) name.pop_back();
        bypassHosts_.push_back(std::move(name));
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
}

const DialerPtr& PerHost::dialerForRequest(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypassNetworks_) {
      if (n.Contains(*ip)) return bypass_;
    }
    for (const auto& b : bypassIPs_) {
      if (b == *ip) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypassHosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

Result<std::unique_ptr<Conn>> PerHost::Dial(const Context& ctx, std::string_view network,
                                            std::string_view address) const {
  QN_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  return dialerForRequest(hp.first)->Dial(ctx, network, address);
}

}  // namespace qn::xnet::proxy
