// Request handlers: STARTUP, OPTIONS, QUERY, PREPARE, EXECUTE, BATCH and AUTH_RESPONSE.
#include <span>

#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/internal.h"
#include "agents/queryagent/queryagent.h"
#include "core/digest/vuraz/vuraz.h"
#include "core/ident/ident.h"

namespace qn::agents::proto::vuraz {

using detail::bytesV;
using detail::debugOn;
using detail::errV;
using detail::escapeCtl;

namespace detail {

// Bytes below 0x20 and 0x7F become a four-character \xNN escape, and every other byte, including
// those from 0x80 up, is copied as is. For example "a\nb" becomes "a\x0ab". The reserve is only a
// lower bound, since each escape adds three characters.
std::string escapeCtl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

// Prints each byte as an unsigned decimal number, space separated inside brackets: the bytes 0x01
// 0xFF give "[1 255]" and an empty input gives "[]". The cast keeps bytes from 0x80 up from
// printing as negative numbers.
std::string bytesV(std::string_view b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{}", static_cast<unsigned char>(b[i]));
  }
  out.push_back(']');
  return out;
}

// Inputs no longer than kHeadBytes print whole, as bytesV does. Longer ones print only their first
// kHeadBytes bytes and are marked as cut, so a log line stays bounded whatever the body size.
std::string bytesHead(std::string_view b) {
  if (b.size() <= kHeadBytes) return bytesV(b);
  std::string out = bytesV(b.substr(0, kHeadBytes));
  // out.size() - 1 is the index of the closing bracket, so the marker lands inside it and the
  // total follows, giving the form "[1 2 ...] (N bytes)".
  out.insert(out.size() - 1, " ...");
  out += fmt::format(" ({} bytes)", b.size());
  return out;
}

// Uppercase hex padded to at least four digits: code 8704 gives "2200", and codes above 0xFFFF
// simply take more digits.
std::string errorText(std::uint64_t code) { return fmt::format("{:04X}", code); }

}  // namespace detail

