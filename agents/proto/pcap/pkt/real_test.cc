// Capture files written by scapy are decoded packet by packet and compared with what tshark
// reads from the same files (needs python3-scapy and tshark: labelled "peer").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "agents/proto/pcap/pkt/pkt.h"
#include "base/testing/testing.h"

namespace qn::agents::proto::pcap::pkt {
namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string f;
  std::istringstream in(line);
  while (std::getline(in, f, sep)) out.push_back(f);
  // tshark prints an absent field as nothing, so a row whose last column (tcp.payload) is empty
  // ends in a tab; without this it would have 13 fields and be dropped at the size check.
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// Tells a data row from other output: its frame number is a non-empty run of decimal digits.
bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// inet_ntop reads the four words as raw bytes in memory order; for AF_INET it reads only the first
// 4 bytes, that is word 0.
std::string addrText(const TcpPacket& p, bool src) {
  uint32_t w[4] = {src ? p.SrcAddr0 : p.DstAddr0, src ? p.SrcAddr1 : p.DstAddr1,
                   src ? p.SrcAddr2 : p.DstAddr2, src ? p.SrcAddr3 : p.DstAddr3};
  // INET6_ADDRSTRLEN is large enough for either family's text.
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(p.IsIPv4 ? AF_INET : AF_INET6, w, buf, sizeof buf);
  return buf;
}

// Two lowercase hex digits per byte with no separators; an empty payload gives "", the same as an
// empty tcp.payload column.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// tshark's fields, one row per frame.
enum Col {
  // The order must match the "-e" fields passed to tshark, since rows are indexed by these values.
  kFrame,
  kSport,
  kDport,
  kSeq,
  kAck,
  kFlags,
  kLen,
  kHdrLen,
  kIpSrc,
  kIpDst,
  kIp6Src,
  kIp6Dst,
  kIpHdrLen,
  kPayload,
  // The column count (14); only rows of exactly this width are kept.
  kNumCols
};

TEST(RealCaptures, DecodedFieldsMatchTshark) {
  // Debian's interpreter, where python3-scapy installs (not whatever python3 is first on
  // the PATH).
  const std::string python = "/usr/bin/python3";
  // Fails early rather than letting the capture script fail later with a less clear error.
  ASSERT_EQ(access(python.c_str(), X_OK), 0) << python << " missing: install python3-scapy";
  auto tshark = base::testing::RequireProgram("tshark", "tshark");
  ASSERT_TRUE(tshark.has_value()) << tshark.error().message();

  base::testing::TempDir dir;
  // Needed to locate the capture-generating script inside the source tree.
  const char* srcdir = getenv("QN_SOURCE_DIR");
  ASSERT_NE(srcdir, nullptr);
  // The script writes its capture files into dir and prints a manifest; a tab-separated line of
  // three fields naming a .pcap file gives that file's expected decode status in its third field.
  auto manifest = base::testing::RunProgram(
      {python, std::string(srcdir) + "/agents/proto/pcap/pkt/testdata/make_captures.py",
       dir.path()});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();

  // An ordered map, so files are checked by name; each vector is in packet order.
  std::map<std::string, std::vector<std::string>> want;  // file -> status per packet
  for (const auto& line : split(*manifest, '\n')) {
    auto f = split(line, '\t');
    if (f.size() == 3 && f[0].ends_with(".pcap")) want[f[0]].push_back(f[2]);
  }
  ASSERT_EQ(want.size(), 3u) << *manifest;

  int decoded = 0, refused = 0;
  for (const auto& [file, statuses] : want) {
    SCOPED_TRACE(file);
    const std::string path = dir.File(file);
    // ip.defragment:FALSE keeps each IP fragment as its own frame, so rows line up one-to-one with
    // the records the decoder sees.
    auto out = base::testing::RunProgram(
        {*tshark,        "-r",          path,          "-o",           "ip.defragment:FALSE",
         "-T",           "fields",      "-E",          "separator=\t", "-e",
         "frame.number", "-e",          "tcp.srcport", "-e",           "tcp.dstport",
         "-e",           "tcp.seq_raw", "-e",          "tcp.ack_raw",  "-e",
         "tcp.flags",    "-e",          "tcp.len",     "-e",           "tcp.hdr_len",
         "-e",           "ip.src",      "-e",          "ip.dst",       "-e",
         "ipv6.src",     "-e",          "ipv6.dst",    "-e",           "ip.hdr_len",
         "-e",           "tcp.payload"});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : split(*out, '\n')) {
      auto f = split(line, '\t');
      if (f.size() == kNumCols && allDigits(f[kFrame])) rows.push_back(f);
    }
    ASSERT_EQ(rows.size(), statuses.size()) << *out;

    // Reads the same file through libpcap, in the same order as tshark's rows.
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    ASSERT_NE(p, nullptr) << err;
    const int dlt = pcap_datalink(p);
    pcap_pkthdr* h;
    const u_char* bytes;
    TcpPacket pk;
    for (size_t i = 0; i < statuses.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      ASSERT_EQ(pcap_next_ex(p, &h, &bytes), 1);
      const auto& r = rows[i];
      // The decoder's status text must equal the manifest's status for that packet.
      PktDecodeStatus s = NewPacketAllocless(*h, bytes, dlt, pk);
      EXPECT_EQ(String(s), statuses[i]);
      if (s != PktDecodeStatus::kOk) {
        ++refused;
        continue;
      }
      ++decoded;
      EXPECT_EQ(std::to_string(pk.Source), r[kSport]);
      EXPECT_EQ(std::to_string(pk.Dest), r[kDport]);
      EXPECT_EQ(std::to_string(pk.Seq), r[kSeq]);
      EXPECT_EQ(std::to_string(pk.AckSeq), r[kAck]);
      // tshark prints the flags as hex, e.g. "0x0018"; stoul with base 16 accepts the 0x prefix,
      // and the mask keeps 9 flag bits, so 0x0018 gives 24.
      EXPECT_EQ(pk.Flags, std::stoul(r[kFlags], nullptr, 16) & 0x1FF);
      // tshark leaves tcp.len out for a first fragment; the payload bytes still compare.
      if (!r[kLen].empty()) {
        EXPECT_EQ(std::to_string(pk.Payload.size()), r[kLen]);
      }
      EXPECT_EQ(hex(pk.Payload), r[kPayload]);
      // HeaderLen counts the IP and TCP headers together; for IPv6 the fixed 40-byte header is
      // used, e.g. IPv6 with a 20-byte TCP header gives 60.
      const int ipHdr = pk.IsIPv4 ? std::stoi(r[kIpHdrLen]) : 40;
      EXPECT_EQ(pk.HeaderLen, ipHdr + std::stoi(r[kHdrLen]));
      EXPECT_EQ(addrText(pk, true), pk.IsIPv4 ? r[kIpSrc] : r[kIp6Src]);
      EXPECT_EQ(addrText(pk, false), pk.IsIPv4 ? r[kIpDst] : r[kIp6Dst]);
      // ip.src is empty exactly when the frame is IPv6.
      EXPECT_EQ(pk.IsIPv4, !r[kIpSrc].empty());
      // The i-th record of each file is expected to be stamped 1700000000 s plus i µs.
      EXPECT_EQ(pk.Timestamp.time_since_epoch(),
                std::chrono::seconds(1700000000) + std::chrono::microseconds(i));
    }
    // For an offline file, PCAP_ERROR_BREAK means no records remain, so the file holds no packets
    // beyond the manifest's.
    EXPECT_EQ(pcap_next_ex(p, &h, &bytes), PCAP_ERROR_BREAK);  // end of file
    pcap_close(p);
  }
  // Lower bounds over all three files together, so neither the decode path nor the refusal path
  // goes unexercised.
  EXPECT_GE(decoded, 15);
  EXPECT_GE(refused, 8);
}

}  // namespace
}  // namespace qn::agents::proto::pcap::pkt
