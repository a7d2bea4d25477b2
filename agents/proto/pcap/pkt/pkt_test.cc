/*
 * Tests the decoder against frames built with testframes. A table covers link types, tag stacks,
 * length fields and malformed headers, checked for status, header length and decoded fields.
 * Further tests cover address byte order, reuse of one record, flag masking and timestamp, every
 * truncation of valid frames, status names and NewPacket2's owned copy. decode feeds each frame
 * from an exact-size heap buffer so reads past caplen show under AddressSanitizer, and moves
 * Payload into a thread-local string before freeing it.
 */
#include "agents/proto/pcap/pkt/pkt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/testframes.h"

namespace qn::agents::proto::pcap::pkt {
namespace {

using namespace testframes;
using S = PktDecodeStatus;

// One test frame: its link type, its bytes and the gap between captured and wire length.
struct Frame {
  int dlt;
  Bytes bytes;
  int64_t wireDelta = 0;  // hdr.len = caplen - wireDelta
};

// Decodes from an exact-size heap copy, so that AddressSanitizer sees any read past caplen.
S decode(const Frame& f, TcpPacket& out) {
  // At least one byte, so an empty frame still gets a non-null pointer and is refused on length
  // rather than on null.
  auto* heap = new uint8_t[f.bytes.size() ? f.bytes.size() : 1];
  if (!f.bytes.empty()) std::memcpy(heap, f.bytes.data(), f.bytes.size());
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250000;
  h.caplen = static_cast<uint32_t>(f.bytes.size());
  // A wireDelta of 16 makes the wire length 16 below caplen, the Linux cooked allowance; a
  // negative one makes it longer, as a snaplen cut would.
  h.len = static_cast<uint32_t>(static_cast<int64_t>(f.bytes.size()) - f.wireDelta);
  S s = NewPacketAllocless(h, heap, f.dlt, out);
  // Payload is checked by the caller while still valid: copy it out before freeing.
  static thread_local std::string last;
  last.assign(reinterpret_cast<const char*>(out.Payload.data()), out.Payload.size());
  out.Payload =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(last.data()), last.size());
  delete[] heap;
  return s;
}

std::string payload(const TcpPacket& p) {
  return std::string(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size());
}

// GCC 12 at -O3 takes the vectors of this table's temporaries for possibly uninitialised
// when it destroys them (a known false report of its flow analysis); nothing here is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(NewPacketAllocless, FrameTable) {
  // Default packets; for every kOk case the loop below expects ports 40000 and 9042, the given
  // sequence numbers, flags 0x018 and payload "hello".
  const Bytes v4 = ipv4({});
  const Bytes v6 = ipv6({});
  struct Case {
    const char* name;
    Frame f;
    S want;
    uint16_t headerLen = 0;  // checked on kOk
    // Expected payload; the cases whose length field leaves no room for data set it empty.
    std::string payload = "hello";
  };
  // Cooked header with unknown protocol 0x0004, then 00 00 08 00: the word four bytes on is
  // 0x0800, so the decoder steps over the unknown word and IPv4 starts at 20.
  Bytes sllUnknownThenIp = sll(0x0004, Bytes{0x00, 0x00, 0x08, 0x00});
  sllUnknownThenIp = cat(sllUnknownThenIp, v4);
  // Header lengths are 40 for plain IPv4 (20 + 20) and 60 for IPv6 (40 + 20); options add to them,
  // so ihl 6 gives 44 and doff 8 gives 52.
  const std::vector<Case> cases = {
      {"ethernet ipv4", {kDltEthernet, eth({0x0800}, v4)}, S::kOk, 40},
      {"ethernet ipv6", {kDltEthernet, eth({0x86DD}, v6)}, S::kOk, 60},
      {"802.1Q tag: ip at 18", {kDltEthernet, eth({0x8100, 0x0800}, v4)}, S::kOk, 40},
      {"802.1ad + 802.1Q: ip at 22", {kDltEthernet, eth({0x88A8, 0x8100, 0x0800}, v4)}, S::kOk, 40},
      {"0x9100 tag then ipv6", {kDltEthernet, eth({0x9100, 0x86DD}, v6)}, S::kOk, 60},
      {"ethertype 0: ip at 16", {kDltEthernet, eth({0x0000}, cat({0, 0}, v4))}, S::kOk, 40},
      {"arp", {kDltEthernet, eth({0x0806}, v4)}, S::kEth},
      {"tags only, cut", {kDltEthernet, eth({0x8100, 0x8100}, {})}, S::kShort},
      {"10-byte ethernet", {kDltEthernet, cut(eth({0x0800}, v4), 10)}, S::kShort},
      {"empty frame", {kDltEthernet, {}}, S::kShort},
      {"cooked, caplen = len + 16", {kDltLinuxSll, sll(0x0800, v4), 16}, S::kOk, 40},
      {"cooked, caplen = len", {kDltLinuxSll, sll(0x86DD, v6)}, S::kOk, 60},
      {"cooked, caplen = len + 15", {kDltLinuxSll, sll(0x0800, v4), 15}, S::kLong},
      {"ethernet, caplen = len + 16", {kDltEthernet, eth({0x0800}, v4), 16}, S::kLong},
      {"caplen below len (snaplen cut)", {kDltEthernet, eth({0x0800}, v4), -100}, S::kShort},
      {"cooked vlan", {kDltLinuxSll, sll(0x8100, cat({0, 0x2A, 0x08, 0x00}, v4))}, S::kOk, 40},
      {"cooked unknown word before ip", {kDltLinuxSll, sllUnknownThenIp}, S::kOk, 40},
      {"cooked unknown protocol",
       {kDltLinuxSll, sll(0x0004, cat({0, 0, 0x12, 0x34}, v4))},
       S::kSll},
      {"cooked cut in header", {kDltLinuxSll, cut(sll(0x0800, v4), 15)}, S::kShort},
      {"loopback family 2", {kDltNull, null(2, v4)}, S::kOk, 40},
      {"loopback family 24", {kDltNull, null(24, v6)}, S::kOk, 60},
      {"loopback family 28", {kDltNull, null(28, v6)}, S::kOk, 60},
      {"loopback family 30", {kDltNull, null(30, v6)}, S::kOk, 60},
      {"loopback family 7", {kDltNull, null(7, v6)}, S::kBsd},
      {"loopback 3 bytes", {kDltNull, {2, 0, 0}}, S::kShort},
      {"DLT 276 (cooked v2)", {276, sll(0x0800, v4)}, S::kUnkDlt},
      {"udp", {kDltEthernet, eth({0x0800}, ipv4({.proto = 17}))}, S::kInvIp4},
      {"ihl 4", {kDltEthernet, eth({0x0800}, ipv4({.ihl = 4}))}, S::kInvIp4},
      {"version 6 under 0x0800", {kDltEthernet, eth({0x0800}, v6)}, S::kInvIp4},
      {"ip options: ihl 6", {kDltEthernet, eth({0x0800}, ipv4({.ihl = 6}))}, S::kOk, 44},
      {"ihl 15 past the frame",
       {kDltEthernet, cut(eth({0x0800}, ipv4({.ihl = 15})), 40)},
       S::kShort},
      {"later fragment", {kDltEthernet, eth({0x0800}, ipv4({.frag = 0x00B9}))}, S::kInvIp4},
      {"first fragment (MF, offset 0)",
       {kDltEthernet, eth({0x0800}, ipv4({.frag = 0x2000}))},
       S::kOk,
       40},
      {"don't-fragment", {kDltEthernet, eth({0x0800}, ipv4({.frag = 0x4000}))}, S::kOk, 40},
      {"tcp doff 4", {kDltEthernet, eth({0x0800}, ipv4({.t = {.doff = 4}}))}, S::kInvTcp4},
      {"tcp options: doff 8", {kDltEthernet, eth({0x0800}, ipv4({.t = {.doff = 8}}))}, S::kOk, 52},
      {"tcp cut after 20 of 32",
       {kDltEthernet, cut(eth({0x0800}, ipv4({.t = {.doff = 8}})), 54)},
       S::kShort},
      {"total length = H + T", {kDltEthernet, eth({0x0800}, ipv4({.total = 40}))}, S::kOk, 40, ""},
      {"total length below H + T", {kDltEthernet, eth({0x0800}, ipv4({.total = 39}))}, S::kInv4},
      {"total length past the frame",
       {kDltEthernet, eth({0x0800}, ipv4({.total = 46}))},
       S::kShort},
      {"ethernet padding after the segment",
       {kDltEthernet, cat(eth({0x0800}, ipv4({})), Bytes(11, 0))},
       S::kOk,
       40},
      {"ipv6 hop-by-hop", {kDltEthernet, eth({0x86DD}, ipv6({.next = 0}))}, S::kInvIp6},
      {"ipv6 udp", {kDltEthernet, eth({0x86DD}, ipv6({.next = 17}))}, S::kInvIp6},
      {"version 4 under 0x86DD", {kDltEthernet, eth({0x86DD}, cat(v4, Bytes(20, 0)))}, S::kInvIp6},
      {"ipv6 cut at 39", {kDltEthernet, cut(eth({0x86DD}, v6), 14 + 39)}, S::kShort},
      {"ipv6 tcp doff 2", {kDltEthernet, eth({0x86DD}, ipv6({.t = {.doff = 2}}))}, S::kInvTcp6},
      {"ipv6 payload length below T", {kDltEthernet, eth({0x86DD}, ipv6({.plen = 19}))}, S::kInv6},
      {"ipv6 payload length = T",
       {kDltEthernet, eth({0x86DD}, ipv6({.plen = 20}))},
       S::kOk,
       60,
       ""},
      {"ipv6 payload length past the frame",
       {kDltEthernet, eth({0x86DD}, ipv6({.plen = 26}))},
       S::kShort},
  };
  // Statuses are compared as names so failures print readable text; field checks run only on kOk,
  // since a refusal may leave fields partly written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPacket p;
    S got = decode(c.f, p);
    EXPECT_EQ(String(got), String(c.want));
    if (got != S::kOk) continue;
    EXPECT_EQ(p.HeaderLen, c.headerLen);
    EXPECT_EQ(payload(p), c.payload);
    EXPECT_EQ(p.Source, 40000);
    EXPECT_EQ(p.Dest, 9042);
    EXPECT_EQ(p.Seq, 0x01020304u);
    EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
    EXPECT_EQ(p.Flags, 0x018);
    EXPECT_EQ(p.IsIPv4, c.headerLen != 60) << "IPv6 frames of the table have 60 header bytes";
  }
}
#pragma GCC diagnostic pop

