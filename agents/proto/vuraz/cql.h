// Decoder of CQL native-protocol frame bodies (protocol versions 3 and 4, big-endian).
//
// It works one frame at a time. A request handler reads a request body and, when the request
// will produce query events, returns a pending record that waits for the response on the same
// stream; a response handler reads a response body into a decoded value, which the pending
// record of that stream absorbs. The completed record then yields its query events. Splitting
// a TCP stream into frames and pairing the two directions is the frame reader's job; this
// package only requires of it:
//   - `version` without the response-direction bit, only 3 or 4, and uncompressed bodies;
//   - the body prefixes no handler reads (tracing id, v4 warnings with their count in
//     `warnings`, v4 custom payload) stripped;
//   - request records stored and answered through CassaConnectionState (storePending,
//     takePending, sendEvents).
//
// Malformed input is reported only by debug lines that begin "!!!! " or "!!!!! "; nothing in
// a body stops the decoder. Readers return views into the body, consume nothing on failure,
// compare a declared length with what is left as an unsigned size before using it, and never
// size a container by a declared count.
//
// Threads: the opcode table and error values are constant; the prepared-statement cache and
// the known-authenticator set are locked inside; samplingEnabled and digestFlags are set
// before any frame is decoded and only read afterwards. A connection state and its records
// belong to one task at a time. Nothing here runs at program start: every process-wide value
// is constant data or made on first use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agents/proto/query/query.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "core/digest/digest.h"

namespace qn::agents::proto::vuraz {

class CassaConnectionState;
class pendingState;

// ---------------------------------------------------------------- frame model and errors

enum class opcodeType : std::uint8_t {
  kError = 0x00,
  kStartup = 0x01,
  kReady = 0x02,
  kAuthenticate = 0x03,
  kOptions = 0x05,
  kSupported = 0x06,
  kQuery = 0x07,
  kResult = 0x08,
  kPrepare = 0x09,
  kExecute = 0x0A,
  kRegister = 0x0B,
  kEvent = 0x0C,
  kBatch = 0x0D,
  kAuthChallenge = 0x0E,
  kAuthResponse = 0x0F,
  kAuthSuccess = 0x10,
};

// The opcode's name from the table, "unknown" for a number the table lacks.
std::string_view String(opcodeType op);

// One frame as the handlers receive it. The frame owns its body; a request record that keeps
// views into the body takes the whole frame over (the frame is left without a body).
struct cassaFrame {
  Time ts{};                   // capture time; the zero time means unset
  std::string body;            // decompressed, prefixes stripped; request handlers may rewrite it
  std::uint32_t warnings = 0;  // warnings the response frame carried
  std::uint16_t stream = 0;
  std::uint8_t version = 0;  // 3 or 4, direction bit cleared
  std::uint8_t flags = 0;    // header flags; no handler reads them
  opcodeType opcode{};
};

// "corrupt frame": for the frame reader; no handler returns it.
const Error& ErrCorruptFrame();
// "invalid payload": a consistency or value length out of range.
const Error& ErrInvalidPayload();
// "EOF": the body ended inside a field.
const Error& ErrEOF();

// Kind of a read [value].
enum class valueType : std::uint8_t { kNone = 0, kBytes = 1, kNull = 2, kNotSet = 3 };

struct readValueResult {
  std::string_view bytes;  // kBytes only
  valueType kind = valueType::kNone;
  std::size_t consumed = 0;
};
// Reads a [value] at the start of body.
[[nodiscard]] Result<readValueResult> readValue(std::string_view body);

struct readStringMapResult {
  std::map<std::string, std::string> map;
  std::size_t consumed = 0;
};
// Reads a [string map] at the start of body; on any failure no map at all. A later pair with
// the same key replaces the earlier one.
[[nodiscard]] Result<readStringMapResult> readStringMap(std::string_view body);

// The readers of the body notation over one body. Each read starts at the current position,
// advances by what it consumed, and on failure consumes nothing.
class bodyReader {
 public:
  explicit bodyReader(std::string_view body) : b_(body) {}
  std::string_view rest() const { return b_.substr(pos_); }
  std::size_t left() const { return b_.size() - pos_; }
  std::size_t pos() const { return pos_; }

