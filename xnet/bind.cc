// Bind strings: address-and-port texts of listening sockets, parsed and normalised.
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "xnet/xnet.h"

namespace qn::xnet {

namespace {

// A decimal port from 0 to 65535 (leading zeros allowed, no sign).
std::optional<uint16_t> parsePort(std::string_view s) {
  // Checking the bound after each digit keeps v from overflowing: "0080" gives 80, and "65536"
  // fails.
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Splits at every separator and always keeps the final part, so k separators give k+1 parts and a
// text with none gives itself.
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.push_back(s);
  return out;
}

struct AddrPort {
  IP ip;
  uint16_t port;
};

std::optional<AddrPort> withPort(std::string_view host, std::string_view port) {
  auto p = parsePort(port);
  if (!p) return std::nullopt;
  auto ip = GetIP(host);
  if (!ip) return std::nullopt;
  return AddrPort{*ip, *p};
}

std::optional<AddrPort> parseAddrPort(std::string_view s) {
  if (s.size() < 3) return std::nullopt;
  // The bracketed text must split on "]:" into exactly two parts: "[::1]:80]:81" gives three and
  // fails, and "[:]:80" has a one-character address and fails.
  if (s.front() == '[') {
    auto parts = splitAll(s.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1 || parts[1].empty()) return std::nullopt;
    return withPort(parts[0], parts[1]);
  }
  auto parts = splitAll(s, ":");
  if (parts.size() == 2 && parts[0].size() > 6 && !parts[1].empty()) {
    return withPort(parts[0], parts[1]);
  }
  // "0:port" means every address, so "0:22" becomes [::]:22.
  if (parts.size() == 2 && parts[0] == "0" && !parts[1].empty()) {
    auto p = parsePort(parts[1]);
    if (!p) return std::nullopt;
    return AddrPort{*proxy::ParseIP("::"), *p};
  }
  // More than one colon is read as unbracketed IPv6 with the port after the last colon: "::1:9042"
  // gives "::1" and 9042, while "::1" gives ":" and 1 and fails.
  if (parts.size() > 2) {
    size_t last = s.rfind(':');
    return withPort(s.substr(0, last), s.substr(last + 1));
  }
  return std::nullopt;
}

// Any colon marks IPv6, which is bracketed so the port stays apart.
std::string joinBind(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace

// A leading bracket needs a closing one, so "[::1" fails; text of one character or less fails at
// once.
std::optional<IP> GetIP(std::string_view s) {
  if (s.size() <= 1) return std::nullopt;
  if (s.front() == '[') {
    if (s.back() != ']') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  return proxy::ParseIP(s);
}

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? ip->String() : std::string();
}

std::string GetBindStr(std::string_view s) {
  auto ap = parseAddrPort(s);
  if (!ap) return {};
  return joinBind(ap->ip.String(), ap->port);
}

// Unlike GetBindStr, the host may be a name. Any of " ,@!" rejects the text, the last colon splits
// off the port, and one outer bracket pair is stripped; any other bracket rejects, as in
// "[a]b]:80". Failure gives {"", 0}.
std::pair<std::string, int> SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == s.size() - 1) return {"", 0};
  std::string_view host = s.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = parsePort(s.substr(colon + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

// A literal bind string is returned as it is; otherwise the host is resolved, and each address is
// printed numerically, normalised and joined to the port, with repeats dropped in resolver order.
// Any failure gives an empty list.
std::vector<std::string> GetOrResolveBindStr(std::string_view s) {
  std::string bind = GetBindStr(s);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(s);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only stops the resolver from listing each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    std::string ip = GetIPStr(text);
    // An address that GetIPStr rejects, such as one with a zone suffix like fe80::1%eth0, is
    // skipped.
    if (ip.empty()) continue;
    std::string b = joinBind(ip, static_cast<uint16_t>(port));
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  return out;
}

}  // namespace qn::xnet