TEST(NewPacketAllocless, AddressWordsAreInNetworkByteOrder) {
  TcpPacket p;
  ASSERT_EQ(decode({kDltEthernet, eth({0x0800}, ipv4({}))}, p), S::kOk);
  const uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(&p.SrcAddr0, src, 4), 0);
  EXPECT_EQ(std::memcmp(&p.DstAddr0, dst, 4), 0);
  EXPECT_TRUE(p.IsIPv4);

  ASSERT_EQ(decode({kDltEthernet, eth({0x86DD}, ipv6({}))}, p), S::kOk);
  uint8_t want[16];
  uint32_t got[4] = {p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3};
  for (int i = 0; i < 16; ++i) want[i] = static_cast<uint8_t>(0x10 + i);
  EXPECT_EQ(std::memcmp(got, want, 16), 0);
  uint32_t gotDst[4] = {p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3};
  for (int i = 0; i < 16; ++i) want[i] = static_cast<uint8_t>(0x20 + i);
  EXPECT_EQ(std::memcmp(gotDst, want, 16), 0);
  EXPECT_FALSE(p.IsIPv4);
}

// The allocation-free record is reused: no packet may read as the previous one's version or
// keep its address words.
TEST(NewPacketAllocless, ReusedRecordTakesNothingFromThePreviousPacket) {
  // Marks set first so the end can check that decoding never touches them.
  TcpPacket p;
  p.IsRequest = true;
  p.Saved = true;
  ASSERT_EQ(decode({kDltEthernet, eth({0x86DD}, ipv6({}))}, p), S::kOk);
  ASSERT_FALSE(p.IsIPv4);
  // Ensures the IPv6 packet filled a high address word, so the following IPv4 decode has something
  // to clear.
  ASSERT_NE(p.SrcAddr3, 0u);
  ASSERT_EQ(decode({kDltEthernet, eth({0x0800}, ipv4({}))}, p), S::kOk);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  ASSERT_EQ(decode({kDltNull, null(30, ipv6({}))}, p), S::kOk);
  EXPECT_FALSE(p.IsIPv4);
  // An IPv6 frame refused after the version step is not left marked as IPv4 either.
  ASSERT_EQ(decode({kDltEthernet, eth({0x0800}, ipv4({}))}, p), S::kOk);
  // Hop-by-hop as next header is refused in ipv6 after IsIPv4 has already been cleared.
  ASSERT_EQ(decode({kDltEthernet, eth({0x86DD}, ipv6({.next = 0}))}, p), S::kInvIp6);
  EXPECT_FALSE(p.IsIPv4);
  // The stream reader's marks are its own.
  EXPECT_TRUE(p.IsRequest);
  EXPECT_TRUE(p.Saved);
}