  [[nodiscard]] Result<std::uint8_t> readByte();
  [[nodiscard]] Result<std::uint16_t> readShort();
  [[nodiscard]] Result<std::int32_t> readInt();
  [[nodiscard]] Status skipLong();
  [[nodiscard]] Result<std::string_view> readString();
  // A negative length fails with ErrEOF.
  [[nodiscard]] Result<std::string_view> readLongString();
  [[nodiscard]] Result<std::string_view> readShortBytes();
  // A negative length consumes its 4 bytes and gives no bytes (null).
  [[nodiscard]] Result<std::optional<std::string_view>> readBytes();
  [[nodiscard]] Result<readValueResult> readValue();
  // 0 ANY .. 10 LOCAL_ONE; 11 or more is ErrInvalidPayload.
  [[nodiscard]] Result<std::uint16_t> readConsistency();
  [[nodiscard]] Status skip(std::size_t n);

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- decoded responses

// Column type option ids as the protocol numbers them.
using fieldType = std::uint16_t;
inline constexpr fieldType kTypeCustom = 0x0000, kTypeAscii = 0x0001, kTypeBigint = 0x0002,
                           kTypeBlob = 0x0003, kTypeBoolean = 0x0004, kTypeCounter = 0x0005,
                           kTypeDecimal = 0x0006, kTypeDouble = 0x0007, kTypeFloat = 0x0008,
                           kTypeInt = 0x0009, kTypeText = 0x000A, kTypeTimestamp = 0x000B,
                           kTypeUuid = 0x000C, kTypeVarchar = 0x000D, kTypeVarint = 0x000E,
                           kTypeTimeuuid = 0x000F, kTypeInet = 0x0010, kTypeDate = 0x0011,
                           kTypeTime = 0x0012, kTypeSmallint = 0x0013, kTypeTinyint = 0x0014,
                           kTypeList = 0x0020, kTypeMap = 0x0021, kTypeSet = 0x0022,
                           kTypeUdt = 0x0030, kTypeTuple = 0x0031;

// RESULT kinds.
enum class resultType : std::uint8_t {
  kVoid = 1,
  kRows = 2,
  kSetKeyspace = 3,
  kPrepared = 4,
  kSchemaChange = 5,
};

struct dtResult {
  Time ts{};
  std::string db;         // keyspace (Rows with a global table spec, Set_keyspace, Prepared)
  std::string prepareID;  // Prepared
  std::vector<fieldType> fields;  // Prepared: top-level type ids of the bound columns
  std::uint64_t rowCount = 0;
  std::uint32_t warnings = 0;
  resultType kind = resultType::kVoid;
};

struct dtError {
  std::uint64_t code = 0;
  Time ts{};
};

struct dtAuthSuccess {
  bool ok = true;
};

// A decoded response value; monostate is "none".
using Response = std::variant<std::monostate, dtResult, dtError, dtAuthSuccess>;

// The value's type name and literal notation, as the unexpected-type debug lines show them.
std::string typeName(const Response& r);
std::string literal(const Response& r);

// ---------------------------------------------------------------- handlers and table

using procReqResult = std::pair<bool, std::unique_ptr<pendingState>>;
using procReqFn = procReqResult (*)(cassaFrame& frame);
using procRspFn = Response (*)(const cassaFrame& frame);

struct opcodeDesc {
  bool isRequest = false;
  std::string_view name;
  procReqFn procReq = nullptr;
  procRspFn procRsp = nullptr;
};

// The table row of an opcode; rows of numbers the protocol lacks have an empty name.
const opcodeDesc& opcodeTable(opcodeType op);

procReqResult procStartup(cassaFrame& frame);
procReqResult procOptions(cassaFrame& frame);
procReqResult procQuery(cassaFrame& frame);
procReqResult procPrepare(cassaFrame& frame);
procReqResult procExecute(cassaFrame& frame);
procReqResult procBatch(cassaFrame& frame);
procReqResult procAuthResponse(cassaFrame& frame);

Response procError(const cassaFrame& frame);
Response procReady(const cassaFrame& frame);
Response procAuthenticate(const cassaFrame& frame);
Response procSupported(const cassaFrame& frame);
Response procResult(const cassaFrame& frame);
Response procAuthChallenge(const cassaFrame& frame);
Response procAuthSuccess(const cassaFrame& frame);

struct metadataResult {
  std::optional<std::string_view> rest;  // the body after the metadata; none on failure
  std::vector<fieldType> fields;         // kept only when asked for
};
// Reads result metadata (Rows: prepared false; Prepared: prepared true) at the start of body.
// Column type ids are collected only when keepFields is set.
metadataResult readMetadata(dtResult& result, std::string_view body, std::uint16_t stream,
                            bool prepared, std::uint8_t version, bool keepFields);

struct typeOptionResult {
  std::size_t consumed = 0;
  fieldType id = 0xFFFF;  // 0xFFFF on failure
  std::optional<Error> err;
};
// Reads one [option] type (nested element options walked without recursion).
typeOptionResult readRowValueTypeOption(std::string_view body);

// Authenticator classes seen so far (it holds PasswordAuthenticator from the start, and at
// most kMaxKnownAuthenticators entries).
inline constexpr std::size_t kMaxKnownAuthenticators = 64;
bool isKnownAuthenticator(std::string_view cls);

// ---------------------------------------------------------------- settings

// Whether query texts may be kept (false: texts stay empty, reason "sampling-disabled"), and
// the digest options passed to CustomDigest. Set before decoding; read without a lock.
bool samplingEnabled();
void setSamplingEnabled(bool on);
core::digest::SqlDigestFlags digestFlags();
void setDigestFlags(core::digest::SqlDigestFlags flags);

// ---------------------------------------------------------------- value rendering

// One bound value of an EXECUTE: bytes, null, or not set.
struct boundValue {
  std::string_view bytes;
  valueType kind = valueType::kNull;
};

// The value as a short CQL literal for a column of type id t.
std::string build(fieldType t, const boundValue& v);
std::string escapeString(std::string_view s);
// By byte length; "" for a length without fixed width when big is false.
std::string decodeInteger(std::string_view b, bool big);
// Big-endian two's complement of any length ("0" when empty); "" past kMaxBigBytes.
inline constexpr std::size_t kMaxBigBytes = 64;
std::string decodeBigint(std::string_view b);
// Scale and unscaled value (at least 4 bytes); "" when the unscaled part is too long.
std::string decodeDecimal(std::string_view b);
// Renderings of the calendar and address types (exposed for tests).
std::string formatTimestampMillis(std::int64_t ms);
std::string formatDays(std::int64_t days);  // days since 1970-01-01
std::string formatIPv6(const std::array<std::uint8_t, 16>& a);

// ---------------------------------------------------------------- pending records

using EventPtr = std::shared_ptr<const query::QueryEvent>;

// Heap bytes a string of capacity n owns beyond its own object (a text of n bytes copied
// into a new string has that capacity): none while the text fits inside the object.
inline std::size_t heapBytes(std::size_t n) {
  // Not constexpr: clang 16 cannot evaluate libstdc++ 12's string constructor at compile
  // time (it writes the inline buffer, a union member not yet active).
  static const std::size_t kInline = std::string().capacity();
  return n > kInline ? n + 1 : 0;
}
inline std::size_t heapBytes(const std::string& s) { return heapBytes(s.capacity()); }
// Heap bytes a vector's storage takes, spare capacity included.
template <typename T>
std::size_t heapBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}
std::size_t heapBytes(const std::vector<core::digest::Tag>& tags);

// A request that waits for its response.
class pendingState {
 public:
  virtual ~pendingState() = default;
  // Appends the events the completed request yields (possibly none).
  virtual void getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) = 0;
  // Absorbs the response of the same stream; 0 or 1.
  virtual std::uint8_t processResponse(const Response& r, CassaConnectionState& c) = 0;
  // Every byte the record holds: the record itself, the request body it keeps, and the
  // texts, tags and value lists it owns with their spare capacity.
  virtual std::size_t heldBytes() const = 0;
};