namespace {

// A null pointer, as passed when the map could not be read, prints "map[]" just like an empty map.
// Pairs come out in std::map key order, with key and value each escaped.
std::string mapV(const std::map<std::string, std::string>* m) {
  std::string out = "map[";
  if (m) {
    bool first = true;
    for (auto& [k, v] : *m) {
      if (!first) out.push_back(' ');
      first = false;
      out += escapeCtl(k);
      out.push_back(':');
      out += escapeCtl(v);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

// The map is read only to be logged. The request is accepted with a dtStartup record even when
// readStringMap fails, and errV shows that failure.
procReqResult procStartup(cassaFrame& frame) {
  auto m = readStringMap(frame.body);
  if (debugOn())
    log::Debugf("!!!!! STARTUP stream={} {} {}", frame.stream, mapV(m ? &m->map : nullptr),
                errV(m));
  return {true, std::make_unique<dtStartup>()};
}

procReqResult procOptions(cassaFrame& frame) {
  // An OPTIONS request has no body, so any bytes in it reject the frame.
  if (!frame.body.empty()) return {false, nullptr};
  return {true, std::make_unique<dtOptions>()};
}

// Checks only that the body starts with a long string and a readable consistency. Instead of
// copying the statement, the record keeps the whole frame and the text's place in its body.
procReqResult procQuery(cassaFrame& frame) {
  bodyReader r(frame.body);
  auto text = r.readLongString();
  if (!text) return {false, nullptr};
  auto c = r.readConsistency();
  if (!c) {
    log::Debugf("consistency error {}", c.error().message());
    return {false, nullptr};
  }
  auto rec = std::make_unique<dtQuery>();
  // A [long string] is a four-byte length followed by the bytes, so the text always starts at body
  // offset 4 and runs for textLen bytes.
  rec->textOff = 4;
  rec->textLen = text->size();
  rec->req = std::move(frame);
  // The moved-from body is reset, so the caller's frame is left with a known empty body rather
  // than an unspecified one.
  frame.body = std::string();
  return {true, std::move(rec)};
}

// The body must be exactly one long string with nothing after it. That makes body.size() - 4 the
// statement length, so the digest covers the text alone.
procReqResult procPrepare(cassaFrame& frame) {
  bodyReader r(frame.body);
  auto text = r.readLongString();
  if (!text || r.left() != 0) return {false, nullptr};
  std::string body = std::move(frame.body);
  frame.body = std::string();
  auto rec = std::make_unique<dtPrepare>();
  // Only the body was moved out of the frame, so its timestamp is still readable here.
  rec->reqTs = frame.ts;
  std::string copy;
  bool sampling = samplingEnabled();
  // The sample is copied before CustomDigest runs, because the digest is handed a writable span
  // over the same bytes. No copy is made when sampling is off.
  if (sampling) copy.assign(body, 4);
  auto d = core::digest::vuraz::CustomDigest(std::span<char>(body.data() + 4, body.size() - 4),
                                             digestFlags());
  // A statement that yields no digest is rejected, since the query ID below is built from those
  // digest bytes.
  if (d.digest.empty()) return {false, nullptr};
  rec->digest.assign(d.digest);
  rec->queryID = core::ident::IDFromBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(d.digest.data()), d.digest.size()));
  rec->verb = std::move(d.verb);
  rec->truncated = d.truncated;
  rec->tags = std::move(d.tags);
  if (sampling) {
    rec->text = std::move(copy);
    // The comment rule works on the filled text; a text it replaced is not the statement,
    // so it cannot be rebuilt from bound values.
    bool replaced = queryagent::ApplyCommentsToSample(rec->text, d.comments);
    rec->validText = !replaced;
  } else {
    rec->validText = false;
    rec->textEmptyReason = "sampling-disabled";
  }
  return {true, std::move(rec)};
}

// Fills rec.values with the positional values of an EXECUTE's query parameters. Any read failure
// is only logged; the caller still accepts the EXECUTE.
void readQueryParameters(dtExecute& rec, std::string_view body, std::uint16_t stream) {
  bodyReader r(body);
  auto c = r.readConsistency();
  if (!c) {
    log::Debugf("!!!! readQueryParameters stream={} ERR:{}", stream, c.error().message());
    return;
  }
  auto flags = r.readByte();
  if (!flags) {
    log::Debugf("!!!! readQueryParameters stream={} flags ERR:{}", stream, flags.error().message());
    return;
  }
  // Flag 0x01 says values follow; without it there is nothing to bind.
  if ((*flags & 0x01) == 0) return;
  if (*flags & 0x40) {
    // Named values carry a [string] before each value; an EXECUTE binds by position, so the
    // names would have to be matched to the columns: not done, the cached text stays.
    log::Debugf("!!!! readQueryParameters stream={} {} named values not read", stream,
                static_cast<unsigned>(*flags));
    return;
  }
  auto n = r.readShort();
  if (!n) {
    log::Debugf("!!!! readQueryParameters stream={} {} nvars ERR:{}", stream,
                static_cast<unsigned>(*flags), n.error().message());
    return;
  }
  // The counter is wider than the short count, so the loop ends for any count up to 65535.
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto v = r.readValue();
    if (!v) {
      log::Debugf("!!!! readQueryParameters stream={} {} val {}/{} ERR:{}", stream,
                  static_cast<unsigned>(*flags), i, *n, v.error().message());
      // A list that breaks partway is dropped entirely, so no partial list of values is kept.
      rec.values.clear();
      return;
    }
    rec.values.push_back(boundValue{v->bytes, v->kind});
  }
}

// Accepts any EXECUTE whose prepared ID can be read. Bound values are read only when the looked-up
// statement exists and has valid text; otherwise the record is returned without values.
procReqResult procExecute(cassaFrame& frame) {
  bodyReader r(frame.body);
  auto id = r.readShortBytes();
  if (!id) {
    log::Debugf("!!!! procExecute stream={} ERR:{}", frame.stream, id.error().message());
    return {false, nullptr};
  }
  auto rec = std::make_unique<dtExecute>();
  // Offsets are recorded before the frame moves. A [short bytes] field is a two-byte length
  // followed by the bytes, so the ID starts at offset 2, and paramsOff is where the reader stood
  // right after it.
  std::size_t idOff = 2, idLen = id->size(), paramsOff = r.pos();
  std::uint16_t stream = frame.stream;
  rec->reqTs = frame.ts;
  rec->req = std::move(frame);
  frame.body = std::string();
  // Views are taken only from the body now owned by the record. A view into frame.body taken
  // before the move could point at storage that no longer holds the ID, for example when a short
  // string's bytes sat inside the string object itself.
  std::string_view body(rec->req.body);
  rec->prepareID = body.substr(idOff, idLen);
  auto st = preparedStatements().lookup(rec->prepareID);
  if (!st) {
    log::Debugf("!!!! procExecute stream={} prep stmt not found", stream);
  } else if (!st->validText) {
    log::Debugf("!!!! procExecute stream={} text not avail", stream);
  } else {
    readQueryParameters(*rec, body.substr(paramsOff), stream);
  }
  return {true, std::move(rec)};
}

// Walks the whole BATCH body to check its structure, but keeps only statement positions: the texts
// of inline queries and the IDs of prepared ones. Any malformed field rejects the frame.
procReqResult procBatch(cassaFrame& frame) {
  const std::uint16_t stream = frame.stream;
  bodyReader r(frame.body);
  auto type = r.readByte();
  // Batch types run from 0 to 2; anything higher is refused.
  if (!type || *type > 2) {
    log::Debugf("!!!! procBatch stream={} batchType={} ERR:{}", stream,
                type ? static_cast<unsigned>(*type) : 0u, errV(type));
    return {false, nullptr};
  }
  auto n = r.readShort();
  // A batch with no statements is refused, as is a count of 65535.
  if (!n || *n == 0 || *n == 65535) {
    log::Debugf("!!!! procBatch stream={} nQueries={} ERR:{}", stream, n ? *n : 0, errV(n));
    return {false, nullptr};
  }
  auto rec = std::make_unique<dtBatch>();
  std::vector<std::pair<std::size_t, std::size_t>> idPos;
  // i counts from 1 so the logs read as "query 1/3".
  for (std::uint32_t i = 1; i <= *n; ++i) {
    auto kind = r.readByte();
    unsigned k = kind ? *kind : 0;
    if (!kind || *kind > 1) {
      log::Debugf("!!!! procBatch stream={} query {}/{} kind={} ERR:{}", stream, i, *n, k,
                  errV(kind));
      return {false, nullptr};
    }
    if (k == 0) {
      auto q = r.readLongString();
      if (!q) {
        log::Debugf("!!!! procBatch stream={} query {}/{} kind={} query ERR:{}", stream, i, *n, k,
                    q.error().message());
        return {false, nullptr};
      }
      // r.pos() is just past the text, so subtracting its length gives its start. A 3-byte text
      // read up to position 12 starts at 9.
      rec->queries.emplace_back(r.pos() - q->size(), q->size());
    } else {
      auto id = r.readShortBytes();
      if (!id || id->empty()) {
        log::Debugf("!!!! procBatch stream={} query {}/{} kind={} prep ERR:{}", stream, i, *n, k,
                    errV(id));
        return {false, nullptr};
      }
      // Prepared IDs are kept as offsets and turned into views only after the frame has moved into
      // the record.
      idPos.emplace_back(r.pos() - id->size(), id->size());
    }
    auto nv = r.readShort();
    if (!nv || *nv == 65535) {
      log::Debugf("!!!! procBatch stream={} query {}/{} kind={} nValues ERR:{}", stream, i, *n, k,
                  errV(nv));
      return {false, nullptr};
    }
    // Values are read only to step over them; their bytes are not kept.
    for (std::uint32_t j = 0; j < *nv; ++j) {
      auto v = r.readValue();
      if (!v) {
        log::Debugf("!!!! procBatch stream={} query {}/{} kind={} value {}/{} ERR:{}", stream, i,
                    *n, k, j, *nv, v.error().message());
        return {false, nullptr};
      }
    }
  }
  auto c = r.readConsistency();
  if (!c) {
    log::Debugf("!!!! procBatch stream={} consistency ERR:{}", stream, c.error().message());
    return {false, nullptr};
  }
  auto flags = r.readByte();
  if (!flags) {
    log::Debugf("!!!! procBatch stream={} flags ERR:{}", stream, flags.error().message());
    return {false, nullptr};
  }
  // Flag 0x10 adds a serial consistency and 0x20 a [long] timestamp. Both must be consumed in this
  // order, or the reader falls out of step with the body.
  if (*flags & 0x10) {
    auto sc = r.readConsistency();
    if (!sc) {
      log::Debugf("!!!! procBatch stream={} serialConsistency ERR:{}", stream,
                  sc.error().message());
      return {false, nullptr};
    }
  }
  if (*flags & 0x20) {
    auto ts = r.skipLong();
    if (!ts) {
      log::Debugf("!!!! procBatch stream={} timestamp ERR:{}", stream, ts.error().message());
      return {false, nullptr};
    }
  }
  // Leftover bytes do not reject the batch; they are only shown in the debug log.
  if (r.left() > 0 && debugOn())
    log::Debugf("!!!! procBatch stream={} nQueries={} flags={:x} extra bytes: {}", stream, *n,
                static_cast<unsigned>(*flags), bytesV(r.rest()));
  rec->req = std::move(frame);
  frame.body = std::string();
  std::string_view body(rec->req.body);
  // Each ID view points into rec->req.body, so it is valid only as long as the record keeps its
  // frame.
  for (auto [off, len] : idPos) rec->prepareIDs.push_back(body.substr(off, len));
  return {true, std::move(rec)};
}

// Tries to read a user name from a SASL PLAIN token. A body in any other form is still accepted,
// but with no record.
procReqResult procAuthResponse(cassaFrame& frame) {
  const std::string_view body(frame.body);
  bodyReader r(body);
  auto token = r.readBytes();
  // A SASL PLAIN token: an empty authorisation identity, 0, the user, 0, the password.
  if (token && *token && r.left() == 0 && (*token)->size() > 2 && (**token)[0] == '\0') {
    std::string_view t = (**token).substr(1);
    auto end = t.find('\0');
    // end >= 1 rejects an empty user. For the token "\0alice\0secret", t is "alice\0secret", end
    // is 5 and the user is "alice"; the bytes after the second zero are never copied.
    if (end != std::string_view::npos && end >= 1) {
      auto rec = std::make_unique<dtAuthResponse>();
      rec->user.assign(t.substr(0, end));
      log::Debugf("!!!!! procAuthResponse stream={} user=[{}]", frame.stream, escapeCtl(rec->user));
      return {true, std::move(rec)};
    }
  }
  // Only the length: the token holds the password.
  log::Debugf("!!!!! procAuthResponse stream={} unreadable token, body len={}", frame.stream,
              body.size());
  // true with a null record accepts the frame while keeping nothing from it.
  return {true, nullptr};
}

}  // namespace qn::agents::proto::vuraz