// doff 15 gives a 60-byte TCP header, so HeaderLen is 20 + 60 = 80; decode's tv_usec of 250000 is
// 250 ms.
TEST(NewPacketAllocless, FlagsAreTheLowNineBitsAndTimestampComesFromTheHeader) {
  TcpPacket p;
  ASSERT_EQ(decode({kDltEthernet, eth({0x0800}, ipv4({.t = {.flags = 0x1FF, .doff = 15}}))}, p),
            S::kOk);
  EXPECT_EQ(p.Flags, 0x1FF);
  EXPECT_EQ(p.HeaderLen, 80);
  EXPECT_EQ(p.Timestamp.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
}

// Every prefix of a valid frame of each link type is refused or decoded, never read past.
TEST(NewPacketAllocless, EveryTruncationStaysInBounds) {
  // Stacked tags, IP and TCP options, a cooked VLAN tag and loopback, so cuts land inside every
  // kind of header.
  const std::vector<Frame> frames = {
      {kDltEthernet, eth({0x88A8, 0x8100, 0x0800}, ipv4({.ihl = 7, .t = {.doff = 9}}))},
      {kDltEthernet, eth({0x86DD}, ipv6({.t = {.doff = 10}}))},
      {kDltLinuxSll, sll(0x8100, cat({0, 1, 0x86, 0xDD}, ipv6({})))},
      {kDltNull, null(2, ipv4({}))},
  };
  for (const auto& f : frames) {
    // Each prefix has len equal to its caplen, so the length comparison passes and only the bounds
    // checks can refuse; the declared IP lengths reach past every prefix, so kOk is never right.
    for (size_t n = 0; n < f.bytes.size(); ++n) {
      TcpPacket p;
      S s = decode({f.dlt, cut(f.bytes, n)}, p);
      EXPECT_NE(s, S::kOk) << "dlt " << f.dlt << " cut at " << n;
    }
  }
}

TEST(PktDecodeStatus, Names) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  // Every status value maps to its name in enum order.
  for (int i = 0; i < kNumStatuses; ++i) EXPECT_EQ(String(static_cast<S>(i)), want[i]) << i;
  // 13 is kUnknown itself; 200 lies past the table and falls back to the same name.
  EXPECT_EQ(String(static_cast<S>(13)), "unknown");
  EXPECT_EQ(String(static_cast<S>(200)), "unknown");
}