struct dtStartup final : pendingState {
  void getQueryEvents(CassaConnectionState&, std::vector<EventPtr>&) override {}
  std::uint8_t processResponse(const Response&, CassaConnectionState&) override { return 1; }
  std::size_t heldBytes() const override { return sizeof(*this); }
};

struct dtOptions final : pendingState {
  void getQueryEvents(CassaConnectionState&, std::vector<EventPtr>&) override {}
  std::uint8_t processResponse(const Response&, CassaConnectionState&) override { return 1; }
  std::size_t heldBytes() const override { return sizeof(*this); }
};

struct dtQuery final : pendingState {
  std::size_t textOff = 0, textLen = 0;  // the query text inside req.body
  cassaFrame req;
  Time rspTs{};
  std::string db;
  std::string errcode;
  std::uint64_t rowCount = 0;
  std::uint32_t warnings = 0;
  bool digested = false;

  std::string_view text() const { return std::string_view(req.body).substr(textOff, textLen); }
  void getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) override;
  std::uint8_t processResponse(const Response& r, CassaConnectionState& c) override;
  std::size_t heldBytes() const override {
    return sizeof(*this) + heapBytes(req.body) + heapBytes(db) + heapBytes(errcode);
  }
};

struct dtPrepare final : pendingState {
  std::string text;
  std::string digest;
  std::string verb;
  std::uint64_t queryID = 0;
  std::vector<core::digest::Tag> tags;
  Time reqTs{};
  Time rspTs{};
  std::string errcode;
  bool truncated = false;
  bool validText = false;
  std::string textEmptyReason;

