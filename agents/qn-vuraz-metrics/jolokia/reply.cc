// Bulk-read bodies and the reading of the bridge's replies (pure; no network).
#include <simdjson.h>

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

// The parser refuses integers that do not fit in 64 bits. JSON numbers are doubles, and the
// reply's values are read as doubles anyway, so such a token is rewritten with ".0" appended
// (outside strings; 19 digits or more, where 64 bits may end). Empty when nothing changed.
std::optional<std::string> widenBigIntegers(std::string_view body) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < body.size()) {
        out += body[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || digit(c)) {
      size_t j = i + (c == '-' ? 1 : 0);
      const size_t first = j;
      while (j < body.size() && digit(body[j])) ++j;
      const bool integer = j >= body.size() || (body[j] != '.' && body[j] != 'e' && body[j] != 'E');
      out.append(body.substr(i, j - i));
      if (integer && j - first >= 19) {
        out += ".0";
        changed = true;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  if (!changed) return std::nullopt;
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
  std::optional<std::string> widened;
  if (e == simdjson::NUMBER_ERROR && (widened = widenBigIntegers(body)))
    e = parser.parse(widened->data(), widened->size()).get(doc);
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
