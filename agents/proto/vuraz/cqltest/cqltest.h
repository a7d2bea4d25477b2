// Test-only CQL frame reader and dispatcher, and builders of protocol bodies and frames.
//
// The dispatcher turns the in-order bytes of both directions of one client connection into
// frames (9-byte header, body up to 256 MiB), keeps only versions 3 and 4 with uncompressed
// bodies (others are skipped with a debug line and a count per reason), strips the body
// prefixes no handler reads (tracing id; v4 warnings, whose count goes into `warnings`; v4
// custom payload), clears the direction bit of the version, and drives the decoder's
// handlers: a request's pending record is kept under its stream in the connection state; a
// response is decoded, absorbed by the record of its stream, and the record's events are
// offered to the connection's Events queue.
//
// A dispatcher and its connection state belong to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/vuraz/cql.h"

namespace qn::agents::proto::vuraz::cqltest {

// ---------------------------------------------------------------- builders

// Appends protocol notation to a byte string.
class Body {
 public:
  Body& byte(std::uint8_t v);
  Body& short_(std::uint16_t v);
  Body& int_(std::int32_t v);
  Body& long_(std::int64_t v);
  Body& raw(std::string_view s);
  Body& string(std::string_view s);                // [string]
  Body& longString(std::string_view s);            // [long string]
  Body& shortBytes(std::string_view s);            // [short bytes]
  Body& bytes(std::optional<std::string_view> s);  // [bytes]; none is null (-1)
  Body& stringMap(const std::vector<std::pair<std::string, std::string>>& m);
  Body& stringList(const std::vector<std::string>& l);
  const std::string& str() const { return b_; }
  operator std::string() const { return b_; }       // NOLINT: implicit
  operator std::string_view() const { return b_; }  // NOLINT: implicit

 private:
  std::string b_;
};

// A whole frame: header (version with the direction bit for responses) and body.
std::string frameBytes(std::uint8_t version, bool response, std::uint8_t flags,
                       std::uint16_t stream, opcodeType op, std::string_view body);

// Hex text ("0a 0b", blanks and newlines ignored) to bytes.
std::string fromHex(std::string_view hex);

// ---------------------------------------------------------------- dispatcher

class Dispatcher {
 public:
  static constexpr std::uint32_t kMaxBody = 256u << 20;

  struct Counters {
    std::uint64_t frames = 0;      // frames decoded
    std::uint64_t version = 0;     // dropped: not version 3 or 4
    std::uint64_t direction = 0;   // dropped: direction bit or opcode of the other side
    std::uint64_t compressed = 0;  // dropped: compressed body
    std::uint64_t tooLarge = 0;    // dropped: body over 256 MiB
    std::uint64_t prefix = 0;      // dropped: malformed tracing id, warnings or payload
    std::uint64_t refused = 0;     // requests refused by their handler
    std::uint64_t unmatched = 0;   // responses no record waited for (EVENT pushes included)
  };

  explicit Dispatcher(CassaConnectionState& conn) : conn_(conn) {}

  // The next in-order bytes of one direction, captured at ts.
  void Feed(bool fromClient, Time ts, std::string_view bytes);
  // The payload of one in-order TCP segment; IsRequest tells its direction. The
  // direction's Offset in the connection state moves to the next packet.
  void Feed(const pcap::pkt::TcpPacket& p);
  // One decoded frame (header fields filled, body with its prefixes).
  void Dispatch(bool fromClient, cassaFrame&& frame);
  // End of the connection: every pending record completes unanswered.
  void Close();

  const Counters& counters() const { return c_; }

  // Observers for tests: each frame handed to a handler (after the prefixes are stripped,
  // before the handler runs), and each decoded response value.
  std::function<void(bool fromClient, const cassaFrame&)> onFrame;
  std::function<void(const cassaFrame&, const Response&)> onResponse;

 private:
  struct direction {
    std::string buf;         // bytes of an incomplete frame
    std::uint64_t skip = 0;  // body bytes of a dropped frame still to discard
    Time ts{};               // capture time of the frame's first byte
  };
  bool stripPrefixes(cassaFrame& f, bool fromClient);

  CassaConnectionState& conn_;
  direction dir_[2];
  Counters c_;
  std::string spare_;  // a response body buffer kept for the next response
  std::vector<EventPtr> events_;
};

}  // namespace qn::agents::proto::vuraz::cqltest