  void getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) override;
  std::uint8_t processResponse(const Response& r, CassaConnectionState& c) override;
  std::size_t heldBytes() const override {
    return sizeof(*this) + heapBytes(text) + heapBytes(digest) + heapBytes(verb) + heapBytes(tags) +
           heapBytes(errcode) + heapBytes(textEmptyReason);
  }
};

struct dtExecute final : pendingState {
  std::string_view prepareID;  // inside req.body
  cassaFrame req;              // owns the body the views point into
  std::string db;
  std::string errcode;
  Time reqTs{};
  Time rspTs{};
  std::uint64_t rowCount = 0;
  std::uint32_t warnings = 0;
  std::vector<boundValue> values;

  void getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) override;
  std::uint8_t processResponse(const Response& r, CassaConnectionState& c) override;
  std::size_t heldBytes() const override {
    return sizeof(*this) + heapBytes(req.body) + heapBytes(values) + heapBytes(db) +
           heapBytes(errcode);
  }
};

struct dtBatch final : pendingState {
  std::vector<std::pair<std::size_t, std::size_t>> queries;  // texts: offset, length in body
  std::vector<std::string_view> prepareIDs;                  // inside req.body
  cassaFrame req;
  Time rspTs{};
  std::string errcode;
  std::uint32_t warnings = 0;
  bool digested = false;

  void getQueryEvents(CassaConnectionState& c, std::vector<EventPtr>& out) override;
  std::uint8_t processResponse(const Response& r, CassaConnectionState& c) override;
  std::size_t heldBytes() const override {
    return sizeof(*this) + heapBytes(req.body) + heapBytes(queries) + heapBytes(prepareIDs) +
           heapBytes(errcode);
  }
};

