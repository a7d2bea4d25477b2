// Decoding of one captured link-layer frame into a TCP segment.
//
// NewPacketAllocless reads the libpcap packet header and the captured bytes of an Ethernet
// (DLT 1, with any number of 802.1Q / 802.1ad tags), Linux cooked (DLT 113) or BSD loopback
// (DLT 0) frame holding IPv4 or IPv6 with TCP, and fills the caller's record; it allocates
// nothing and its Payload is a view into the captured bytes, valid only as long as they are.
// Every read is checked against the captured length first: a frame too short for what it
// declares is refused with status "short" and never read past its end.
//
// NewPacket2 does the same into a new record that owns a copy of the captured bytes (libpcap
// reuses its buffer once its callback returns), so the packet and copies of it may be kept.
//
// Decoding is a pure function of its inputs; a record belongs to one thread at a time.
#pragma once

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qn::agents::proto::pcap::pkt {

// Why a frame was or was not decoded; the values index the capture's refusal counters.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,
  kLong = 1,      // captured length greater than the wire length
  kShort = 2,     // captured length smaller than the wire length, or than a header needs
  kSll = 3,       // Linux cooked header with an unhandled protocol
  kEth = 4,       // Ethernet frame with an unhandled ethertype
  kBsd = 5,       // loopback header with an unhandled address family
  kUnkDlt = 6,    // unhandled link-layer type
  kInvIp4 = 7,    // not IPv4 carrying TCP, header below 20 bytes, or a later fragment
  kInvTcp4 = 8,   // TCP header below 20 bytes in IPv4
  kInv4 = 9,      // IPv4 total length smaller than the two headers
  kInvIp6 = 10,   // not IPv6 with TCP as the next header
  kInvTcp6 = 11,  // TCP header below 20 bytes in IPv6
  kInv6 = 12,     // IPv6 payload length smaller than the TCP header
  kUnknown = 13,  // a refusal whose cause the counting path does not learn
};
inline constexpr int kNumStatuses = 14;

// "ok", "long", ... ; 14 and above are "unknown".
std::string String(PktDecodeStatus s);

// libpcap link-layer types handled.
inline constexpr int kDltNull = 0;  // BSD loopback: 32-bit family in host order
inline constexpr int kDltEthernet = 1;
inline constexpr int kDltLinuxSll = 113;  // Linux cooked capture v1

struct TcpPacket {
  // Addresses as the 32-bit words of the IP header, in network byte order (the word's
  // bytes in memory are the header's bytes); IPv4 uses only word 0, the others are 0.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;     // host order
  uint32_t Seq = 0;        // host order
  uint16_t Source = 0;     // host order
  uint16_t Dest = 0;       // host order
  uint16_t Flags = 0;      // NS CWR ECE URG ACK PSH RST SYN FIN: the low 9 bits
  uint16_t HeaderLen = 0;  // IP header plus TCP header, bytes
  bool IsRequest = false;  // kept for the stream reader; decoding leaves it alone
  bool Saved = false;      // kept for the stream reader; decoding leaves it alone
  bool IsIPv4 = false;
  std::chrono::system_clock::time_point Timestamp;
  std::span<const uint8_t> Payload;
  // The captured bytes Payload points into when the packet owns them (NewPacket2);
  // empty for the allocation-free path, whose bytes belong to libpcap.
  std::shared_ptr<const uint8_t[]> Owned;
};

// Decodes the frame of `hdr`/`bytes` (hdr.caplen bytes) of link type `dlt` into `out`.
// Only on kOk are all decoded fields meaningful; on a refusal some may have been written.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* bytes, int dlt,
                                   TcpPacket& out);

// A new packet owning a copy of the captured bytes, or none when the status is not kOk.
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, const uint8_t* bytes, int dlt);

}  // namespace qn::agents::proto::pcap::pkt
