// The query-sample record as the sniffer's stream carries it: fields matched by name, the
// wire type of every kept field checked once per record type, unknown fields passed over.
// A record refused for what it holds or for a value is still walked to its end, so that the
// next record starts where the stream's framing says it does.
#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "agents/metricagent/metricagent.h"
#include "log/log.h"

namespace qn::agents::metricagent {

namespace {

using gob::TypeId;
using gob::WireType;

// What one entry of the internal map costs beyond its key and value: the tree node (links and
// colour) with its two strings.
constexpr size_t kMapEntryBytes = sizeof(std::string) * 2 + 4 * sizeof(void*);

// Each enumerator is the index of its name in kSampleFields, so the two lists must stay in the
// same order. Shape::slots stores these as int8_t, with a negative slot for a wire field that
// matches no name, and kSlots sizes the name array.
enum Slot : int8_t {
  kQuery,
  kDatabase,
  kUser,
  kOrigin,
  kApplicationName,
  kHost,
  kTs,
  kLatency,
  kText,
  kTruncated,
  kSampleError,
  kSampleWarnings,
  kPlan,
  kFailedRules,
  kExplainError,
  kConnectionId,
  kInternal,
  kTextEmptyReason,
  kSlots
};

constexpr std::array<std::string_view, kSlots> kSampleFields = {
    "Query", "Database",    "User",         "Origin",       "ApplicationName", "Host",
    "Ts",    "Latency",     "Text",         "Truncated",    "SampleError",     "SampleWarnings",
    "Plan",  "FailedRules", "ExplainError", "ConnectionId", "Internal",        "TextEmptyReason"};
// The slot order is relied on in Next: slot 0 is read into Id and any other kept slot into
// Message.
constexpr std::array<std::string_view, 2> kRuleFields = {"Id", "Message"};
// Slot 0 (Code) is checked and read as an int; slots 1 and 2 are texts, read into CodeStr and
// Message.
constexpr std::array<std::string_view, 3> kExplainFields = {"Code", "CodeStr", "Message"};

// Gives the built-in gob type IDs readable names for error messages; any other ID is reported as a
// defined type.
std::string_view kindName(TypeId id) {
  switch (id) {
    case gob::kBool:
      return "bool";
    case gob::kInt:
      return "int";
    case gob::kUint:
      return "uint";
    case gob::kFloat:
      return "float";
    case gob::kBytes:
      return "[]byte";
    case gob::kString:
      return "string";
    case gob::kComplex:
      return "complex";
    case gob::kInterface:
      return "interface";
    default:
      return "a defined type";
  }
}

}  // namespace

SampleReader::SampleReader(gob::Reader& r) : d_(r) {}

Error SampleReader::wrongType(std::string_view record, std::string_view field, TypeId id,
                              std::string_view want) const {
  return d_.Fail(fmt::format("field {}.{} of type ID {} ({}) cannot be read as {}", record, field,
                             id, kindName(id), want));
}

// Builds, checks and caches the Shape of a RuleResult (rule true) or ExplainError struct type,
// once per type ID and per kind. A type that fails the check is not cached, so every later record
// of that type fails the same way.
Result<const SampleReader::Shape*> SampleReader::nested(TypeId id, bool rule) {
  auto& cache = rule ? rules_ : explains_;
  if (auto it = cache.find(id); it != cache.end()) return &it->second;
  const std::string_view record = rule ? "RuleResult" : "ExplainError";
  std::span<const std::string_view> names = rule
                                                ? std::span<const std::string_view>(kRuleFields)
                                                : std::span<const std::string_view>(kExplainFields);
  QN_ASSIGN_OR_RETURN(auto slots, d_.MatchFields(id, names, record));
  const WireType* t = d_.Type(id);
  Shape s;
  // Every wire field gets an entry, unknown ones included, so that fields() can skip them by their
  // wire type; entry i follows t->fields[i].
  for (size_t i = 0; i < slots.size(); ++i) {
    const TypeId fid = t->fields[i].id;
    s.ids.push_back(fid);
    s.slots.push_back(static_cast<int8_t>(slots[i]));
    if (slots[i] < 0) continue;
    // Only ExplainError has a non-text kept field, Code, at slot 0.
    const bool code = !rule && slots[i] == 0;
    const TypeId want = code ? gob::kInt : gob::kString;
    if (fid != want) return Err(wrongType(record, names[slots[i]], fid, kindName(want)));
  }
  return &cache.emplace(id, std::move(s)).first->second;
}

// The QuerySample counterpart of nested: matches a record type's fields by name once, checks each
// kept field's wire type, and also checks nested rule and explain shapes. Next can then read the
// values without any more type checks.
Result<const SampleReader::Shape*> SampleReader::shape(TypeId id) {
  if (auto it = samples_.find(id); it != samples_.end()) return &it->second;
  QN_ASSIGN_OR_RETURN(auto slots, d_.MatchFields(id, kSampleFields, "QuerySample"));
  const WireType* t = d_.Type(id);
  Shape s;
  // A type with fields but none named as in QuerySample is an error; a struct type with no fields
  // at all passes.
  bool matched = false;
  for (size_t i = 0; i < slots.size(); ++i) {
    const TypeId fid = t->fields[i].id;
    s.ids.push_back(fid);
    s.slots.push_back(static_cast<int8_t>(slots[i]));
    if (slots[i] < 0) continue;
    matched = true;
    const std::string_view name = kSampleFields[slots[i]];
    auto want = [&](TypeId w) -> Status {
      if (fid != w) return Err(wrongType("QuerySample", name, fid, kindName(w)));
      return Ok();
    };
    switch (slots[i]) {
      case kQuery:
      case kHost:
      case kTs:
      case kSampleWarnings:
        QN_TRY(want(gob::kUint));
        break;
      case kLatency:
        QN_TRY(want(gob::kFloat));
        break;
      case kText:
        QN_TRY(want(gob::kBytes));
        break;
      case kTruncated:
        QN_TRY(want(gob::kBool));
        break;
      case kPlan:
        QN_TRY(want(gob::kInterface));
        break;
      // Checking the slice kind here is what lets Next use d_.Type(fid)->elem without a null
      // check.
      case kFailedRules: {
        const WireType* w = d_.Type(fid);
        if (!w || w->kind != WireType::Kind::kSlice)
          return Err(wrongType("QuerySample", name, fid, "a list of RuleResult"));
        QN_TRY(nested(w->elem, true));
        break;
      }
      case kExplainError:
        QN_TRY(nested(fid, false));
        break;
      case kInternal: {
        const WireType* w = d_.Type(fid);
        if (!w || w->kind != WireType::Kind::kMap || w->key != gob::kString ||
            w->elem != gob::kBytes)
          return Err(wrongType("QuerySample", name, fid, "a map of string to []byte"));
        break;
      }
      // The remaining slots are Database, User, Origin, ApplicationName, SampleError, ConnectionId
      // and TextEmptyReason. Text is checked as []byte above but read through the same default
      // branch in Next.
      default:
        QN_TRY(want(gob::kString));
        break;
    }
  }
  if (!matched && !t->fields.empty())
    return Err(d_.Fail(fmt::format("record of type ID {} shares no field with QuerySample", id)));
  return &samples_.emplace(id, std::move(s)).first->second;
}

// A value past 32 bits is not a stream error. The record is marked refused and 0 is returned so
// the walk continues to the record's end. For example, 2^32 is one more than the largest uint32
// and is refused.
Result<uint32_t> SampleReader::uint32Field(std::string_view name) {
  QN_ASSIGN_OR_RETURN(uint64_t v, d_.Uint());
  if (v > std::numeric_limits<uint32_t>::max()) {
    refuse(fmt::format("value of field QuerySample.{} out of range for uint32", name));
    return 0;
  }
  return static_cast<uint32_t>(v);
}

// Walks one gob struct value. field starts at -1, each delta moves it forward, and a delta of 0
// ends the struct. The bound rejects any index at or past n: with n = 3 and field = -1, deltas 1
// to 3 reach fields 0 to 2, while a delta of 4 fails.
template <typename F>
Status SampleReader::fields(const Shape& s, std::string_view record, F&& f) {
  int64_t field = -1;
  const auto n = static_cast<int64_t>(s.ids.size());
  for (;;) {
    QN_ASSIGN_OR_RETURN(uint64_t delta, d_.Uint());
    if (delta == 0) return Ok();
    if (delta >= static_cast<uint64_t>(n - field))
      return Err(d_.Fail(fmt::format("bad field delta {} after field {} of a {} of {} fields",
                                     delta, field, record, n)));
    field += static_cast<int64_t>(delta);
    const auto i = static_cast<size_t>(field);
    // Unmatched fields are consumed by wire type, so fields from a newer writer are passed over.
    if (s.slots[i] < 0) {
      QN_TRY(d_.Skip(s.ids[i]));
    } else {
      QN_TRY(f(s.slots[i], s.ids[i]));
    }
  }
}

// Only the first refusal is kept. Its kRecordRefused code is what tells callers to go on to the
// next record instead of ending the stream.
void SampleReader::refuse(std::string_view what) {
  if (!refused_) refused_ = Error(d_.Fail(what).message(), kRecordRefused);
}

// Charges n bytes to the current record and says whether the value may be stored. It answers false
// once the record is refused, and callers then read the value and drop it.
bool SampleReader::hold(size_t n) {
  if (refused_) return false;
  held_ += n;
  const uint64_t wire = d_.Offset() - record_start_;
  if (held_ > kMaxRecordHold) {
    refuse(fmt::format("query sample record holds more than {} bytes", kMaxRecordHold));
  } else if (held_ > kRecordHoldSlack && (held_ - kRecordHoldSlack) / kRecordHoldPerByte > wire) {
    refuse(fmt::format(
        "query sample record holds {} bytes for {} bytes of stream, more than {} per byte", held_,
        wire, kRecordHoldPerByte));
  }
  return !refused_;
}

// A shape or stream error returns before out is cleared or while it is half filled. A refusal is
// only reported after the whole record has been walked, and out is then cleared.
Status SampleReader::Next(api_client::QuerySample& out) {
  QN_ASSIGN_OR_RETURN(TypeId id, d_.NextValue());
  QN_ASSIGN_OR_RETURN(const Shape* s, shape(id));
  out = api_client::QuerySample{};
  record_start_ = d_.Offset();
  held_ = 0;
  // The hold counters and refusal belong to one record, so they are reset before each record's
  // fields are read.
  refused_.reset();
  QN_TRY(fields(*s, "QuerySample", [&](int slot, TypeId fid) -> Status {
    switch (slot) {
      case kQuery: {
        QN_ASSIGN_OR_RETURN(out.Query, d_.Uint());
        return Ok();
      }
      case kHost: {
        QN_ASSIGN_OR_RETURN(out.Host, d_.Uint());
        return Ok();
      }
      case kTs: {
        QN_ASSIGN_OR_RETURN(out.Ts, uint32Field("Ts"));
        return Ok();
      }
      case kSampleWarnings: {
        QN_ASSIGN_OR_RETURN(out.SampleWarnings, uint32Field("SampleWarnings"));
        return Ok();
      }
      case kLatency: {
        QN_ASSIGN_OR_RETURN(out.Latency, d_.Float());
        return Ok();
      }
      case kTruncated: {
        // The bool arrives as a uint; any non-zero value counts as true.
        QN_ASSIGN_OR_RETURN(uint64_t v, d_.Uint());
        out.Truncated = v != 0;
        return Ok();
      }
      case kPlan:
        return plan(out);
      case kFailedRules: {
        const TypeId elem = d_.Type(fid)->elem;
        QN_ASSIGN_OR_RETURN(const Shape* rs, nested(elem, true));
        QN_ASSIGN_OR_RETURN(uint64_t n, d_.Count(elem));
        // The list grows with the entries that arrive, each counted as it is stored; once
        // the record is refused the rest are read and dropped.
        auto& rules = out.FailedRules.emplace();
        // Each entry is charged before it is stored. Once the record is refused, r is null but its
        // fields are still read, so the stream stays in step with its framing.
        for (uint64_t i = 0; i < n; ++i) {
          api_client::RuleResult* r =
              hold(sizeof(api_client::RuleResult)) ? &rules.emplace_back() : nullptr;
          QN_TRY(fields(*rs, "RuleResult", [&](int f, TypeId) -> Status {
            QN_ASSIGN_OR_RETURN(auto v, d_.Bytes());
            if (r && hold(v.size())) (f == 0 ? r->Id : r->Message).assign(v);
            return Ok();
          }));
        }
        return Ok();
      }
      case kExplainError: {
        QN_ASSIGN_OR_RETURN(const Shape* es, nested(fid, false));
        // The optional is filled even if the record is later refused; the final reset of out
        // removes it.
        auto& e = out.ExplainError.emplace();
        return fields(*es, "ExplainError", [&](int f, TypeId) -> Status {
          if (f == 0) {
            QN_ASSIGN_OR_RETURN(e.Code, d_.Int());
            return Ok();
          }
          QN_ASSIGN_OR_RETURN(auto v, d_.Bytes());
          if (hold(v.size())) (f == 1 ? e.CodeStr : e.Message).assign(v);
          return Ok();
        });
      }
      // Each entry is charged its map node as well as its key and value. A repeated key replaces
      // the stored value but is charged again.
      case kInternal: {
        QN_ASSIGN_OR_RETURN(uint64_t n, d_.Count(fid));
        for (uint64_t i = 0; i < n; ++i) {
          QN_ASSIGN_OR_RETURN(auto k, d_.Bytes());
          std::string key(k);
          QN_ASSIGN_OR_RETURN(auto v, d_.Bytes());
          if (hold(kMapEntryBytes + key.size() + v.size())) out.Internal[std::move(key)].assign(v);
        }
        return Ok();
      }
      default: {
        QN_ASSIGN_OR_RETURN(auto v, d_.Bytes());
        // The value has already been read, so returning here drops it without leaving the stream
        // out of place.
        if (!hold(v.size())) return Ok();
        std::string* dst = nullptr;
        switch (slot) {
          case kDatabase:
            dst = &out.Database;
            break;
          case kUser:
            dst = &out.User;
            break;
          case kOrigin:
            dst = &out.Origin;
            break;
          case kApplicationName:
            dst = &out.ApplicationName;
            break;
          case kText:
            dst = &out.Text;
            break;
          case kSampleError:
            dst = &out.SampleError;
            break;
          case kConnectionId:
            dst = &out.ConnectionId;
            break;
          default:
            dst = &out.TextEmptyReason;
            break;
        }
        dst->assign(v);
        return Ok();
      }
    }
  }));
  // No part of a refused record is kept. std::exchange also clears the refusal for the next call.
  if (refused_) {
    out = api_client::QuerySample{};
    return Err(*std::exchange(refused_, std::nullopt));
  }
  return Ok();
}

// Reads the interface-typed Plan. An ID of 0 is a nil interface and leaves Plan empty, and other
// concrete types are skipped whole.
Status SampleReader::plan(api_client::QuerySample& out) {
  QN_ASSIGN_OR_RETURN(auto head, d_.Interface());
  if (head.id == 0) return Ok();
  if (head.id != gob::kString) {
    // Only text plans are kept: the API form of any other kind is not settled, and a kept
    // one would reach the API past a configured security gateway.
    log::Debugf("query sample plan of type ID {} not kept (not a text)", head.id);
    return d_.SkipContents(head);
  }
  // The amount read is measured against head.len so that the stream lands exactly at the end of
  // the interface value. For example, with head.len 10 and 6 bytes used, 4 bytes are skipped.
  const size_t left = d_.Left();
  QN_ASSIGN_OR_RETURN(uint64_t delta, d_.Uint());
  // A string inside an interface arrives as a zero delta followed by its bytes.
  if (delta != 0) return Err(d_.Fail("non-zero field delta before a text plan"));
  QN_ASSIGN_OR_RETURN(auto v, d_.Bytes());
  const size_t used = left - d_.Left();
  if (used > head.len) return Err(d_.Fail("text plan longer than its interface value"));
  if (hold(v.size())) out.Plan = text::Json(std::string(v));
  return d_.SkipBytes(head.len - used);
}

}  // namespace qn::agents::metricagent