struct dtAuthResponse final : pendingState {
  std::string user;
  void getQueryEvents(CassaConnectionState&, std::vector<EventPtr>&) override {}
  std::uint8_t processResponse(const Response& r, CassaConnectionState& c) override;
  std::size_t heldBytes() const override { return sizeof(*this) + heapBytes(user); }
};

// Reads the EXECUTE parameters after the prepared id into rec.values (debug lines only).
void readQueryParameters(dtExecute& rec, std::string_view body, std::uint16_t stream);

// ---------------------------------------------------------------- prepared statements

struct prepStmt {
  std::uint64_t queryID = 0;
  std::string verb;
  std::string db;
  std::string text;
  std::vector<fieldType> fields;
  std::vector<std::int64_t> partsLen;  // byte lengths of the pieces of text between "?"
  bool validText = false;
  // Kept by the cache: the tick of the entry's last store or look-up, and the bytes it holds
  // as counted when it was stored.
  mutable std::atomic<std::uint64_t> lastUse{0};
  std::size_t heldBytes = 0;
};

// The process-wide cache from prepare id to statement. A look-up hands out a shared pointer to
// an immutable entry; an entry replaced or evicted meanwhile stays valid for its holder.
//
// Bounds: at most kMaxEntries entries, holding at most kMaxHeldBytes between them. An entry
// counts everything it holds: its id (the map key, up to 65,535 bytes), text (texts over
// kMaxEntryText are not kept), keyspace (up to 65,535 bytes), verb, column type ids (2 bytes
// each), piece lengths (8 bytes each), and the entry with its map node. A store that takes
// either figure past its bound evicts the least recently stored or looked-up entries, never
// the one being stored, until both are at or below the low-water marks: kLowEntries (12,288
// entries) and kLowHeldBytes (48 MiB). The entry being stored is at most about 11 MiB (a 1 MiB
// text of markers with their pieces and column types), so the bounds hold after every store.
class preparedCache {
 public:
  static constexpr std::size_t kMaxEntries = 16384;
  static constexpr std::size_t kMaxHeldBytes = 64u << 20;
  static constexpr std::size_t kLowEntries = kMaxEntries / 4 * 3;
  static constexpr std::size_t kLowHeldBytes = kMaxHeldBytes / 4 * 3;
  static constexpr std::size_t kMaxEntryText = 1u << 20;  // longer texts are not kept

  std::shared_ptr<const prepStmt> lookup(std::string_view id) const;
  void store(std::string_view id, std::shared_ptr<prepStmt> st);
  std::size_t size() const;
  std::size_t heldBytes() const;
  void clear();  // tests only

 private:
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using entryMap =
      std::unordered_map<std::string, std::shared_ptr<const prepStmt>, hash, std::equal_to<>>;
  void evictLocked(entryMap::iterator keep);

  mutable std::shared_mutex mu_;
  entryMap map_;
  std::size_t held_ = 0;
  mutable std::atomic<std::uint64_t> tick_{0};
};

preparedCache& preparedStatements();

// Splits a prepared statement's text at its "?" placeholders: the byte lengths of the pieces
// around them. "?" inside string literals ('…', $$…$$), quoted names and comments do not
// count; a text with a ":name" marker gives no pieces at all (empty result).
std::vector<std::int64_t> splitPlaceholders(std::string_view text);

// ---------------------------------------------------------------- events

// Spans at or below this are not slow.
inline constexpr std::int64_t slowQueryThreshold = 100'000'000;  // ns

// Nanoseconds between two stamps: the span when both are set and it is at least 1 µs,
// otherwise 1 µs.
std::int64_t calcDuration(Time req, Time rsp);

// The CQL query event.
struct cqlEvent final : query::QueryEvent {
  std::uint64_t query = 0;
  std::string origin, user, db, action, verb, text, digest, errcode;
  Time timestamp{};
  std::int64_t duration = 0;
  std::vector<core::digest::Tag> tags;
  std::uint64_t rowCount = 0;
  std::uint32_t warnings = 0;
  bool blacklist = false;
  bool truncated = false;
  std::string textEmptyReason;

