// IP addresses and networks as values (part of qn::xnet::proxy; included by proxy.h).
//
// An IPv4 address, also one written in IPv4-mapped IPv6 form, is kept in its 4-byte form;
// every other address in its 16-byte form. String gives the canonical text: dotted IPv4,
// or compressed lower-case IPv6 (the longest run of two or more zero groups, the first on
// a tie, written as "::"). Plain values; safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qn::xnet::proxy {

struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  bool Is4() const { return len == 4; }
  std::span<const uint8_t> Bytes() const { return {bytes.data(), len}; }
  std::string String() const;
  bool operator==(const IP& o) const {
    return Bytes().size() == o.Bytes().size() &&
           std::equal(Bytes().begin(), Bytes().end(), o.Bytes().begin());
  }
};

// An IPv4 or IPv6 address text (no brackets, no zone); none otherwise.
std::optional<IP> ParseIP(std::string_view s);

// A network in CIDR form ("10.0.0.0/8", "fe80::/10").
struct IPNet {
  IP ip;  // the network address (host bits cleared)
  int bits = 0;
  bool Contains(const IP& a) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace qn::xnet::proxy
