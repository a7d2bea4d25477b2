// Recorded driver sessions of cqltest/peer (testdata/cql) for the decoder's tests: loading,
// decoding through the test frame reader, and event summaries.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/cqltest/cqltest.h"
#include "agents/proto/vuraz/testutil.h"
#include "core/ident/ident.h"

namespace qn::agents::proto::vuraz {
// Inline, so tests in the vuraz namespace use these names unqualified.
inline namespace sessionutil {

using cqltest::Dispatcher;

// Tests assert that this string never shows up in decoded output or logs.
inline constexpr const char* kPassword = "p4ss-Secret";

// One line of a recorded session: connection number, direction ("c" for client), capture time and
// the raw bytes.
struct recorded {
  int conn = 0;
  bool client = false;
  Time ts{};
  std::string bytes;
};

// Reads a JSON-lines file, skipping blank lines and keeping the order. A file that cannot be
// opened fails an expectation and yields an empty list. A malformed line makes
// nlohmann::json::parse throw.
inline std::vector<recorded> loadSession(const std::string& path) {
  std::vector<recorded> out;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    recorded r;
    r.conn = j["conn"].get<int>();
    r.client = j["dir"].get<std::string>() == "c";
    r.ts = Time(std::chrono::duration_cast<Time::duration>(
        std::chrono::nanoseconds(std::stoll(j["t"].get<std::string>()))));
    r.bytes = cqltest::fromHex(j["hex"].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

// What the decoder saw of one frame, for the oracle.
struct frameView {
  bool client = false;
  std::uint16_t stream = 0;
  opcodeType op{};
  std::string text;                 // QUERY and PREPARE texts
  Response rsp;                     // responses
  // Read a second time from the response body so the test can compare the column types
  // independently of the decoder's result.
  std::vector<fieldType> rowTypes;  // column types of a Rows result, read again for the oracle
  Time ts{};
  std::uint8_t flags = 0;
};

struct decoded {
  std::vector<EventPtr> events;
  std::vector<frameView> frames;  // in recording order
  // Log lines captured during decoding, at debug level.
  std::vector<std::string> lines;
};

inline decoded decode(const std::vector<recorded>& recs) {
  decoded out;
  testutil::DebugLog log;
  std::map<int, std::unique_ptr<CassaConnectionState>> conns;
  std::map<int, std::unique_ptr<Dispatcher>> ds;
  for (auto& r : recs) {
    auto& c = conns[r.conn];
    if (!c) {
      c = std::make_unique<CassaConnectionState>(4096);
      c->origin = "127.0.0.1:" + std::to_string(50000 + r.conn);
      auto d = std::make_unique<Dispatcher>(*c);
      // onFrame records every frame. Only QUERY and PREPARE bodies start with a long string
      // holding the statement text.
      d->onFrame = [&out](bool client, const cassaFrame& f) {
        frameView v;
        v.client = client;
        v.stream = f.stream;
        v.op = f.opcode;
        v.ts = f.ts;
        v.flags = f.flags;
        if (f.opcode == opcodeType::kQuery || f.opcode == opcodeType::kPrepare) {
          bodyReader br(f.body);
          if (auto t = br.readLongString()) v.text.assign(*t);
        }
        out.frames.push_back(std::move(v));
      };
      // Writes into the last recorded frame. This assumes the dispatcher reports the response
      // frame through onFrame before calling onResponse.
      d->onResponse = [&out](const cassaFrame& f, const Response& r) {
        out.frames.back().rsp = r;
        auto* res = std::get_if<dtResult>(&r);
        if (res && res->kind == resultType::kRows) {
          dtResult scratch;
          // substr(4) skips the 4-byte result kind at the start of a RESULT body to reach the
          // metadata.
          out.frames.back().rowTypes = readMetadata(scratch, std::string_view(f.body).substr(4),
                                                    f.stream, false, f.version, true)
                                           .fields;
        }
      };
      ds[r.conn] = std::move(d);
    }
    ds[r.conn]->Feed(r.client, r.ts, r.bytes);
    while (auto e = c->Events.TryRecv()) out.events.push_back(*e);
  }
  // Closing flushes requests still waiting for an answer into events, which are drained
  // afterwards.
  for (auto& [n, d] : ds) d->Close();
  for (auto& [n, c] : conns)
    while (auto e = c->Events.TryRecv()) out.events.push_back(*e);
  out.lines = log.Take();
  return out;
}

// The parts of an event that do not depend on when the session was recorded.
inline std::string summary(const query::QueryEvent& e) {
  // Leaves out timestamp, duration, origin and query id, so two decodes of the same session
  // compare equal.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", e.Action(), e.Verb(), e.Database(), e.User(),
                     e.Error(), e.AffectedRows(), e.Warnings(), e.Text(), e.Digest());
}

// A pcap of the recorded frames, one TCP segment each (Ethernet, IPv4, port 9042).
inline std::string writePcap(const std::vector<recorded>& recs) {
  std::string out;
  auto le32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  // The global header is seven little-endian fields totalling 24 bytes, which the TCP test skips.
  le32(0xa1b23c4d);  // nanosecond stamps
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(262144);
  le32(1);  // Ethernet
  // Sequence numbers per connection and direction. Client streams start at 1000 and server streams
  // at 5000. The ack is the peer's current number.
  std::map<std::pair<int, bool>, std::uint32_t> seq;
  for (auto& r : recs) {
    std::uint32_t& s = seq[{r.conn, r.client}];
    if (s == 0) s = r.client ? 1000 : 5000;
    std::uint32_t& ack = seq[{r.conn, !r.client}];
    if (ack == 0) ack = r.client ? 5000 : 1000;
    cqltest::Body pkt;
    // Two 6-byte MAC addresses, then EtherType 0x0800 for IPv4.
    pkt.raw(std::string(12, '\x02')).short_(0x0800);
    const std::uint16_t cport = static_cast<std::uint16_t>(50000 + r.conn), sport = 9042;
    // IPv4 and TCP headers are 20 bytes each, so a 9-byte CQL header alone gives a total length of
    // 49.
    const auto total = static_cast<std::uint16_t>(20 + 20 + r.bytes.size());
    // 0x45 is IPv4 with a 20-byte header, 0x4000 sets don't-fragment, 64 is the TTL and 6 is TCP.
    // The checksum is left at zero.
    pkt.byte(0x45).byte(0).short_(total).short_(0).short_(0x4000).byte(64).byte(6).short_(0);
    pkt.int_(0x7f000001).int_(0x7f000001);
    pkt.short_(r.client ? cport : sport).short_(r.client ? sport : cport);
    pkt.int_(static_cast<std::int32_t>(s)).int_(static_cast<std::int32_t>(ack));
    // Data offset 5 words (20 bytes), flags PSH and ACK, window 65535, zero checksum and urgent
    // pointer.
    pkt.byte(0x50).byte(0x18).short_(65535).short_(0).short_(0);
    pkt.raw(r.bytes);
    // Advancing by the payload size keeps each segment contiguous with the previous one in its
    // direction.
    s += static_cast<std::uint32_t>(r.bytes.size());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.ts.time_since_epoch()).count();
    le32(static_cast<std::uint32_t>(ns / 1000000000));
    le32(static_cast<std::uint32_t>(ns % 1000000000));
    // Captured and wire lengths are equal: no packet is truncated.
    le32(static_cast<std::uint32_t>(pkt.str().size()));
    le32(static_cast<std::uint32_t>(pkt.str().size()));
    out += pkt.str();
  }
  return out;
}

inline std::string fixture(int version) {
  return fmt::format("testdata/cql/session-v{}.jsonl", version);
}

class Session : public ::testing::TestWithParam<int> {
 protected:
  // Sampling must be on for events to carry text. The prepared cache is process-wide, so each test
  // starts and ends with it empty.
  void SetUp() override {
    setSamplingEnabled(true);
    preparedStatements().clear();
  }
  void TearDown() override {
    setSamplingEnabled(false);
    preparedStatements().clear();
  }
};

// Returns the first event with that action and exact text. The pointer is owned by d.events and
// lives as long as d.
inline const query::QueryEvent* find(const decoded& d, std::string_view action,
                                     std::string_view text) {
  for (auto& e : d.events)
    if (e->Action() == action && e->Text() == text) return e.get();
  return nullptr;
}

}  // namespace sessionutil
}  // namespace qn::agents::proto::vuraz
