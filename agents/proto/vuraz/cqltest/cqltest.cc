/*
 * Reassembles binary frames from a TCP byte stream, checks them and routes them to per-opcode
 * handlers, along with big-endian body encoding and hex helpers for building test input. Body
 * appends big-endian integers and length-prefixed values to a byte string, and frameBytes puts a
 * 9-byte header in front of a body. Dispatcher::Feed buffers each direction on its own until a
 * whole frame is present, then Dispatch strips the optional body prefixes and calls the request or
 * response handler from the opcode table. Responses are matched to pending request records by
 * stream id, and collected events are sent after each frame and on Close.
 */
#include "agents/proto/vuraz/cqltest/cqltest.h"

#include <fmt/format.h>

#include "log/log.h"

namespace qn::agents::proto::vuraz::cqltest {

Body& Body::byte(std::uint8_t v) {
  b_.push_back(static_cast<char>(v));
  return *this;
}
// The high byte goes first, so values are big-endian: 0x0102 becomes bytes 01 02.
Body& Body::short_(std::uint16_t v) {
  b_.push_back(static_cast<char>(v >> 8));
  b_.push_back(static_cast<char>(v));
  return *this;
}
Body& Body::int_(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(u >> s));
  return *this;
}
Body& Body::long_(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<char>(u >> s));
  return *this;
}
Body& Body::raw(std::string_view s) {
  b_.append(s);
  return *this;
}
// A 16-bit length is written, then the characters themselves.
Body& Body::string(std::string_view s) {
  return short_(static_cast<std::uint16_t>(s.size())).raw(s);
}
Body& Body::longString(std::string_view s) {
  return int_(static_cast<std::int32_t>(s.size())).raw(s);
}
Body& Body::shortBytes(std::string_view s) { return string(s); }
// A missing value is written as length -1 with no bytes, so it differs from an empty value, which
// is length 0.
Body& Body::bytes(std::optional<std::string_view> s) {
  if (!s) return int_(-1);
  return int_(static_cast<std::int32_t>(s->size())).raw(*s);
}
// The entry count comes first as a short, then each key and value as a length-prefixed string, in
// vector order.
Body& Body::stringMap(const std::vector<std::pair<std::string, std::string>>& m) {
  short_(static_cast<std::uint16_t>(m.size()));
  for (auto& [k, v] : m) string(k).string(v);
  return *this;
}
Body& Body::stringList(const std::vector<std::string>& l) {
  short_(static_cast<std::uint16_t>(l.size()));
  for (auto& s : l) string(s);
  return *this;
}

// The 9-byte header holds the version, with bit 0x80 set for responses, then flags, a 16-bit
// stream, the opcode and a 32-bit body length. A version 4 response starts with 0x84.
std::string frameBytes(std::uint8_t version, bool response, std::uint8_t flags,
                       std::uint16_t stream, opcodeType op, std::string_view body) {
  Body b;
  b.byte(static_cast<std::uint8_t>(version | (response ? 0x80 : 0)))
      .byte(flags)
      .short_(stream)
      .byte(static_cast<std::uint8_t>(op))
      .int_(static_cast<std::int32_t>(body.size()))
      .raw(body);
  return b;
}

// Characters that are not hex digits are skipped, so "0a 1B" gives bytes 0x0A 0x1B. A trailing odd
// digit is dropped.
std::string fromHex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Index 0 holds client state and 1 holds server state. A frame's timestamp is the ts of the chunk
// in which its first header byte arrived.
void Dispatcher::Feed(bool fromClient, Time ts, std::string_view bytes) {
  direction& d = dir_[fromClient ? 0 : 1];
  while (!bytes.empty()) {
    // Skipping swallows the declared body of a dropped frame, and it carries on across later
    // calls.
    if (d.skip > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(d.skip, bytes.size()));
      d.skip -= n;
      bytes.remove_prefix(n);
      continue;
    }
    if (d.buf.empty()) d.ts = ts;
    // The 9 header bytes may arrive split across calls. Partial bytes stay in buf until the header
    // is complete.
    if (d.buf.size() < 9) {
      auto n = std::min<std::size_t>(9 - d.buf.size(), bytes.size());
      d.buf.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (d.buf.size() < 9) return;
    }
    auto h = reinterpret_cast<const unsigned char*>(d.buf.data());
    const std::uint32_t len = (std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) |
                              (std::uint32_t{h[7]} << 8) | h[8];
    const std::uint8_t version = h[0] & 0x7F;
    const bool isResponse = (h[0] & 0x80) != 0;
    const std::uint8_t flags = h[1];
    const std::uint16_t stream = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    const auto op = static_cast<opcodeType>(h[4]);
    const char* reason = nullptr;
    std::uint64_t* count = nullptr;
    // The first failing check decides the reason. The body is still skipped by its declared len,
    // which keeps the stream aligned on the next header.
    if (len > kMaxBody) {
      reason = "body too large";
      count = &c_.tooLarge;
    } else if (version != 3 && version != 4) {
      reason = "unsupported version";
      count = &c_.version;
    } else if (isResponse == fromClient) {
      reason = "wrong direction";
      count = &c_.direction;
    } else if (flags & 0x01) {
      reason = "compressed body";
      count = &c_.compressed;
    }
    if (reason) {
      log::Debugf("cqltest: dropping frame version={} flags={:x} stream={} opcode={} len={}: {}",
                  h[0], flags, stream, String(op), len, reason);
      ++*count;
      d.buf.clear();
      d.skip = len;
      continue;
    }
    // Only the missing part of the body is taken. Any bytes after it stay in `bytes`, and the loop
    // parses them as the next frame.
    const std::size_t have = d.buf.size() - 9;
    auto n = std::min<std::size_t>(len - have, bytes.size());
    d.buf.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (d.buf.size() - 9 < len) return;
    cassaFrame f;
    f.ts = d.ts;
    f.stream = stream;
    f.version = version;
    f.flags = flags;
    f.opcode = op;
    // A response body reuses the buffer that Dispatch hands back in spare_ from the previous
    // response.
    if (isResponse) {
      f.body = std::move(spare_);
      f.body.assign(d.buf, 9);
    } else {
      f.body.assign(d.buf, 9);
    }
    d.buf.clear();
    Dispatch(fromClient, std::move(f));
  }
}

