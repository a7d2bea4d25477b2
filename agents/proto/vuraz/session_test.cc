// Sessions of the DataStax Node.js driver (protocol v3 and v4) against the fake CQL server of
// cqltest/peer, as recorded in testdata/cql, decoded into events.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/vuraz/sessionutil.h"

namespace qn::agents::proto::vuraz {
namespace {

// Runs once per protocol version. Each event must carry the logged-in user and the client origin.
// Every event except executes must have a query id derived from its digest. Executes are skipped
// because a known prepared statement gives its cached query id and leaves the digest empty.
TEST_P(Session, DriverSessionDecodes) {
  const int v = GetParam();
  auto d = decode(loadSession(fixture(v)));
  ASSERT_FALSE(d.events.empty());
  // The password the driver sent must not appear in any debug log line or event text.
  for (auto& l : d.lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
  for (auto& e : d.events) {
    EXPECT_EQ(e->Text().find(kPassword), std::string::npos);
    EXPECT_EQ(e->User(), "app_user") << summary(*e);
    EXPECT_EQ(e->Origin(), "127.0.0.1:50001");
    if (e->Action() != "execute") {
      EXPECT_EQ(e->QueryID(), core::ident::IDFromString(e->Digest())) << summary(*e);
    }
  }

  auto* sel = find(d, "query", "SELECT v FROM kv WHERE k = 1");
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->Database(), "ks");
  EXPECT_EQ(sel->AffectedRows(), 3u);
  EXPECT_FALSE(sel->SlowQueryFlag());

  auto* slow = find(d, "query", "SELECT v FROM kv WHERE k = 3 /* slow */");
  ASSERT_NE(slow, nullptr);
  // Both the duration threshold and the slow flag must hold for the query marked slow.
  EXPECT_GE(slow->Duration(), std::chrono::milliseconds(150));
  EXPECT_TRUE(slow->SlowQueryFlag());

  auto* warn = find(d, "query", "SELECT count(*) FROM kv /* warn */");
  ASSERT_NE(warn, nullptr);
  // Only the v4 session reports a warning for this query; on v3 the count stays zero.
  EXPECT_EQ(warn->Warnings(), v >= 4 ? 1u : 0u);

  auto* err = find(d, "query", "SELECT v FROM no_such_table");
  ASSERT_NE(err, nullptr);
  // The error column holds the error code as text from the decoder's errorText, not the server's
  // message.
  EXPECT_EQ(err->Error(), "2200");

  // These executes are rebuilt from the prepared text with the bound values in place of the
  // markers. They keep the statement's verb and keyspace, and take their row count from the
  // response.
  for (const char* t : {"SELECT v FROM kv WHERE k = 4", "SELECT v FROM kv WHERE k = 5"}) {
    auto* ex = find(d, "execute", t);
    ASSERT_NE(ex, nullptr) << t;
    EXPECT_EQ(ex->Verb(), "select");
    EXPECT_EQ(ex->Database(), "ks");
    EXPECT_EQ(ex->AffectedRows(), 3u);
  }

  // Every bound type, as the driver encoded the values.
  const std::string all =
      "INSERT INTO alltypes (k, c_ascii, c_bigint, c_blob, c_boolean, c_decimal, c_double, "
      "c_float, c_int, c_text, c_timestamp, c_uuid, c_varint, c_timeuuid, c_inet, c_date, "
      "c_time, c_smallint, c_tinyint, c_list, c_set, c_map, c_tuple, c_udt) VALUES (1, "
      "'plain ascii', -9000000000, 0xcafe, true, -12.345, 1.5, 0.25, 42, 'O\\'Neil\\\\x', "
      "'2024-01-02T03:04:05.6Z', 00112233-4455-6677-8899-aabbccddeeff, "
      "-123456789012345678901234567890, 50554d6e-29bb-11e5-b345-feff819cdc9f, '10.0.0.1', "
      "'1999-12-31', 45296789000000, -2, 7, list<!>, set<!>, map<!,!>, tuple<!>, udt<!>)";
  // On failure, every event summary is printed, one per line, so the mismatching text can be seen.
  EXPECT_NE(find(d, "execute", all), nullptr) << [&] {
    std::string s;
    for (auto& e : d.events) s += summary(*e) + "\n";
    return s;
  }();
  EXPECT_NE(find(d, "execute",
                 "INSERT INTO alltypes (k, c_text, c_inet) VALUES (2, null, '2001:db8::1')"),
            nullptr);

  // The prepared batch: one event per member, no text; then the plain one: two texts.
  std::vector<std::string> tail;
  // The last four events come from the two batches. Prepared members come first, with an empty
  // digest, and the text queries follow with their normalized digests.
  for (std::size_t i = d.events.size() - 4; i < d.events.size(); ++i)
    tail.push_back(std::string(d.events[i]->Action()) + " " + std::string(d.events[i]->Digest()));
  EXPECT_EQ(tail, (std::vector<std::string>{"execute ", "execute ",
                                            "query insert into kv (k, v) values (?)",
                                            "query delete from kv where k=?"}));
  // The verb of a batch's prepared member comes from the cached statement, not from any text.
  EXPECT_EQ(d.events[d.events.size() - 4]->Verb(), "insert");
}

// The same session as captured packets: each segment decoded by the TCP packet decoder and
// fed to the frame reader by its direction gives the same events.
TEST_P(Session, SameEventsThroughTheTcpDecoder) {
  const auto recs = loadSession(fixture(GetParam()));
  std::vector<std::string> direct;
  for (auto& e : decode(recs).events) direct.push_back(summary(*e));
  // The direct decode filled the process-wide prepared cache. Clearing it makes the replay learn
  // statements from its own PREPARE responses.
  preparedStatements().clear();

  const std::string cap = writePcap(recs);
  std::map<std::uint16_t, std::unique_ptr<CassaConnectionState>> conns;
  std::map<std::uint16_t, std::unique_ptr<Dispatcher>> ds;
  std::vector<std::string> viaTcp;
  pcap::pkt::TcpPacket p;
  // 24 skips the pcap global header that writePcap writes. Each record then starts with a 16-byte
  // header of seconds, fraction, captured length and wire length.
  std::size_t off = 24, packets = 0;
  while (off + 16 <= cap.size()) {
    std::uint32_t h[4];
    std::memcpy(h, cap.data() + off, 16);
    pcap_pkthdr hdr{};
    hdr.ts.tv_sec = h[0];
    // writePcap stores nanoseconds in the fraction, and pcap_pkthdr takes microseconds.
    hdr.ts.tv_usec = h[1] / 1000;
    hdr.caplen = h[2];
    hdr.len = h[3];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cap.data() + off + 16);
    off += 16 + h[2];
    ASSERT_EQ(pcap::pkt::NewPacketAllocless(hdr, bytes, 1, p), pcap::pkt::PktDecodeStatus{});
    ++packets;
    // writePcap puts the server on port 9042, so the destination port decides the direction. The
    // other port identifies the client connection.
    p.IsRequest = p.Dest == 9042;
    const std::uint16_t client = p.IsRequest ? p.Source : p.Dest;
    auto& c = conns[client];
    if (!c) {
      c = std::make_unique<CassaConnectionState>(4096);
      c->origin = "127.0.0.1:" + std::to_string(client);
      ds[client] = std::make_unique<Dispatcher>(*c);
    }
    ds[client]->Feed(p);
    while (auto e = c->Events.TryRecv()) viaTcp.push_back(summary(**e));
  }
  EXPECT_EQ(packets, recs.size());
  EXPECT_EQ(viaTcp, direct);
  // For each connection, the request and response packet counters together must equal the number
  // of packets read.
  for (auto& [port, c] : conns) EXPECT_EQ(c->reqOffset.packetIx + c->rspOffset.packetIx, packets);
}

// Authenticator classes are remembered up to a bound; past it they are logged at debug level.
TEST(Authenticators, BoundedSet) {
  // Each iteration announces a new authenticator class in an AUTHENTICATE frame on stream 1.
  testutil::DebugLog log;
  for (int i = 0; i < 100; ++i) {
    cqltest::Body b;
    b.string("com.example.Auth" + std::to_string(i));
    (void)procAuthenticate(testutil::frame(opcodeType::kAuthenticate, b, 1));
  }
  int info = 0;
  // Each newly remembered class gives one INFO line, so this counts the remembered ones.
  for (auto& l : log.Take()) info += l.starts_with("[INFO]");
  EXPECT_EQ(info, static_cast<int>(kMaxKnownAuthenticators) - 1);  // PasswordAuthenticator is one
  // The first classes fill the set; the last one arrives after the bound and is not kept.
  EXPECT_TRUE(isKnownAuthenticator("com.example.Auth0"));
  EXPECT_FALSE(isKnownAuthenticator("com.example.Auth99"));
}

// Test names end in "v3" or "v4".
INSTANTIATE_TEST_SUITE_P(Versions, Session, ::testing::Values(3, 4),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
}  // namespace qn::agents::proto::vuraz
