// Body readers, error values, the opcode table and the decoder's settings.
#include <fmt/format.h>

#include <atomic>

#include "agents/proto/vuraz/cql.h"
#include "base/text/text.h"

namespace qn::agents::proto::vuraz {

// Each error is a function-local static, built on the first call and returned by reference. Every
// later call therefore yields the same object.
const Error& ErrCorruptFrame() {
  static const Error e("corrupt frame");
  return e;
}
const Error& ErrInvalidPayload() {
  static const Error e("invalid payload");
  return e;
}
const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

namespace {

// Process-wide decoder settings, read and written with relaxed ordering. A change made on one
// thread reaches other threads but orders no other memory.
std::atomic<bool> g_sampling{false};
std::atomic<std::uint32_t> g_digest_flags{0};

// Fills a 256-slot table indexed by the opcode byte. Slots left unset, such as 0x04 and everything
// above 0x10, stay value-initialised: their name is empty and both handlers are null. Entries with
// the boolean set keep any handler in the third field; the others keep it in the fourth.
constexpr std::array<opcodeDesc, 256> makeTable() {
  std::array<opcodeDesc, 256> t{};
  t[0x00] = {false, "ERROR", nullptr, procError};
  t[0x01] = {true, "STARTUP", procStartup, nullptr};
  t[0x02] = {false, "READY", nullptr, procReady};
  t[0x03] = {false, "AUTHENTICATE", nullptr, procAuthenticate};
  t[0x05] = {true, "OPTIONS", procOptions, nullptr};
  t[0x06] = {false, "SUPPORTED", nullptr, procSupported};
  t[0x07] = {true, "QUERY", procQuery, nullptr};
  t[0x08] = {false, "RESULT", nullptr, procResult};
  t[0x09] = {true, "PREPARE", procPrepare, nullptr};
  t[0x0A] = {true, "EXECUTE", procExecute, nullptr};
  // REGISTER and EVENT carry names but no handler in either field, so they can be named but
  // nothing in this table processes their bodies.
  t[0x0B] = {true, "REGISTER", nullptr, nullptr};
  t[0x0C] = {false, "EVENT", nullptr, nullptr};
  t[0x0D] = {true, "BATCH", procBatch, nullptr};
  t[0x0E] = {false, "AUTH_CHALLENGE", nullptr, procAuthChallenge};
  t[0x0F] = {true, "AUTH_RESPONSE", procAuthResponse, nullptr};
  t[0x10] = {false, "AUTH_SUCCESS", nullptr, procAuthSuccess};
  return t;
}

// Constant data: nothing to run at start-up.
constexpr std::array<opcodeDesc, 256> kTable = makeTable();

// The clock's time since epoch as a bare integer count of nanoseconds; duration_cast truncates any
// finer part toward zero.
std::string timeLiteral(Time t) {
  return fmt::format(
      "{}", std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

// The cast maps the opcode to 0..255, which is exactly the table's index range.
const opcodeDesc& opcodeTable(opcodeType op) { return kTable[static_cast<std::uint8_t>(op)]; }

std::string_view String(opcodeType op) {
  auto name = opcodeTable(op).name;
  // Unset slots have an empty name, so for example opcode 0x04 prints as "unknown".
  return name.empty() ? std::string_view("unknown") : name;
}

bool samplingEnabled() { return g_sampling.load(std::memory_order_relaxed); }
void setSamplingEnabled(bool on) { g_sampling.store(on, std::memory_order_relaxed); }
core::digest::SqlDigestFlags digestFlags() {
  return g_digest_flags.load(std::memory_order_relaxed);
}
void setDigestFlags(core::digest::SqlDigestFlags flags) {
  g_digest_flags.store(flags.bits(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------- readers

Status bodyReader::skip(std::size_t n) {
  // The length is checked before moving, so a failed skip leaves the position where it was.
  if (n > left()) return Err(ErrEOF());
  pos_ += n;
  return Ok();
}

Result<std::uint8_t> bodyReader::readByte() {
  if (left() < 1) return Err(ErrEOF());
  return static_cast<std::uint8_t>(b_[pos_++]);
}

Result<std::uint16_t> bodyReader::readShort() {
  if (left() < 2) return Err(ErrEOF());
  auto p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
  pos_ += 2;
  // Big-endian: bytes 01 02 give 258.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

Result<std::int32_t> bodyReader::readInt() {
  if (left() < 4) return Err(ErrEOF());
  auto p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
  pos_ += 4;
  std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                    (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  // The bytes are assembled as unsigned, then converted; ff ff ff fe yields -2.
  return static_cast<std::int32_t>(v);
}

// Eight bytes are passed over without being decoded.
Status bodyReader::skipLong() { return skip(8); }

Result<std::string_view> bodyReader::readString() {
  if (left() < 2) return Err(ErrEOF());
  auto p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
  std::size_t n = (std::size_t{p[0]} << 8) | p[1];
  // Compares against left() - 2 rather than adding 2 to n. left() is at least 2 here, so the
  // subtraction cannot wrap. pos_ moves only after both checks, so a prefix of 5 followed by 4
  // bytes fails with EOF and leaves the reader unmoved.
  if (n > left() - 2) return Err(ErrEOF());
  auto s = b_.substr(pos_ + 2, n);
  pos_ += 2 + n;
  return s;
}

// Same wire layout as readString: a two-byte length, then the bytes.
Result<std::string_view> bodyReader::readShortBytes() { return readString(); }

Result<std::string_view> bodyReader::readLongString() {
  // Saved because readInt has already consumed the 4-byte prefix; a bad length rewinds to here, so
  // a failure leaves the reader unmoved.
  std::size_t start = pos_;
  auto n = readInt();
  if (!n) return Err(n.error());
  // Unlike readBytes, any negative length is an error here rather than an absent value.
  if (*n < 0 || static_cast<std::size_t>(*n) > left()) {
    pos_ = start;
    return Err(ErrEOF());
  }
  auto s = b_.substr(pos_, static_cast<std::size_t>(*n));
  pos_ += s.size();
  return s;
}

Result<std::optional<std::string_view>> bodyReader::readBytes() {
  std::size_t start = pos_;
  auto n = readInt();
  if (!n) return Err(n.error());
  // Any negative length, not only -1, yields an empty optional. In that case the 4-byte prefix
  // stays consumed.
  if (*n < 0) return std::optional<std::string_view>();
  if (static_cast<std::size_t>(*n) > left()) {
    pos_ = start;
    return Err(ErrEOF());
  }
  auto s = b_.substr(pos_, static_cast<std::size_t>(*n));
  pos_ += s.size();
  return std::optional<std::string_view>(s);
}

Result<readValueResult> bodyReader::readValue() {
  // Parses from the current position with the free readValue; pos_ advances by consumed only on
  // success.
  auto r = vuraz::readValue(rest());
  if (r) pos_ += r->consumed;
  return r;
}

Result<std::uint16_t> bodyReader::readConsistency() {
  std::size_t start = pos_;
  auto c = readShort();
  if (!c) return c;
  // Codes 0 to 10 pass. Code 11 or above rewinds to before the short and reports an invalid
  // payload.
  if (*c >= 11) {
    pos_ = start;
    return Err(ErrInvalidPayload());
  }
  return c;
}

// Length -1 is null and -2 is not-set; both consume only the 4-byte prefix. Anything below -2 is
// invalid. Otherwise the bytes follow, e.g. 00 00 00 03 61 62 63 gives kBytes "abc" with consumed
// 7.
Result<readValueResult> readValue(std::string_view body) {
  bodyReader r(body);
  auto n = r.readInt();
  if (!n) return Err(n.error());
  if (*n == -1) return readValueResult{{}, valueType::kNull, 4};
  if (*n == -2) return readValueResult{{}, valueType::kNotSet, 4};
  if (*n < -2) return Err(ErrInvalidPayload());
  auto len = static_cast<std::size_t>(*n);
  // r.left() counts only the bytes after the 4-byte prefix.
  if (len > r.left()) return Err(ErrEOF());
  return readValueResult{body.substr(4, len), valueType::kBytes, 4 + len};
}

// Reads a short count followed by that many key/value string pairs. A repeated key keeps its last
// value because of insert_or_assign. consumed is set only when every pair reads; any failure
// returns just the error.
Result<readStringMapResult> readStringMap(std::string_view body) {
  bodyReader r(body);
  auto n = r.readShort();
  if (!n) return Err(n.error());
  readStringMapResult out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto k = r.readString();
    if (!k) return Err(k.error());
    auto v = r.readString();
    if (!v) return Err(v.error());
    out.map.insert_or_assign(std::string(*k), std::string(*v));
  }
  out.consumed = r.pos();
  return out;
}

// ---------------------------------------------------------------- response value texts

std::string typeName(const Response& r) {
  // Maps the variant's alternative index to a type name. Index 0, and any index above 3, give
  // "<nil>".
  switch (r.index()) {
    case 1:
      return "vuraz.dtResult";
    case 2:
      return "vuraz.dtError";
    case 3:
      return "vuraz.dtAuthSuccess";
    default:
      return "<nil>";
  }
}

// Integer fields are printed in lowercase hex with 0x, strings go through text::Quote, and the
// stamp is nanoseconds from timeLiteral.
std::string literal(const Response& r) {
  if (auto* res = std::get_if<dtResult>(&r)) {
    std::string fields;
    // The separator goes only between entries: fields 1 and 2 give "0x1, 0x2".
    for (auto f : res->fields) fields += fmt::format("{}0x{:x}", fields.empty() ? "" : ", ", f);
    return fmt::format(
        "vuraz.dtResult{{ts:{}, db:{}, prepareID:{}, fields:[]vuraz.fieldType{{{}}}, "
        "rowCount:0x{:x}, warnings:0x{:x}, kind:0x{:x}}}",
        timeLiteral(res->ts), text::Quote(res->db), text::Quote(res->prepareID), fields,
        res->rowCount, res->warnings, static_cast<unsigned>(res->kind));
  }
  if (auto* e = std::get_if<dtError>(&r))
    return fmt::format("vuraz.dtError{{code:0x{:x}, ts:{}}}", e->code, timeLiteral(e->ts));
  // An auth-success response renders as its ok flag alone.
  if (auto* a = std::get_if<dtAuthSuccess>(&r)) return a->ok ? "true" : "false";
  return "<nil>";
}

}  // namespace qn::agents::proto::vuraz