TEST(NewPacket2, OwnsACopyOfTheCapturedBytes) {
  Bytes frame = eth({0x0800}, ipv4({.t = {.payload = "SELECT 1"}}));
  pcap_pkthdr h{};
  // Equal lengths pass the captured-against-wire comparison.
  h.caplen = h.len = static_cast<uint32_t>(frame.size());
  auto p = NewPacket2(h, frame.data(), kDltEthernet);
  ASSERT_TRUE(p.has_value());
  TcpPacket kept = *p;  // copies share the bytes
  // Dropping the optional, then wiping and freeing the source, leaves the shared copy as the only
  // place the payload can still be read.
  p.reset();
  std::fill(frame.begin(), frame.end(), 0);  // libpcap reuses its buffer
  frame.clear();
  frame.shrink_to_fit();
  EXPECT_EQ(payload(kept), "SELECT 1");
  EXPECT_EQ(kept.Source, 40000);
  ASSERT_TRUE(kept.Owned);
  EXPECT_GE(kept.Payload.data(), kept.Owned.get());

  // UDP is refused, so NewPacket2 returns no packet.
  Bytes udp = eth({0x0800}, ipv4({.proto = 17}));
  h.caplen = h.len = static_cast<uint32_t>(udp.size());
  EXPECT_FALSE(NewPacket2(h, udp.data(), kDltEthernet).has_value());
}

}  // namespace
}  // namespace qn::agents::proto::pcap::pkt
