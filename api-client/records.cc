/*
 * Turns the API's record structs into JSON objects and reads an event back from JSON text. Each
 * ToJson builds an object key by key, leaving out the keys the header marks as omitted when empty.
 * EncodeJson refuses NaN and infinities before dumping the text. EventFromJson parses the text and
 * checks each known key's JSON kind and range through small readers that share one error format.
 * It fills an Event that starts from its defaults. Base64 encodes byte fields such as a query
 * sample's text.
 */
#include "api-client/records.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>

namespace qn::api_client {

using text::Json;

std::string Base64(std::string_view bytes) {
  // Sizes the output for padded base64: 4 characters per started group of 3 bytes. For example, 5
  // bytes give 4*((5+2)/3) = 8 characters. After the encode, the returned count replaces that
  // size, and a negative count leaves an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // Empty input returns here with an empty string, since the size above is 4*((0+2)/3) = 0.
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

namespace {

// Walks the value recursively through array elements and object values, and reports the first NaN
// or infinity it meets. Every kind other than a floating number passes.
Status checkNumbers(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_float: {
      double v = j.get<double>();
      if (std::isnan(v)) return Err("json: unsupported value: NaN");
      // The sign picks the text, so -INFINITY is reported as "-Inf".
      if (std::isinf(v))
        return Err(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return Ok();
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : j) QN_TRY(checkNumbers(e));
      return Ok();
    default:
      return Ok();
  }
}

// A value that a key omitted when empty leaves out: no value, an empty text, a zero number,
// false, or an empty list or map.
bool emptyJson(const Json& j) {
  // Decides whether a value counts as empty for an omitted-when-empty key such as "plan". A string
  // of one space, true, -1 and a non-empty list are not empty.
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::string:
      return j.get_ref<const std::string&>().empty();
    case Json::value_t::boolean:
      return !j.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Reading every number kind as a double lets integer 0, unsigned 0 and 0.0 all count as
      // empty.
      return j.get<double>() == 0;
    case Json::value_t::array:
    case Json::value_t::object:
      return j.empty();
    default:
      return false;
  }
}

}  // namespace

Result<std::string> EncodeJson(const Json& j) {
  // The whole tree is checked before any text is produced. A finite value such as 1e21 passes and
  // dumps as 1e+21.
  QN_TRY(checkNumbers(j));
  return text::Dump(j);
}

Json ToJson(const Event& e) {
  // Keys are set in field order. Only category, action, alert, internal and resolved are skipped
  // when empty, so Event{} still carries every other key with its zero value.
  Json j = Json::object();
  j["start"] = e.Start;
  j["uuid"] = e.UUID;
  j["host"] = e.Host;
  j["type"] = e.Type;
  if (!e.Category.empty()) j["category"] = e.Category;
  j["group"] = e.Group;
  j["metric"] = e.Metric;
  j["duration"] = e.Duration;
  j["level"] = e.Level;
  j["score"] = e.Score;
  // Digest goes out as decimal text, so UINT64_MAX becomes "18446744073709551615"; readDigest
  // reverses this.
  j["digest"] = std::to_string(e.Digest);
  j["message"] = e.Message;
  j["meta"] = e.Meta;
  if (!e.Action.empty()) j["action"] = e.Action;
  if (e.Alert != 0) j["alert"] = e.Alert;
  if (e.Internal) j["internal"] = true;
  if (e.Resolved) j["resolved"] = true;
  return j;
}

namespace {

// Names a JSON kind for error texts. Null, and any kind not listed, falls through to "null".
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

std::unexpected<Error> wrongKind(std::string_view key, const Json& v, std::string_view want) {
  // Builds the shared wrong-kind text from the key, the found kind and the wanted kind. For
  // example, "uuid":1 gives: event: "uuid" is a number, want a string. The value itself never
  // appears in the text.
  return Errf("event: \"{}\" is {}, want {}", key, kindName(v), want);
}

Status readText(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) return wrongKind(key, v, "a string");
  out = v.get<std::string>();
  return Ok();
}

Status readBool(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) return wrongKind(key, v, "a boolean");
  out = v.get<bool>();
  return Ok();
}

Status readFloat(std::string_view key, const Json& v, double& out) {
  // Any JSON number is accepted, whether integer or not, so "score":1e2 reads as 100.
  if (!v.is_number()) return wrongKind(key, v, "a number");
  out = v.get<double>();
  return Ok();
}

// An integer literal in 0..max (a fraction or an exponent is not one).
Status readUnsigned(std::string_view key, const Json& v, uint64_t max, int bits, uint64_t& out) {
  if (!v.is_number()) return wrongKind(key, v, "a number");
  // The parser keeps non-negative integer literals that fit 64 bits as unsigned; anything
  // else (negative, a fraction, an exponent, too large) is refused.
  if (v.type() != Json::value_t::number_unsigned || v.get<uint64_t>() > max)
    return Errf("event: \"{}\" is not an unsigned {}-bit integer", key, bits);
  // The bound was checked above, so callers with a 32-bit max can narrow the result without loss.
  out = v.get<uint64_t>();
  return Ok();
}

