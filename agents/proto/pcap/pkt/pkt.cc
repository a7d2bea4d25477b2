/*
 * Decodes one libpcap-captured frame into a TcpPacket in stages. NewPacketAllocless compares
 * captured and wire length and sets the timestamp. linkLayer then walks the link header, stepping
 * over tag words, to find the IP version and offset. ipv4 or ipv6 validates that header and the
 * TCP header behind it before tcpFields copies ports, sequence numbers and flags. Each offset is
 * tested with covers against the captured length before it is read, so a truncated frame yields
 * kShort; Payload points into the caller's bytes, and NewPacket2 rebases it onto a shared copy it
 * owns.
 */
#include "agents/proto/pcap/pkt/pkt.h"

#include <array>
#include <cstring>

namespace qn::agents::proto::pcap::pkt {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEther8021Q = 0x8100;
constexpr uint16_t kEtherQinQ = 0x9100;
constexpr uint16_t kEther8021AD = 0x88A8;

constexpr uint8_t kProtoTcp = 6;

constexpr size_t kSllHeader = 16;
constexpr size_t kEthHeader = 14;
constexpr size_t kNullHeader = 4;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;

// Callers check the bounds before each of these.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
// Copies four bytes unchanged, so address words hold the header's bytes in memory order.
uint32_t word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool isVlan(uint16_t t) { return t == kEther8021Q || t == kEtherQinQ || t == kEther8021AD; }

enum class Ip { kNone, kV4, kV6 };

// Result of linkLayer: on kOk, the IP version found and the byte offset of its header in the
// frame.
struct Link {
  PktDecodeStatus status = PktDecodeStatus::kOk;
  Ip ip = Ip::kNone;
  size_t at = 0;  // offset of the IP header
};

// The looping cases test cap < header before pos > cap - header, so the unsigned subtraction
// cannot wrap. Example, Ethernet with one 802.1Q tag: the word at 12 is 0x8100, so pos becomes 4;
// the word at 16 is 0x0800, so IPv4 starts at 4 + 14 = 18.
Link linkLayer(const uint8_t* b, size_t cap, int dlt) {
  switch (dlt) {
    case kDltLinuxSll:
      for (size_t pos = 0;; pos += 4) {
        if (cap < kSllHeader || pos > cap - kSllHeader) return {PktDecodeStatus::kShort};
        uint16_t proto = be16(b + pos + 14);
        if (proto == kEtherIPv4) return {PktDecodeStatus::kOk, Ip::kV4, pos + kSllHeader};
        if (proto == kEtherIPv6) return {PktDecodeStatus::kOk, Ip::kV6, pos + kSllHeader};
        if (isVlan(proto)) continue;
        // An unknown protocol word followed by an IP ethertype: a tag this reader does not
        // name, stepped over like the others.
        if (pos + 20 > cap) return {PktDecodeStatus::kShort};
        // An IP ethertype four bytes on lets the loop continue, and the next pass reads it as its
        // protocol word, placing IP at pos + 20; anything else is kSll.
        uint16_t next = be16(b + pos + 18);
        if (next != kEtherIPv4 && next != kEtherIPv6) return {PktDecodeStatus::kSll};
      }
    case kDltEthernet:
      for (size_t pos = 0;; pos += 4) {
        if (cap < kEthHeader || pos > cap - kEthHeader) return {PktDecodeStatus::kShort};
        uint16_t type = be16(b + pos + 12);
        if (type == kEtherIPv4) return {PktDecodeStatus::kOk, Ip::kV4, pos + kEthHeader};
        if (type == kEtherIPv6) return {PktDecodeStatus::kOk, Ip::kV6, pos + kEthHeader};
        if (isVlan(type)) continue;
        // Ethertype 0 is taken as IPv4 two bytes further on, so IP starts at pos + 16 instead of
        // pos + 14.
        if (type == 0x0000) return {PktDecodeStatus::kOk, Ip::kV4, pos + 16};
        return {PktDecodeStatus::kEth};
      }
    case kDltNull: {
      if (cap < kNullHeader) return {PktDecodeStatus::kShort};
      uint32_t family = word(b);  // host byte order, as the capturing host wrote it
      if (family == 2) return {PktDecodeStatus::kOk, Ip::kV4, kNullHeader};
      if (family == 24 || family == 28 || family == 30)
        return {PktDecodeStatus::kOk, Ip::kV6, kNullHeader};
      return {PktDecodeStatus::kBsd};
    }
    default:
      return {PktDecodeStatus::kUnkDlt};
  }
}

// Whether [at, at + n) lies inside the captured bytes.
bool covers(size_t cap, size_t at, size_t n) { return at <= cap && n <= cap - at; }

// TCP header at `tcp`, at least 20 bytes already checked; fills ports, numbers, flags.
void tcpFields(const uint8_t* tcp, TcpPacket& out) {
  out.Source = be16(tcp);
  out.Dest = be16(tcp + 2);
  out.Seq = be32(tcp + 4);
  out.AckSeq = be32(tcp + 8);
  // Bytes 12-13 hold the data-offset nibble, three reserved bits and nine flag bits; the mask
  // keeps the nine.
  out.Flags = be16(tcp + 12) & 0x1FF;
}

// Each length is checked with covers before it is read or used: the fixed 20 bytes, the IHL
// length, the TCP minimum, the data-offset length, then the payload. Example: IHL 5, data offset 8
// and total length 60 give hl 20, tl 32 and an 8-byte payload.
PktDecodeStatus ipv4(const uint8_t* b, size_t cap, size_t ip, TcpPacket& out) {
  if (!covers(cap, ip, kIPv4MinHeader)) return PktDecodeStatus::kShort;
  const uint8_t* h = b + ip;
  if (h[0] >> 4 != 4 || h[9] != kProtoTcp) return PktDecodeStatus::kInvIp4;
  size_t hl = static_cast<size_t>(h[0] & 0x0F) * 4;
  if (hl < kIPv4MinHeader) return PktDecodeStatus::kInvIp4;
  if (!covers(cap, ip, hl)) return PktDecodeStatus::kShort;
  // A later fragment carries no TCP header: what sits there is payload of the segment.
  if ((be16(h + 6) & 0x1FFF) != 0) return PktDecodeStatus::kInvIp4;
  out.SrcAddr0 = word(h + 12);
  out.DstAddr0 = word(h + 16);
  // Clearing the unused words keeps a reused record from holding a previous IPv6 packet's address.
  out.SrcAddr1 = out.SrcAddr2 = out.SrcAddr3 = 0;
  out.DstAddr1 = out.DstAddr2 = out.DstAddr3 = 0;
  size_t tcp = ip + hl;
  if (!covers(cap, tcp, kTcpMinHeader)) return PktDecodeStatus::kShort;
  size_t tl = static_cast<size_t>(b[tcp + 12] >> 4) * 4;
  if (tl < kTcpMinHeader) return PktDecodeStatus::kInvTcp4;
  if (!covers(cap, tcp, tl)) return PktDecodeStatus::kShort;
  // Payload length comes from the total length, not from cap, so Ethernet padding after the
  // segment stays out of Payload.
  size_t total = be16(h + 2);
  if (total < hl + tl) return PktDecodeStatus::kInv4;
  size_t len = total - hl - tl;
  if (!covers(cap, tcp + tl, len)) return PktDecodeStatus::kShort;
  tcpFields(b + tcp, out);
  out.HeaderLen = static_cast<uint16_t>(hl + tl);
  out.Payload = std::span<const uint8_t>(b + tcp + tl, len);
  return PktDecodeStatus::kOk;
}

PktDecodeStatus ipv6(const uint8_t* b, size_t cap, size_t ip, TcpPacket& out) {
  // Cleared before any check, so a reused record is not left marked IPv4 when this frame is
  // refused.
  out.IsIPv4 = false;
  if (!covers(cap, ip, kIPv6Header)) return PktDecodeStatus::kShort;
  const uint8_t* h = b + ip;
  if (h[0] >> 4 != 6 || h[6] != kProtoTcp) return PktDecodeStatus::kInvIp6;
  out.SrcAddr0 = word(h + 8);
  out.SrcAddr1 = word(h + 12);
  out.SrcAddr2 = word(h + 16);
  out.SrcAddr3 = word(h + 20);
  out.DstAddr0 = word(h + 24);
  out.DstAddr1 = word(h + 28);
  out.DstAddr2 = word(h + 32);
  out.DstAddr3 = word(h + 36);
  size_t tcp = ip + kIPv6Header;
  if (!covers(cap, tcp, kTcpMinHeader)) return PktDecodeStatus::kShort;
  size_t tl = static_cast<size_t>(b[tcp + 12] >> 4) * 4;
  if (tl < kTcpMinHeader) return PktDecodeStatus::kInvTcp6;
  if (!covers(cap, tcp, tl)) return PktDecodeStatus::kShort;
  // Because the next header must be TCP, the payload length counts the TCP header plus its data.
  size_t plen = be16(h + 4);
  if (plen < tl) return PktDecodeStatus::kInv6;
  size_t len = plen - tl;
  if (!covers(cap, tcp + tl, len)) return PktDecodeStatus::kShort;
  tcpFields(b + tcp, out);
  out.HeaderLen = static_cast<uint16_t>(kIPv6Header + tl);
  out.Payload = std::span<const uint8_t>(b + tcp + tl, len);
  return PktDecodeStatus::kOk;
}

}  // namespace

