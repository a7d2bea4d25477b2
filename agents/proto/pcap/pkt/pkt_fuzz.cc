// Fuzz harness of the packet decoder. Input: a link-type selector byte, a wire-length mode
// byte, then the captured frame. What must hold: a known status; a decoded payload lies
// inside the captured bytes after the headers; a record reused from a different packet
// decodes to the same fields as a fresh one; the allocating path agrees and owns its copy.
#include <cstring>

#include "agents/proto/pcap/pkt/pkt.h"
#include "base/fuzz/fuzz.h"

namespace pk = qn::agents::proto::pcap::pkt;

namespace {

bool sameFields(const pk::TcpPacket& a, const pk::TcpPacket& b) {
  return a.DstAddr0 == b.DstAddr0 && a.DstAddr1 == b.DstAddr1 && a.DstAddr2 == b.DstAddr2 &&
         a.DstAddr3 == b.DstAddr3 && a.SrcAddr0 == b.SrcAddr0 && a.SrcAddr1 == b.SrcAddr1 &&
         a.SrcAddr2 == b.SrcAddr2 && a.SrcAddr3 == b.SrcAddr3 && a.AckSeq == b.AckSeq &&
         a.Seq == b.Seq && a.Source == b.Source && a.Dest == b.Dest && a.Flags == b.Flags &&
         a.HeaderLen == b.HeaderLen && a.IsIPv4 == b.IsIPv4 && a.Timestamp == b.Timestamp &&
         a.Payload.size() == b.Payload.size() &&
         std::memcmp(a.Payload.data(), b.Payload.data(), a.Payload.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::fuzz::Input in(data, size);
  static constexpr int kDlts[] = {pk::kDltNull, pk::kDltEthernet, pk::kDltLinuxSll, 276};
  const int dlt = kDlts[in.Byte() % 4];
  const uint8_t mode = in.Byte();
  const auto frame = in.Rest();  // ends where the fuzzer's buffer ends

  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = mode;
  h.caplen = static_cast<uint32_t>(frame.size());
  switch (mode % 4) {
    case 0:
      h.len = h.caplen;
      break;
    case 1:
      h.len = h.caplen - 16;
      break;  // Linux cooked's allowance (wraps when small)
    case 2:
      h.len = h.caplen + 1;
      break;
    case 3:
      h.len = h.caplen - 1;
      break;
  }

  pk::TcpPacket fresh;
  const auto s = pk::NewPacketAllocless(h, frame.data(), dlt, fresh);
  QN_FUZZ_CHECK(static_cast<int>(s) < pk::kNumStatuses && s != pk::PktDecodeStatus::kUnknown);

  // The same frame into a record left full by another packet.
  pk::TcpPacket reused;
  reused.DstAddr0 = reused.DstAddr1 = reused.DstAddr2 = reused.DstAddr3 = 0xA5A5A5A5;
  reused.SrcAddr0 = reused.SrcAddr1 = reused.SrcAddr2 = reused.SrcAddr3 = 0x5A5A5A5A;
  reused.Seq = reused.AckSeq = 7;
  reused.IsIPv4 = false;
  QN_FUZZ_CHECK(pk::NewPacketAllocless(h, frame.data(), dlt, reused) == s);

  auto owned = pk::NewPacket2(h, frame.data(), dlt);
  QN_FUZZ_CHECK(owned.has_value() == (s == pk::PktDecodeStatus::kOk));
  if (s != pk::PktDecodeStatus::kOk) return 0;

  const uint8_t* begin = frame.data();
  const uint8_t* end = begin + frame.size();
  QN_FUZZ_CHECK(fresh.HeaderLen >= 40 && fresh.HeaderLen <= frame.size());
  QN_FUZZ_CHECK(fresh.Payload.data() >= begin + fresh.HeaderLen);
  QN_FUZZ_CHECK(fresh.Payload.data() + fresh.Payload.size() <= end);
  QN_FUZZ_CHECK(sameFields(fresh, reused));
  if (fresh.IsIPv4)
    QN_FUZZ_CHECK((fresh.SrcAddr1 | fresh.SrcAddr2 | fresh.SrcAddr3 | fresh.DstAddr1 |
                   fresh.DstAddr2 | fresh.DstAddr3) == 0);
  QN_FUZZ_CHECK(sameFields(fresh, *owned));
  QN_FUZZ_CHECK(owned->Owned && owned->Payload.data() >= owned->Owned.get() &&
                owned->Payload.data() + owned->Payload.size() <= owned->Owned.get() + frame.size());
  return 0;
}