void Dispatcher::Feed(const pcap::pkt::TcpPacket& p) {
  auto& off = p.IsRequest ? conn_.reqOffset : conn_.rspOffset;
  ++off.packetIx;
  off.packetOffset = 0;
  Feed(p.IsRequest, p.Timestamp,
       std::string_view(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size()));
}

// The prefixes sit one after another in this order: a 16-byte tracing id, then warnings, then the
// custom payload. The warnings and payload come only from version 4 on. Returns false when the
// body ends inside a prefix, and otherwise erases the consumed bytes.
bool Dispatcher::stripPrefixes(cassaFrame& f, bool fromClient) {
  bodyReader r(f.body);
  if (!fromClient && (f.flags & 0x02)) {
    if (!r.skip(16)) return false;  // tracing id
  }
  if (!fromClient && f.version >= 4 && (f.flags & 0x08)) {
    auto n = r.readShort();
    if (!n) return false;
    for (std::uint32_t i = 0; i < *n; ++i)
      if (!r.readString()) return false;
    f.warnings = *n;
  }
  if (f.version >= 4 && (f.flags & 0x04)) {
    auto n = r.readShort();
    if (!n) return false;
    for (std::uint32_t i = 0; i < *n; ++i)
      if (!r.readString() || !r.readBytes()) return false;
  }
  if (r.pos() > 0) f.body.erase(0, r.pos());
  return true;
}

void Dispatcher::Dispatch(bool fromClient, cassaFrame&& frame) {
  if (!stripPrefixes(frame, fromClient)) {
    log::Debugf("cqltest: dropping frame stream={} opcode={}: malformed body prefix", frame.stream,
                String(frame.opcode));
    ++c_.prefix;
    return;
  }
  const opcodeDesc& desc = opcodeTable(frame.opcode);
  // The direction check applies only to opcodes that have a table name.
  if (!desc.name.empty() && desc.isRequest != fromClient) {
    log::Debugf("cqltest: dropping frame stream={} opcode={}: wrong direction", frame.stream,
                String(frame.opcode));
    ++c_.direction;
    return;
  }
  ++c_.frames;
  if (onFrame) onFrame(fromClient, frame);
  if (fromClient) {
    conn_.onRequestTs = frame.ts;
    if (!desc.procReq) return;
    const std::uint16_t stream = frame.stream;
    // A refused request may still return a record, and that record is stored under the frame's
    // stream id.
    auto [accepted, rec] = desc.procReq(frame);
    if (!accepted) ++c_.refused;
    if (rec) conn_.storePending(stream, std::move(rec), events_);
  } else {
    conn_.onResponseTs = frame.ts;
    Response r;
    if (desc.procRsp) r = desc.procRsp(frame);
    if (onResponse) onResponse(frame, r);
    // Each response takes at most one pending record for its stream. A response with no record is
    // counted as unmatched.
    if (auto rec = conn_.takePending(frame.stream)) {
      rec->processResponse(r, conn_);
      rec->getQueryEvents(conn_, events_);
    } else {
      ++c_.unmatched;
    }
    spare_ = std::move(frame.body);
  }
  if (!events_.empty()) conn_.sendEvents(events_);
}

// Pending state is turned into events by clearConnection before they are sent.
void Dispatcher::Close() {
  conn_.clearConnection(events_);
  conn_.sendEvents(events_);
}

}  // namespace qn::agents::proto::vuraz::cqltest