  std::string_view Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return rowCount; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return db; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  std::chrono::nanoseconds Duration() const override { return std::chrono::nanoseconds(duration); }
  std::string_view Error() const override { return errcode; }
  std::uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklist; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return query; }
  bool SlowQueryFlag() const override { return duration > slowQueryThreshold; }
  const std::vector<core::digest::Tag>& Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
};

// ---------------------------------------------------------------- connection state

using CassaTransactionState = std::uint8_t;
using compressionType = std::uint8_t;

// Pending records by stream id: one per stream, pages of 256 ids made when first used.
class pendingMap {
 public:
  struct slot {
    std::unique_ptr<pendingState> rec;
    std::uint64_t seq = 0;
    std::size_t held = 0;  // rec's heldBytes when it was stored
  };
  slot* find(std::uint16_t stream);
  slot& at(std::uint16_t stream);  // makes the page
  std::size_t size() const { return count_; }
  // Calls f(stream, slot) for every slot holding a record, in stream order.
  template <typename F>
  void forEach(F&& f) {
    for (std::size_t p = 0; p < pages_.size(); ++p)
      if (pages_[p])
        for (std::size_t i = 0; i < 256; ++i)
          if ((*pages_[p])[i].rec) f(static_cast<std::uint16_t>(p << 8 | i), (*pages_[p])[i]);
  }
  void noteAdded() { ++count_; }
  void noteRemoved() { --count_; }

 private:
  std::array<std::unique_ptr<std::array<slot, 256>>, 256> pages_;
  std::size_t count_ = 0;
};

// The state of one client connection. Used by one task at a time; Events may be read by any.
class CassaConnectionState {
 public:
  // One pending record per stream, and at most kMaxHeldBytes held by all of them: each record
  // counts every byte it holds (see pendingState::heldBytes). A record stored past the bound
  // completes the oldest records as unanswered until the count is within it again, the new
  // record itself when it alone is larger. The stream table's pages (256 slots each, at most
  // 256 pages) and the age list (16 bytes a stored record, pruned once it is past twice the
  // records waiting) are not records and are outside the count.
  static constexpr std::size_t kMaxHeldBytes = 32u << 20;

  explicit CassaConnectionState(std::size_t eventsCapacity) : Events(eventsCapacity) {}

  std::string origin;  // set by the frame reader; copied into every event
  std::string user;    // the authenticated user
  std::string db;      // the current keyspace
  Time onRequestTs{}, onResponseTs{};
  pendingMap pendingEvents;
  Chan<EventPtr> Events;
  tcp::sniffer::Offset reqOffset, rspOffset;  // stream positions, kept by the frame reader
  CassaTransactionState state = 0;
  compressionType compressAlgo = 0;

  // Keeps rec under stream. A record it replaces, and records pushed past the byte bound,
  // are completed unanswered: their events are appended to out.
  void storePending(std::uint16_t stream, std::unique_ptr<pendingState> rec,
                    std::vector<EventPtr>& out);
  // The record waiting on stream, no longer kept; none when nothing waits.
  std::unique_ptr<pendingState> takePending(std::uint16_t stream);
  // Completes every pending record unanswered (end of the connection).
  void clearConnection(std::vector<EventPtr>& out);
  // Offers each event to Events without waiting; counts those that did not fit.
  void sendEvents(std::vector<EventPtr>& evs);

  std::size_t heldBytes() const { return held_; }
  std::uint64_t droppedEvents() const { return dropped_; }

 private:
  void complete(pendingMap::slot& s, std::vector<EventPtr>& out);

  std::deque<std::pair<std::uint16_t, std::uint64_t>> order_;  // (stream, seq), oldest first
  std::uint64_t seq_ = 0;
  std::size_t held_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace qn::agents::proto::vuraz
