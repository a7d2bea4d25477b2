// Packet decoding throughput over an in-memory capture of mixed sizes and link layers
// (Ethernet with and without tags, Linux cooked, loopback; IPv4 and IPv6; payloads of 0 to
// 1400 bytes), and heap allocations per packet (counted through bench/allocs).
// The allocation-free path must reach 20 million packets/s on one core with 0 allocations.
//
//   build-rel/bench/pcap/bench_pcap   (items_per_second = packets per second)
#include <benchmark/benchmark.h>

#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/pkt/testframes.h"
#include "bench/allocs/allocs.h"

namespace {

namespace pk = qn::agents::proto::pcap::pkt;
using namespace pk::testframes;

// One entry per packet across three parallel vectors sharing one index: the link type, the pcap
// record header and the frame bytes.
struct Capture {
  std::vector<int> dlt;
  std::vector<pcap_pkthdr> hdr;
  std::vector<Bytes> bytes;
};

const Capture& MixedCapture() {
  static const Capture c = [] {
    Capture c;
    // Payload sizes cycle through these ten and link layers through five cases; since i % 5
    // follows from i % 10, each size slot always pairs with one link layer, so one 0-byte slot is
    // plain Ethernet IPv4 and the other is Linux cooked IPv4.
    const size_t sizes[] = {0, 6, 48, 200, 512, 1400, 90, 0, 1200, 33};
    for (int i = 0; i < 1000; ++i) {
      const std::string payload(sizes[i % 10], static_cast<char>('a' + i % 26));
      // Sequence numbers follow i, and the payload byte cycles from 'a' to 'z'.
      const Tcp t{.seq = static_cast<uint32_t>(i), .payload = payload};
      int dlt;
      Bytes b;
      switch (i % 5) {
        case 0:
          dlt = pk::kDltEthernet, b = eth({0x0800}, ipv4({.t = t}));
          break;
        case 1:
          // One 802.1Q tag before IPv6.
          dlt = pk::kDltEthernet, b = eth({0x8100, 0x86DD}, ipv6({.t = t}));
          break;
        case 2:
          dlt = pk::kDltLinuxSll, b = sll(0x0800, ipv4({.t = t}));
          break;
        case 3:
          dlt = pk::kDltNull, b = null(30, ipv6({.t = t}));
          break;
        default:
          // Two tags, 802.1ad then 802.1Q, before IPv4.
          dlt = pk::kDltEthernet, b = eth({0x88A8, 0x8100, 0x0800}, ipv4({.t = t}));
      }
      pcap_pkthdr h{};
      h.ts.tv_sec = 1700000000;
      h.ts.tv_usec = i;
      // caplen equals len, so every frame is captured whole, and timestamps rise by one
      // microsecond per packet.
      h.caplen = h.len = static_cast<uint32_t>(b.size());
      c.dlt.push_back(dlt);
      c.hdr.push_back(h);
      c.bytes.push_back(std::move(b));
    }
    return c;
  }();
  return c;
}

// Calls decodeOne on all 1000 packets per iteration; allocs_per_packet covers allocations across
// the whole timed loop.
template <typename F>
void Run(benchmark::State& state, F decodeOne) {
  const Capture& c = MixedCapture();
  std::uint64_t packets = 0;
  const std::uint64_t allocs_before = qn::bench::Allocs();
  for (auto _ : state) {
    for (size_t i = 0; i < c.hdr.size(); ++i) decodeOne(c.hdr[i], c.bytes[i].data(), c.dlt[i]);
    packets += c.hdr.size();
  }
  const std::uint64_t allocs = qn::bench::Allocs() - allocs_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["allocs_per_packet"] =
      packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0;
}

void BM_NewPacketAllocless(benchmark::State& state) {
  // One TcpPacket is reused for every call, so the decoder fills it in place.
  pk::TcpPacket p;
  Run(state, [&](const pcap_pkthdr& h, const uint8_t* b, int dlt) {
    benchmark::DoNotOptimize(pk::NewPacketAllocless(h, b, dlt, p));
    benchmark::DoNotOptimize(p.Payload.data());
  });
}
BENCHMARK(BM_NewPacketAllocless);

void BM_NewPacket2(benchmark::State& state) {
  Run(state, [&](const pcap_pkthdr& h, const uint8_t* b, int dlt) {
    auto p = pk::NewPacket2(h, b, dlt);
    benchmark::DoNotOptimize(p);
  });
}
BENCHMARK(BM_NewPacket2);

// The libpcap callbacks called directly, one record per link type as one per handle.
template <void (*Callback)(u_char*, const pcap_pkthdr*, const u_char*)>
void BM_Callback(benchmark::State& state) {
  using qn::agents::proto::pcap::Pcap;
  // One handle per link type, each with its datalinkType set; every record goes to the handle that
  // matches its dlt.
  Pcap eth(qn::RealClock()), sll(qn::RealClock()), null(qn::RealClock());
  eth.datalinkType = pk::kDltEthernet;
  sll.datalinkType = pk::kDltLinuxSll;
  null.datalinkType = pk::kDltNull;
  std::uint64_t bytes = 0;
  for (Pcap* r : {&eth, &sll, &null})
    r->loopCallback = [&bytes](pk::TcpPacket& p) {
      bytes += p.Payload.size();
      return false;
    };
  Run(state, [&](const pcap_pkthdr& h, const uint8_t* b, int dlt) {
    // Any dlt other than Ethernet or Linux cooked goes to the loopback handle.
    Pcap& r = dlt == pk::kDltEthernet ? eth : dlt == pk::kDltLinuxSll ? sll : null;
    // The handle is passed as the u_char* user argument, the way libpcap passes it to its
    // callbacks.
    Callback(reinterpret_cast<u_char*>(&r), &h, b);
  });
  benchmark::DoNotOptimize(bytes);
  // Checked after timing: a nonzero pktErr[13] on any handle marks the run as an error.
  if (eth.pktErr[13].load() + sll.pktErr[13].load() + null.pktErr[13].load() != 0)
    state.SkipWithError("refused packets in the capture");
}
// Each instantiation is renamed so that the results show which callback ran.
BENCHMARK(BM_Callback<qn::agents::proto::pcap::goCallbackLoopAllocless>)
    ->Name("BM_CallbackAllocless");
BENCHMARK(BM_Callback<qn::agents::proto::pcap::goCallbackLoop>)->Name("BM_CallbackAllocating");

}  // namespace

BENCHMARK_MAIN();
