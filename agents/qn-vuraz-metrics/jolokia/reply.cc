// Bulk-read bodies and the reading of the bridge's replies (pure; no network).
#include <simdjson.h>

#include <cstdint>
#include <optional>

#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "agents/qn-vuraz-metrics/jolokia/orderedjson.h"
#include "base/text/text.h"

namespace qn::agents::qn_vuraz_metrics::jolokia {
namespace {

bool allBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

void resetRows(std::span<singleRequest> rows) {
  for (auto& r : rows) {
    r.err.reset();
    r.value.Value = 0;
  }
}

std::string_view kindOf(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY:
      return "array";
    case T::OBJECT:
      return "object";
    case T::STRING:
      return "string";
    case T::BOOL:
      return "bool";
    case T::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

// One parser per thread: a bulk read runs on its caller's thread and the parser keeps its
// buffers from one tick to the next.
simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The extent and shape of the number token at s[at] (a '-' or a digit), by JSON's grammar.
struct numberToken {
  size_t len = 0;
  size_t int_digits = 0;
  bool integer = true;   // neither a fraction nor an exponent
  int64_t exponent = 0;  // the power of ten written after 'e', held within +-10^6
  bool well_formed = false;
  // Whether the magnitude may be past the largest double (about 1.8e308): below
  // 10^(int_digits + exponent) it cannot be.
  bool mayOverflow() const { return static_cast<int64_t>(int_digits) + exponent > 300; }
};

numberToken scanNumber(std::string_view s, size_t at) {
  numberToken t;
  size_t j = at;
  auto digits = [&] {
    const size_t from = j;
    while (j < s.size() && isDigit(s[j])) ++j;
    return j - from;
  };
  if (s[j] == '-') ++j;
  const size_t int_at = j;
  t.int_digits = digits();
  bool ok = t.int_digits == 1 || (t.int_digits > 1 && s[int_at] != '0');
  if (j < s.size() && s[j] == '.') {
    ++j;
    t.integer = false;
    ok = digits() > 0 && ok;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    t.integer = false;
    const bool negative = j < s.size() && s[j] == '-';
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t exp_at = j;
    ok = digits() > 0 && ok;
    for (size_t k = exp_at; k < j && t.exponent < 1000000; ++k)
      t.exponent = t.exponent * 10 + (s[k] - '0');
    if (negative) t.exponent = -t.exponent;
  }
  t.len = j - at;
  t.well_formed = ok;
  return t;
}

// The parser refuses two kinds of well-formed number: integers that do not fit in 64 bits,
// and numbers whose magnitude is past the largest double. The reply's values are read as
// doubles anyway, so the first kind is rewritten with ".0" appended (19 digits or more,
// where 64 bits may end), and the second becomes a text of its digits, which costs only the
// row it answers ("invalid value type") instead of the whole reply; a text, not a null, so
// that where an object belongs it still fails the reply. Each token outside strings is
// taken whole, fraction and exponent included; a malformed one is left as it is for the
// parser to refuse. Empty when nothing changed. Runs only after a parse has failed on a
// number, so the usual reply never pays for it.
std::optional<std::string> rewriteNumbers(std::string_view body) {
  std::string out;
  size_t copied = 0;  // body[0, copied) is in out
  bool in_string = false;
  // Judges the rare token that may be out of range: the parser itself says whether it
  // takes it.
  std::optional<simdjson::dom::parser> judge;
  std::string token;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      in_string = c != '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      ++i;
      continue;
    }
    const size_t at = i;
    const numberToken t = scanNumber(body, at);
    const std::string_view text = body.substr(at, t.len);
    i = at + t.len;
    const bool widen = t.well_formed && t.integer && t.int_digits >= 19;
    const bool suspect = t.well_formed && t.mayOverflow();
    if (!widen && !suspect) continue;
    token.assign(text);
    if (widen) token += ".0";
    if (suspect) {
      token.reserve(token.size() + simdjson::SIMDJSON_PADDING);
      if (!judge) judge.emplace();
      simdjson::dom::element unused;
      if (judge->parse(token).get(unused)) {
        token.assign(1, '"').append(text) += '"';
      }
    }
    if (token == text) continue;
    if (out.empty()) out.reserve(body.size() + 64 + simdjson::SIMDJSON_PADDING);
    out.append(body.substr(copied, at - copied));
    out += token;
    copied = i;
  }
  if (copied == 0) return std::nullopt;
  out.append(body.substr(copied));
  return out;
}

}  // namespace

std::string BulkReadBody(std::span<const singleRequest> rows) {
  size_t n = 2;
  for (const auto& r : rows) n += r.mbean.size() + r.attr.size() + 45;
  std::string b;
  b.reserve(n);
  b += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) b += ',';
    b += R"({"type":"read","mbean":")";
    b += rows[i].mbean;
    b += R"(","attribute":")";
    b += rows[i].attr;
    b += R"("})";
  }
  b += ']';
  return b;
}

