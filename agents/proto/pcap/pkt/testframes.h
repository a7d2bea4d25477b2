// Builders of link-layer frames for the tests, benchmarks and fuzz seeds of the packet
// decoder: Ethernet with tags, Linux cooked, BSD loopback, IPv4 and IPv6 with TCP. Test
// code only; not part of the decoder.
#pragma once

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qn::agents::proto::pcap::pkt::testframes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Tcp {
  uint16_t sport = 40000, dport = 9042;
  uint32_t seq = 0x01020304, ack = 0xA0B0C0D0;
  uint16_t flags = 0x018;  // PSH ACK
  int doff = 5;            // 32-bit words
  std::string payload = "hello";
};
inline Bytes tcp(const Tcp& t) {
  Bytes b(std::max(20, t.doff * 4), 0);
  put16(b, 0, t.sport);
  put16(b, 2, t.dport);
  put32(b, 4, t.seq);
  put32(b, 8, t.ack);
  put16(b, 12, static_cast<uint16_t>(t.doff << 12 | (t.flags & 0x1FF)));
  b.insert(b.end(), t.payload.begin(), t.payload.end());
  return b;
}

struct V4 {
  uint8_t proto = 6;
  int ihl = 5;
  int total = -1;     // -1: header plus segment
  uint16_t frag = 0;  // flags and fragment offset word
  Tcp t;
};
inline Bytes ipv4(const V4& v) {
  Bytes seg = tcp(v.t);
  Bytes h(std::max(20, v.ihl * 4), 0);
  h[0] = static_cast<uint8_t>(0x40 | v.ihl);
  put16(h, 2, static_cast<uint16_t>(v.total >= 0 ? v.total : h.size() + seg.size()));
  put16(h, 6, v.frag);
  h[8] = 64;
  h[9] = v.proto;
  put32(h, 12, 0x01020304);  // 1.2.3.4
  put32(h, 16, 0x05060708);  // 5.6.7.8
  return cat(h, seg);
}

struct V6 {
  uint8_t next = 6;
  int plen = -1;
  Tcp t;
};
inline Bytes ipv6(const V6& v) {
  Bytes seg = tcp(v.t);
  Bytes h(40, 0);
  h[0] = 0x60;
  put16(h, 4, static_cast<uint16_t>(v.plen >= 0 ? v.plen : seg.size()));
  h[6] = v.next;
  h[7] = 64;
  for (int i = 0; i < 16; ++i) {
    h[8 + i] = static_cast<uint8_t>(0x10 + i);   // 1011:1213:...
    h[24 + i] = static_cast<uint8_t>(0x20 + i);  // 2021:2223:...
  }
  return cat(h, seg);
}

inline Bytes eth(std::vector<uint16_t> types, const Bytes& ip) {
  Bytes b(12, 0xEE);
  for (size_t i = 0; i < types.size(); ++i) {
    b.push_back(static_cast<uint8_t>(types[i] >> 8));
    b.push_back(static_cast<uint8_t>(types[i]));
    if (i + 1 < types.size()) {  // a tag's control word
      b.push_back(0x00);
      b.push_back(0x2A);
    }
  }
  return cat(b, ip);
}
inline Bytes sll(uint16_t proto, const Bytes& rest) {
  Bytes b(16, 0x11);
  put16(b, 14, proto);
  return cat(b, rest);
}
inline Bytes null(uint32_t family, const Bytes& ip) {
  Bytes b(4);
  std::memcpy(b.data(), &family, 4);
  return cat(b, ip);
}

inline Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// One record of a capture file: the captured bytes and the wire length (0: their size).
struct Record {
  Bytes bytes;
  uint32_t wireLen = 0;
};

// Writes a pcap file of link type dlt; false when libpcap cannot open it.
inline bool WriteCapture(const std::string& path, int dlt, const std::vector<Record>& recs) {
  pcap_t* dead = pcap_open_dead(dlt, 262144);
  if (dead == nullptr) return false;
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  if (d == nullptr) {
    pcap_close(dead);
    return false;
  }
  long usec = 0;
  for (const auto& r : recs) {
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000;
    h.ts.tv_usec = usec++;
    h.caplen = static_cast<uint32_t>(r.bytes.size());
    h.len = r.wireLen ? r.wireLen : h.caplen;
    pcap_dump(reinterpret_cast<u_char*>(d), &h, r.bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
  return true;
}

}  // namespace qn::agents::proto::pcap::pkt::testframes
