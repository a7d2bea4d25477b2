#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "xnet/proxy/proxy.h"

namespace qn::xnet::proxy {

namespace {
constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton wants a NUL-terminated text; anything longer than an IPv6 text is no address.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(s);
  IP ip;
  if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.len = 16;
  if (std::memcmp(ip.bytes.data(), kV4Mapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.len = 4;
  }
  return ip;
}

std::string IP::String() const {
  if (len == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (len != 16) return "<nil>";
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Longest run of zero groups, at least two long; the first one wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

bool IPNet::Contains(const IP& a) const {
  if (a.len != ip.len) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.bytes.data(), ip.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (ip.bytes[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash), pfx = s.substr(slash + 1);
  if (pfx.empty() || pfx.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : pfx) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // A network written in IPv6 form stays a 16-byte network, also when IPv4-mapped.
  bool v6_text = addr.find(':') != std::string_view::npos;
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  if (v6_text && ip->len == 4) {
    IP wide;
    std::memcpy(wide.bytes.data(), kV4Mapped, 12);
    std::memcpy(wide.bytes.data() + 12, ip->bytes.data(), 4);
    wide.len = 16;
    ip = wide;
  }
  if (bits > ip->len * 8) return std::nullopt;
  IPNet n;
  n.bits = bits;
  n.ip.len = ip->len;
  for (int i = 0; i < ip->len; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    n.ip.bytes[i] = ip->bytes[i] & mask;
  }
  return n;
}

}  // namespace qn::xnet::proxy