static_assert(simdjson::SIMDJSON_PADDING <= xnet::kBodyPadding,
              "a reply read by DoInto must have room for the parser's padding");

size_t ThreadParserCapacity() { return threadParser().capacity(); }

Status ParseBulkReply(std::string_view body, std::span<singleRequest> rows, size_t readable) {
  resetRows(rows);
  if (allBlank(body)) return Err("EOF");
  // A reply far beyond the usual size (tens of kilobytes) is read with a parser of its own,
  // so the thread's parser never keeps the buffers of a hostile one.
  simdjson::dom::parser once;
  auto& parser = body.size() > kLargeReplyBytes ? once : threadParser();
  simdjson::dom::element doc;
  const bool padded = readable >= body.size() + simdjson::SIMDJSON_PADDING;
  auto e = parser.parse(body.data(), body.size(), !padded).get(doc);
  std::optional<std::string> rewritten;
  if (e == simdjson::NUMBER_ERROR && (rewritten = rewriteNumbers(body))) {
    const bool room = rewritten->capacity() >= rewritten->size() + simdjson::SIMDJSON_PADDING;
    // The rewrite can take a reply just under the large size past it: chosen again by the
    // size it now has, as the first parse was.
    auto& again = rewritten->size() > kLargeReplyBytes ? once : parser;
    e = again.parse(rewritten->data(), rewritten->size(), !room).get(doc);
  }
  if (e) return Errf("invalid JSON in bulk reply: {}", simdjson::error_message(e));
  using T = simdjson::dom::element_type;
  size_t n = 0;
  simdjson::dom::array list;
  if (doc.type() == T::ARRAY) {
    list = doc.get_array().value_unsafe();
    n = list.size();
  } else if (doc.type() != T::NULL_VALUE) {
    return Errf("bulk reply is not a list of objects: {}", kindOf(doc.type()));
  }
  // Every element must be an object (or null) before any row is touched.
  if (n) {
    size_t i = 0;
    for (simdjson::dom::element el : list) {
      if (el.type() != T::OBJECT && el.type() != T::NULL_VALUE)
        return Errf("bulk reply element {} is not an object: {}", i, kindOf(el.type()));
      ++i;
    }
  }
  if (n != rows.size()) return Err("unexpected EOF");
  // A null reply leaves `list` without a document: it must not be walked.
  if (n == 0) return Err(std::string(kAllRequestsFailed));
  size_t i = 0;
  size_t read = 0;
  for (simdjson::dom::element el : list) {
    auto& row = rows[i++];
    simdjson::dom::element v;
    if (el.type() == T::NULL_VALUE || el.get_object().value_unsafe()["value"].get(v)) {
      row.err = Error(std::string(kMissingValueAttr));
      continue;
    }
    double d;
    if (v.get_double().get(d)) {
      row.err = Error(std::string(kInvalidValueType));
      continue;
    }
    row.value.Value = d;
    ++read;
  }
  if (read == 0) return Err(std::string(kAllRequestsFailed));
  return Ok();
}

Result<requestReply> ParseRequestReply(std::string_view body) {
  if (body.empty()) return Err("empty body");
  text::Json j;
  try {
    j = parseOrderedJson(body);
  } catch (const text::Json::exception& e) {
    // The library's text after its "[json.exception...] " tag.
    std::string_view m = e.what();
    if (m.starts_with("[json.exception.")) {
      if (size_t sp = m.find("] "); sp != std::string_view::npos) m.remove_prefix(sp + 2);
    }
    return Errf("invalid JSON in reply: {}", m);
  }
  if (!j.is_object() && !j.is_null()) return Err("invalid JSON in reply: not an object");
  if (j.is_null() || j.empty()) return Err("blank response");
  auto status = j.find("status");
  if (status == j.end() || status->is_null()) return Err("response lacks status element");
  if (!status->is_number()) return Err("response status element is not a number");
  double st = status->get<double>();
  if (st != 200) return Errf("inner HTTP {}", text::V{st});
  auto req = j.find("request");
  if (req == j.end() || req->is_null()) return Err("malformed response [request element missing]");
  if (!req->is_object() || req->empty()) return Err("malformed response [request element]");
  auto val = j.find("value");
  if (val == j.end() || val->is_null()) return Err("malformed response [value element missing]");
  if (val->is_object()) {
    if (val->empty()) return Err("malformed response [empty value element]");
    return requestReply{std::move(*req), std::move(*val)};
  }
  if (val->is_string()) {
    text::Json v = text::Json::object();
    v["value"] = std::move(*val);
    return requestReply{std::move(*req), std::move(v)};
  }
  return Err("malformed response [value element]");
}

}  // namespace qn::agents::qn_vuraz_metrics::jolokia