std::string String(PktDecodeStatus s) {
  static constexpr std::array<const char*, kNumStatuses> kNames = {
      "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
      "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  auto i = static_cast<size_t>(s);
  return i < kNames.size() ? kNames[i] : "unknown";
}

// A captured length unequal to the wire length is refused before any byte is read, unless a Linux
// cooked capture is exactly 16 longer: caplen 56 with len 40 passes, caplen 55 with len 40 is
// kLong.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* bytes, int dlt,
                                   TcpPacket& out) {
  const uint64_t cap = hdr.caplen, wire = hdr.len;
  // Linux cooked captures may report the wire length without their own 16-byte header.
  if (cap != wire && !(dlt == kDltLinuxSll && cap == wire + kSllHeader))
    return cap < wire ? PktDecodeStatus::kShort : PktDecodeStatus::kLong;
  out.Timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(hdr.ts.tv_sec) + std::chrono::microseconds(hdr.ts.tv_usec)));
  // Set here and cleared only by ipv6, so a refusal in the link layer leaves it true.
  out.IsIPv4 = true;
  // A null buffer passes only with cap 0, where no byte is read: each handled link type refuses
  // with kShort first, and an unknown one reads nothing.
  if (bytes == nullptr && cap != 0) return PktDecodeStatus::kShort;
  Link link = linkLayer(bytes, cap, dlt);
  if (link.status != PktDecodeStatus::kOk) return link.status;
  return link.ip == Ip::kV4 ? ipv4(bytes, cap, link.at, out) : ipv6(bytes, cap, link.at, out);
}

// Copies only after kOk, allocating at least one byte so a zero caplen still allocates, then
// rebases Payload by its offset into the original bytes.
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, const uint8_t* bytes, int dlt) {
  TcpPacket p;
  if (NewPacketAllocless(hdr, bytes, dlt, p) != PktDecodeStatus::kOk) return std::nullopt;
  // Only decoded packets pay for the copy; the payload is moved onto it.
  auto copy = std::make_shared_for_overwrite<uint8_t[]>(hdr.caplen ? hdr.caplen : 1);
  std::memcpy(copy.get(), bytes, hdr.caplen);
  size_t at = static_cast<size_t>(p.Payload.data() - bytes);
  p.Payload = std::span<const uint8_t>(copy.get() + at, p.Payload.size());
  p.Owned = std::move(copy);
  return p;
}

}  // namespace qn::agents::proto::pcap::pkt
