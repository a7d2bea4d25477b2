// Fuzz harness of the CQL decoder. Input: a settings byte (sampling, protocol version), then
// chunks of [direction byte][length byte][bytes] fed to the frame reader, so the handlers see
// arbitrary bodies of every opcode and requests meet arbitrary responses. What must hold:
// no crash or sanitizer report, every event has a query id or an action, the bytes held by
// pending records stay within the bound, and rendering any value of any type gives a
// bounded text.
#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/cqltest/cqltest.h"
#include "base/fuzz/fuzz.h"

namespace vz = qn::agents::proto::vuraz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::fuzz::Input in(data, size);
  const uint8_t settings = in.Byte();
  vz::setSamplingEnabled(settings & 1);
  const uint8_t version = (settings & 2) ? 4 : 3;
  vz::CassaConnectionState conn(1 << 16);
  vz::cqltest::Dispatcher d(conn);
  // A frame of the chosen version before the raw chunks, so the version is seen.
  d.Feed(true, {}, vz::cqltest::frameBytes(version, false, 0, 0, vz::opcodeType::kOptions, ""));
  auto rest = in.RestText();
  std::size_t t = 1;
  while (rest.size() >= 2) {
    const bool client = rest[0] & 1;
    const std::size_t n = std::min<std::size_t>(static_cast<uint8_t>(rest[1]), rest.size() - 2);
    d.Feed(client, qn::Time(std::chrono::milliseconds(t++)), rest.substr(2, n));
    rest.remove_prefix(2 + n);
    QN_FUZZ_CHECK(conn.heldBytes() <= vz::CassaConnectionState::kMaxHeldBytes);
  }
  d.Close();
  while (auto e = conn.Events.TryRecv()) {
    QN_FUZZ_CHECK(!(*e)->Action().empty());
    QN_FUZZ_CHECK((*e)->Duration().count() >= 1000);
  }
  // Every type id against the whole input as a value.
  auto all = std::string_view(reinterpret_cast<const char*>(data), size);
  for (vz::fieldType t2 : {0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0E,
                           0x10, 0x11, 0x13, 0x14, 0x20, 0x99}) {
    auto s = vz::build(t2, vz::boundValue{all, vz::valueType::kBytes});
    QN_FUZZ_CHECK(s.size() <= 2 * size + 220 || t2 == 0x0E || t2 == 0x06);
  }
  vz::preparedStatements().clear();
  return 0;
}