// The decimal text of an unsigned 64-bit number, as the "digest" string carries it.
Status readDigest(const Json& v, uint64_t& out) {
  if (!v.is_string()) return wrongKind("digest", v, "a string");
  const std::string s = v.get<std::string>();
  // Only 1 to 20 digits with no leading zero (apart from "0" itself) pass the shape check. So
  // "01", "-1", " 1" and "" are refused as not decimal.
  const bool digits = !s.empty() && s.size() <= 20 &&
                      s.find_first_not_of("0123456789") == std::string::npos &&
                      (s.size() == 1 || s[0] != '0');
  uint64_t n = 0;
  bool overflow = false;
  if (digits) {
    for (char c : s) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Overflow is tested before the multiply-add. For "18446744073709551616", n is
      // 1844674407370955161 at the last digit 6, which exceeds (UINT64_MAX-6)/10 =
      // 1844674407370955160. A last digit of 5 gives a bound equal to n, so it still fits.
      if (n > (UINT64_MAX - d) / 10) overflow = true;
      n = n * 10 + d;
    }
  }
  // The shape error is checked first; for a bad shape the loop never ran.
  if (!digits) return Err("event: \"digest\" is not a decimal number");
  if (overflow) return Err("event: \"digest\" is out of range");
  out = n;
  return Ok();
}

}  // namespace

