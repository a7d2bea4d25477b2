// Response handlers: ERROR, READY, AUTHENTICATE, SUPPORTED, RESULT (with its metadata),
// AUTH_CHALLENGE and AUTH_SUCCESS.
#include <array>
#include <mutex>
#include <set>

#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/internal.h"

namespace qn::agents::proto::vuraz {

using detail::bytesV;
using detail::debugOn;
using detail::errV;
using detail::escapeCtl;

namespace {

// A process-wide set of authenticator class names seen so far, seeded with one name, with mu
// guarding every read and change. std::less<> lets find take a string_view without building a
// std::string.
struct authenticators {
  std::mutex mu;
  std::set<std::string, std::less<>> known{"org.apache.cassandra.auth.PasswordAuthenticator"};
};

// A function-local static is built once, on first use, even when several threads call this at
// once.
authenticators& knownAuthenticators() {
  static authenticators a;
  return a;
}

// User-defined types nest with a name before each field's option, so each open one takes a
// level of the walk; deeper nesting than this is refused.
constexpr std::size_t kMaxUdtDepth = 256;

// The option groups still to read while walking a type option (see readRowValueTypeOption).
struct group {
  // Options left to read in this group.
  std::size_t count;
  // Whether each of those options is preceded by a field name, as in a user-defined type.
  bool named;
};
// Most types need one or two groups: those live inline, deeper ones on the heap.
class groups {
 public:
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  // With n_ entries the top is inline_[n_ - 1] until n_ passes kInline; after that it is the last
  // vector entry.
  group& back() { return n_ <= kInline ? inline_[n_ - 1] : more_.back(); }
  void push_back(group g) {
    if (n_ < kInline)
      inline_[n_] = g;
    else
      more_.push_back(g);
    ++n_;
  }
  void pop_back() {
    // Only entries beyond the array live in more_, so it shrinks only then; an inline slot is
    // simply left behind.
    if (n_ > kInline) more_.pop_back();
    --n_;
  }

 private:
  static constexpr std::size_t kInline = 8;
  std::array<group, kInline> inline_{};
  std::vector<group> more_;
  std::size_t n_ = 0;
};

}  // namespace

// Takes the lock because procAuthenticate can add names to the same set from another thread.
bool isKnownAuthenticator(std::string_view cls) {
  auto& a = knownAuthenticators();
  std::lock_guard<std::mutex> l(a.mu);
  return a.known.find(cls) != a.known.end();
}

// An ERROR body is a non-negative int code followed by a string message. If either cannot be read,
// the result is an empty response; the message itself is never kept.
Response procError(const cassaFrame& frame) {
  bodyReader r(frame.body);
  auto code = r.readInt();
  if (!code || *code < 0) {
    log::Debugf("!!!!! procError {} {} ERR:{}", frame.stream, code ? *code : 0, errV(code));
    return {};
  }
  // after is the byte count left for the message and is used only in the log.
  std::size_t after = r.left();
  auto msg = r.readString();
  if (!msg) {
    log::Debugf("!!!!! procError {} {} {}/{} ERR:{}", frame.stream, *code, 0, after,
                msg.error().message());
    return {};
  }
  return dtError{static_cast<std::uint64_t>(*code), frame.ts};
}

Response procReady(const cassaFrame& frame) {
  log::Debugf("!!!!! procReady stream={}", frame.stream);
  return {};
}

// Remembers each new authenticator class the server names, up to kMaxKnownAuthenticators, so
// isKnownAuthenticator reports it later. The response itself carries nothing.
Response procAuthenticate(const cassaFrame& frame) {
  bodyReader r(frame.body);
  auto cls = r.readString();
  if (!cls) {
    log::Debugf("!!!!! procAuthenticate stream={} malformed", frame.stream);
    return {};
  }
  bool added = false, full = false;
  {
    auto& a = knownAuthenticators();
    std::lock_guard<std::mutex> l(a.mu);
    if (a.known.find(*cls) == a.known.end()) {
      if (a.known.size() < kMaxKnownAuthenticators) {
        a.known.emplace(*cls);
        added = true;
      } else {
        full = true;
      }
    }
  }
  // The bytes after the class may be the rest of a 256 MiB body: only their head is shown.
  if (added)
    log::Printf("!!!!! procAuthenticate stream={} class=[{}] extra {}", frame.stream,
                escapeCtl(*cls), detail::bytesHead(r.rest()));
  else if (debugOn())
    log::Debugf("!!!!! procAuthenticate stream={} class=[{}] extra {}{}", frame.stream,
                escapeCtl(*cls), detail::bytesHead(r.rest()),
                full ? " (too many classes to remember)" : "");
  return {};
}

// The SUPPORTED body is not read.
Response procSupported(const cassaFrame&) { return {}; }

Response procAuthChallenge(const cassaFrame& frame) {
  if (debugOn())
    log::Debugf("!!!!! procAuthChallenge stream={} {}", frame.stream, bytesV(frame.body));
  return {};
}

// Success is reported whatever the body holds; the body is only logged.
Response procAuthSuccess(const cassaFrame& frame) {
  if (debugOn())
    log::Debugf("!!!!! procAuthSuccess stream={} {}", frame.stream, bytesV(frame.body));
  return dtAuthSuccess{true};
}

// Reads one column's type option and returns the outermost type's ID and the bytes consumed. On
// failure the ID is 0xFFFF and consumed marks where reading stopped.
typeOptionResult readRowValueTypeOption(std::string_view body) {
  // The options still to read, as a stack of groups: a group of options without names
  // merges into the one below it (reading c + k options in order is the same walk), so
  // list<list<…>> of any depth keeps one group; a user-defined type opens a group whose
  // options each follow a field name.
  groups stack;
  // The walk starts with one option to read: the column's own.
  stack.push_back({1, false});
  bodyReader r(body);
  typeOptionResult out;
  bool first = true;
  // fail returns out carrying the error, so every early exit also reports how far the reader got.
  auto fail = [&](Error e) {
    out.consumed = r.pos();
    out.id = 0xFFFF;
    out.err = std::move(e);
    return out;
  };
  auto push = [&](std::size_t k, bool named) {
    if (k == 0) return;
    // Unnamed options merge only into an unnamed group, since merging into a named one would make
    // them expect field names. For tuple<list<int>, int>, the stack is {2} after the tuple; the
    // list leaves 1 and adds 1, giving {2}; then both ints are read in wire order.
    if (!named && !stack.empty() && !stack.back().named)
      stack.back().count += k;
    else
      stack.push_back({k, named});
  };
  while (!stack.empty()) {
    // g refers into stack, so it must not be used after the pop or a push below, either of which
    // can leave it dangling.
    group& g = stack.back();
    if (g.named) {
      auto name = r.readString();
      if (!name) return fail(name.error());
    }
    auto id = r.readShort();
    if (!id) return fail(id.error());
    // The option is counted off before its children are pushed. An exhausted group is then already
    // gone, and the children go on top or merge with the group below.
    if (--g.count == 0) stack.pop_back();
    // The first ID read is the column's own type; nested IDs only move the reader.
    if (first) {
      out.id = *id;
      first = false;
    }
    switch (*id) {
      case kTypeCustom: {
        auto cls = r.readString();
        if (!cls) return fail(cls.error());
        break;
      }
      case kTypeList:
      case kTypeSet:
        push(1, false);
        break;
      case kTypeMap:
        push(2, false);
        break;
      case kTypeTuple: {
        auto n = r.readShort();
        if (!n) return fail(n.error());
        push(*n, false);
        break;
      }
      case kTypeUdt: {
        auto ks = r.readString();
        if (!ks) return fail(ks.error());
        auto name = r.readString();
        if (!name) return fail(name.error());
        auto n = r.readShort();
        if (!n) return fail(n.error());
        // An empty user-defined type adds no group, so only one with fields is checked against the
        // limit, which counts every group on the stack.
        if (*n > 0 && stack.size() >= kMaxUdtDepth)
          return fail(Error(fmt::format("unsupported colType {:x}: nested too deep", *id)));
        push(*n, true);
        break;
      }
      default:
        // Other IDs are simple types with nothing more to read; kTypeText and any ID above
        // kTypeTinyint are refused.
        if (*id == kTypeText || *id > kTypeTinyint)
          return fail(Error(fmt::format("unsupported colType {:x}", *id)));
        break;
    }
  }
  out.consumed = r.pos();
  return out;
}

// Reads a RESULT metadata block. out.rest is set only when the block was read through, so callers
// test it for success; with keepFields, out.fields gets each column's outer type ID.
metadataResult readMetadata(dtResult& result, std::string_view body, std::uint16_t stream,
                            bool prepared, std::uint8_t version, bool keepFields) {
  metadataResult out;
  bodyReader r(body);
  auto flags = r.readInt();
  // Only the three low flag bits may be set.
  if (!flags || *flags < 0 || *flags > 7) {
    log::Debugf("!!!!! readMetadata stream={} ROWS {} ERR:{}", stream, flags ? *flags : 0,
                errV(flags));
    return out;
  }
  const std::int32_t f = *flags;
  auto count = r.readInt();
  // A column count of zero is accepted only for prepared metadata.
  if (!count || *count < 0 || (*count == 0 && !prepared)) {
    log::Debugf("!!!!! readMetadata stream={} ROWS {} {} ERR:{}", stream, f, count ? *count : 0,
                errV(count));
    return out;
  }
  const std::int32_t n = *count;
  // Prepared metadata from version 4 on carries partition-key indexes, which are read here and
  // dropped; that branch does not test the paging flag.
  if (prepared && version >= 4) {
    auto pk = r.readInt();
    if (!pk || *pk < 0) {
      log::Debugf("!!!!! readMetadata stream={} ROWS {} {} pkCount ERR:{}", stream, f, n, errV(pk));
      return out;
    }
    for (std::int32_t i = 0; i < *pk; ++i) {
      auto ix = r.readShort();
      if (!ix) {
        log::Debugf("!!!!! readMetadata stream={} ROWS {} {} pk_index_{}/{} ERR:{}", stream, f, n,
                    i, *pk, ix.error().message());
        return out;
      }
    }
  } else if (f & 0x0002) {
    auto paging = r.readBytes();
    if (!paging) {
      log::Debugf("!!!!! readMetadata stream={} ROWS {} {} hasMorePages ERR:{}", stream, f, n,
                  paging.error().message());
      return out;
    }
  }
  // Flag 0x0004 means no column specs follow, so the rest is handed back at once and fields stays
  // empty.
  if (f & 0x0004) {
    out.rest = r.rest();
    return out;
  }
  // With a global table spec, the keyspace becomes result.db and the columns carry no spec of
  // their own.
  const bool global = (f & 0x0001) != 0;
  if (global) {
    auto ks = r.readString();
    if (!ks) {
      log::Debugf("!!!!! readMetadata stream={} ROWS {} {} globalTableSpec1 ERR:{}", stream, f, n,
                  ks.error().message());
      return out;
    }
    result.db.assign(*ks);
    auto table = r.readString();
    if (!table) {
      log::Debugf("!!!!! readMetadata stream={} ROWS {} {} globalTableSpec2 ERR:{}", stream, f, n,
                  table.error().message());
      return out;
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    if (!global) {
      auto ks = r.readString();
      if (!ks) {
        log::Debugf("!!!!! readMetadata stream={} ROWS {} {} ksname{} ERR:{}", stream, f, n, i,
                    ks.error().message());
        return out;
      }
      auto table = r.readString();
      if (!table) {
        log::Debugf("!!!!! readMetadata stream={} ROWS {} {} tablename{} ERR:{}", stream, f, n, i,
                    table.error().message());
        return out;
      }
    }
    auto name = r.readString();
    if (!name) {
      log::Debugf("!!!!! readMetadata stream={} ROWS {} {} name{} ERR:{}", stream, f, n, i,
                  name.error().message());
      return out;
    }
    // The type is parsed from a view of the rest and then skipped by the bytes it consumed, which
    // on success never exceed that rest.
    auto t = readRowValueTypeOption(r.rest());
    if (t.err) {
      log::Debugf("!!!!! readMetadata stream={} ROWS {} {} type{} ERR:{}", stream, f, n, i,
                  t.err->message());
      return out;
    }
    (void)r.skip(t.consumed);
    if (keepFields) out.fields.push_back(t.id);
  }
  out.rest = r.rest();
  return out;
}

namespace {

Response procResultRows(dtResult res, std::string_view body, std::uint16_t stream) {
  // Reads the metadata as non-prepared, with no version and no type IDs kept. Only the row count
  // after it is read, not the rows themselves.
  auto md = readMetadata(res, body, stream, false, 0, false);
  if (!md.rest) return {};
  bodyReader r(*md.rest);
  auto rows = r.readInt();
  if (!rows || *rows < 0) {
    log::Debugf("!!!!! procResultRows stream={} ROWS rowsCount={} ERR:{}", stream, rows ? *rows : 0,
                errV(rows));
    return {};
  }
  res.rowCount = static_cast<std::uint64_t>(*rows);
  return res;
}

Response procResultSetKeyspace(dtResult res, std::string_view body, std::uint16_t stream) {
  bodyReader r(body);
  auto ks = r.readString();
  // The body must be exactly one string with nothing after it.
  if (!ks || r.left() != 0) {
    log::Debugf("!!!!! procResult stream={} USE ERR:{}", stream, errV(ks));
    return {};
  }
  if (debugOn()) log::Debugf("!!!!! USE keyspace {}", escapeCtl(*ks));
  res.db.assign(*ks);
  return res;
}

// Requires a non-empty ID. The bound-column metadata that follows gives the result its column type
// IDs; bytes after that metadata are not read.
Response procResultPrepared(dtResult res, std::string_view body, std::uint16_t stream,
                            std::uint8_t version) {
  bodyReader r(body);
  auto id = r.readShortBytes();
  if (!id || id->empty()) {
    log::Debugf("!!!!! procResultPrepared stream={} PREPARE ERR:{}", stream, errV(id));
    return {};
  }
  res.prepareID.assign(*id);
  auto md = readMetadata(res, r.rest(), stream, true, version, true);
  if (!md.rest) return {};
  res.fields = std::move(md.fields);
  return res;
}

}  // namespace

// Kinds 1 to 5 are accepted. A kind without a handler here returns only the timestamp, warnings
// and kind.
Response procResult(const cassaFrame& frame) {
  bodyReader r(frame.body);
  auto kind = r.readInt();
  if (!kind || *kind < 1 || *kind > 5) {
    log::Debugf("!!!!! procResult stream={} {} ERR:{}", frame.stream, kind ? *kind : 0, errV(kind));
    return {};
  }
  dtResult res;
  res.ts = frame.ts;
  res.warnings = frame.warnings;
  res.kind = static_cast<resultType>(*kind);
  switch (res.kind) {
    case resultType::kRows:
      return procResultRows(std::move(res), r.rest(), frame.stream);
    case resultType::kSetKeyspace:
      return procResultSetKeyspace(std::move(res), r.rest(), frame.stream);
    case resultType::kPrepared:
      return procResultPrepared(std::move(res), r.rest(), frame.stream, frame.version);
    default:
      return res;
  }
}

}  // namespace qn::agents::proto::vuraz