Result<Event> EventFromJson(std::string_view data) {
  Json doc;
  try {
    // The whole input must be one JSON value. Trailing text such as a second object is a parse
    // error, while surrounding white space is allowed.
    doc = Json::parse(data.begin(), data.end());
  } catch (const Json::parse_error& e) {
    // A parse failure on empty or all-white-space input gets the end-of-input text. Any other
    // failure reports the parser's byte offset, e.g. byte 4 for "{} {}".
    if (data.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return Err("event: unexpected end of JSON input");
    return Errf("event: invalid JSON at byte {}", e.byte);
  } catch (const Json::exception&) {
    // Any other library exception during parsing is reported as an out-of-range number; 1e400
    // takes this path.
    return Err("event: a number out of range");
  }
  if (!doc.is_object()) return Errf("event: the record is {}, want an object", kindName(doc));
  Event e;
  for (const auto& [key, v] : doc.items()) {
    // A null value is skipped and leaves the field at its default, even for a known key.
    if (v.is_null()) continue;
    uint64_t u = 0;
    if (key == "start") {
      // Read through the 64-bit scratch u with a 32-bit bound, then narrowed; the bound keeps the
      // cast exact.
      QN_TRY(readUnsigned(key, v, UINT32_MAX, 32, u));
      e.Start = static_cast<uint32_t>(u);
    } else if (key == "uuid") {
      QN_TRY(readText(key, v, e.UUID));
    } else if (key == "host") {
      // Host reads straight into its uint64_t, with the full 64-bit bound.
      QN_TRY(readUnsigned(key, v, UINT64_MAX, 64, e.Host));
    } else if (key == "type") {
      QN_TRY(readText(key, v, e.Type));
    } else if (key == "category") {
      QN_TRY(readText(key, v, e.Category));
    } else if (key == "group") {
      QN_TRY(readText(key, v, e.Group));
    } else if (key == "metric") {
      QN_TRY(readText(key, v, e.Metric));
    } else if (key == "duration") {
      QN_TRY(readFloat(key, v, e.Duration));
    } else if (key == "level") {
      QN_TRY(readText(key, v, e.Level));
    } else if (key == "score") {
      QN_TRY(readFloat(key, v, e.Score));
    } else if (key == "digest") {
      QN_TRY(readDigest(v, e.Digest));
    } else if (key == "message") {
      QN_TRY(readText(key, v, e.Message));
    } else if (key == "meta") {
      QN_TRY(readText(key, v, e.Meta));
    } else if (key == "action") {
      QN_TRY(readText(key, v, e.Action));
    } else if (key == "alert") {
      QN_TRY(readUnsigned(key, v, UINT32_MAX, 32, u));
      e.Alert = static_cast<uint32_t>(u);
    } else if (key == "internal") {
      QN_TRY(readBool(key, v, e.Internal));
    } else if (key == "resolved") {
      QN_TRY(readBool(key, v, e.Resolved));
    }
  }
  // Keys that match none of the names above, including differently cased ones, were ignored.
  return e;
}

Json ToJson(const RuleResult& r) {
  Json j = Json::object();
  j["id"] = r.Id;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

Json ToJson(const ExplainError& e) {
  Json j = Json::object();
  j["code"] = e.Code;
  j["codeStr"] = e.CodeStr;
  j["message"] = e.Message;
  return j;
}

Result<Json> ToJson(const QuerySample& s) {
  Json j = Json::object();
  // Query goes out as decimal text, like Event's digest.
  j["query"] = std::to_string(s.Query);
  j["db"] = s.Database;
  j["user"] = s.User;
  j["origin"] = s.Origin;
  j["applicationName"] = s.ApplicationName;
  j["host"] = s.Host;
  j["ts"] = s.Ts;
  j["latency"] = s.Latency;
  // Empty text is written as null rather than as an empty base64 string. Otherwise the bytes are
  // base64-encoded, e.g. "abc" as "YWJj".
  j["text"] = s.Text.empty() ? Json(nullptr) : Json(Base64(s.Text));
  j["truncated"] = s.Truncated;
  if (!s.SampleError.empty()) j["sampleerror"] = s.SampleError;
  if (s.SampleWarnings != 0) j["samplewarnings"] = s.SampleWarnings;
  // Plan is written only when present and not empty by emptyJson. A plan of 0, false, "", [] or {}
  // is left out, while " " or -1 is kept.
  if (s.Plan && !emptyJson(*s.Plan)) j["plan"] = *s.Plan;
  // An absent list writes null and a present empty list writes [], so the "FailedRules" key is
  // always present.
  if (s.FailedRules) {
    Json rules = Json::array();
    for (const auto& r : *s.FailedRules) rules.push_back(ToJson(r));
    j["FailedRules"] = std::move(rules);
  } else {
    j["FailedRules"] = nullptr;
  }
  if (s.ExplainError) j["explainError"] = ToJson(*s.ExplainError);
  // The Internal map has no key here, so it never reaches the JSON.
  if (!s.ConnectionId.empty()) j["connectionId"] = s.ConnectionId;
  if (!s.TextEmptyReason.empty()) j["textEmptyReason"] = s.TextEmptyReason;
  return j;
}

Result<Json> ToJson(const Assert& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["host"] = a.Host;
  j["assertType"] = a.AssertType;
  j["checkTs"] = a.CheckTs;
  j["lastSeen"] = a.LastSeen;
  j["passed"] = a.Passed;
  j["suppressed"] = a.Suppressed;
  j["userSuppressed"] = a.UserSuppressed;
  j["condition"] = a.Condition;
  j["message"] = a.Message;
  j["severity"] = a.Severity;
  if (a.ObjectsID != 0) j["objectsID"] = a.ObjectsID;
  if (!a.Objects.empty()) {
    // Objects is parsed without exceptions. A failure yields a discarded value, which becomes an
    // error instead of being embedded.
    Json objects = Json::parse(a.Objects, nullptr, false);
    if (objects.is_discarded())
      return Err("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
    j["objects"] = std::move(objects);
  }
  return j;
}

Json ToJson(const AgentTaskStatus& t) {
  Json j = Json::object();
  j["name"] = t.Name;
  j["status"] = t.Status;
  j["event"] = t.Event;
  j["ts"] = t.Ts;
  return j;
}

Json ToJson(const AgentStatus& s) {
  Json j = Json::object();
  j["pid"] = s.Pid;
  j["version"] = s.Version;
  j["started"] = s.Started;
  j["sha"] = s.Sha;
  j["ts"] = s.Ts;
  // Tasks are always written as an array, and no tasks give [].
  Json tasks = Json::array();
  for (const auto& t : s.Tasks) tasks.push_back(ToJson(t));
  j["tasks"] = std::move(tasks);
  return j;
}

Json ToJson(const AgentFeature& f) {
  Json j = Json::object();
  j["name"] = f.Name;
  j["description"] = f.Description;
  j["state"] = f.State;
  j["severity"] = f.Severity;
  j["extra"] = f.StateExtra;
  // Attributes are left out when the map is empty; otherwise each pair becomes a text member.
  if (!f.Attributes.empty()) {
    Json attrs = Json::object();
    for (const auto& [k, v] : f.Attributes) attrs[k] = v;
    j["attributes"] = std::move(attrs);
  }
  j["ts"] = f.Ts;
  return j;
}

Json ToJson(const ConfigElem& c) {
  Json j = Json::object();
  j["value"] = c.Value;
  if (!c.Source.empty()) j["source"] = c.Source;
  if (c.Sensitive) j["sensitive"] = true;
  return j;
}

Json ToJson(const ConfigData& c) {
  Json elems = Json::object();
  // Each element becomes its own object under its name, all wrapped under "Elems".
  for (const auto& [k, v] : c.Elems) elems[k] = ToJson(v);
  Json j = Json::object();
  j["Elems"] = std::move(elems);
  return j;
}

Json ToJson(const Tag& t) {
  Json j = Json::object();
  j["key"] = t.Key;
  j["value"] = t.Value;
  return j;
}

Json ToJson(const TagsPayload& p) {
  Json j = Json::object();
  Json adds = Json::array();
  for (const auto& t : p.Additions) adds.push_back(ToJson(t));
  j["additions"] = std::move(adds);
  // Additions are always an array, while removals tell an absent list (null) apart from an empty
  // one ([]).
  if (p.Removals) {
    Json rm = Json::array();
    for (const auto& r : *p.Removals) rm.push_back(r);
    j["removals"] = std::move(rm);
  } else {
    j["removals"] = nullptr;
  }
  return j;
}

}  // namespace qn::api_client
