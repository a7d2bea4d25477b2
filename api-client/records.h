// The API's record types and their JSON forms.
//
// Each record is written as a JSON object with its members in field order; keys marked
// "omitted when empty" are left out for an empty text, a zero number, false, an empty list
// or map, or no value. Texts that are not valid UTF-8 are written with U+FFFD in place of
// the bad bytes. Numbers that JSON cannot hold (NaN, infinities) make the encoding fail.
//
// Pure data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/text.h"

namespace qn::api_client {

// An API event.
struct Event {
  uint32_t Start = 0;  // Unix seconds
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // written as a JSON string of the decimal number
  std::string Message;
  std::string Meta;
  std::string Action;     // omitted when empty
  uint32_t Alert = 0;     // omitted when empty
  bool Internal = false;  // omitted when empty
  bool Resolved = false;  // omitted when empty
};

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

// One query sample.
struct QuerySample {
  uint64_t Query = 0;  // written as a JSON string of the decimal number
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  std::string Text;  // bytes; base64, null when empty
  bool Truncated = false;
  std::string SampleError;                               // omitted when empty
  uint32_t SampleWarnings = 0;                           // omitted when empty
  std::optional<text::Json> Plan;                        // omitted when absent or empty
  std::optional<std::vector<RuleResult>> FailedRules;    // null when absent
  std::optional<api_client::ExplainError> ExplainError;  // omitted when absent
  std::string ConnectionId;                              // omitted when empty
  std::map<std::string, std::string> Internal;           // never written
  std::string TextEmptyReason;                           // omitted when empty
};

// A database-connection assert.
struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  uint32_t CheckTs = 0;
  uint32_t LastSeen = 0;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;  // omitted when empty
  std::string Objects;     // raw JSON text, embedded as it is; omitted when empty
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

// The check-in body.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;                         // key "extra"
  std::map<std::string, std::string> Attributes;  // omitted when empty
  uint32_t Ts = 0;
};

struct ConfigElem {
  std::string Value;
  std::string Source;      // omitted when empty
  bool Sensitive = false;  // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Tag {
  std::string Key;
  std::string Value;
};

// Tag changes of one host; also the unit on a tag source's queue.
struct TagsPayload {
  std::vector<Tag> Additions;
  std::optional<std::vector<std::string>> Removals;  // null when absent
};

text::Json ToJson(const Event& e);
// Reads one event from JSON text in ToJson's form (one object; white space around it is
// allowed). Unknown keys are ignored and null leaves a field as it is; a value of the wrong
// kind, a number out of its field's range or a malformed "digest" is an error. Error texts
// never quote the input.
[[nodiscard]] Result<Event> EventFromJson(std::string_view text);
text::Json ToJson(const RuleResult& r);
text::Json ToJson(const ExplainError& e);
// Fails when the plan is not a JSON value of its own.
[[nodiscard]] Result<text::Json> ToJson(const QuerySample& s);
// Fails when Objects is not valid JSON.
[[nodiscard]] Result<text::Json> ToJson(const Assert& a);
text::Json ToJson(const AgentTaskStatus& t);
text::Json ToJson(const AgentStatus& s);
text::Json ToJson(const AgentFeature& f);
text::Json ToJson(const ConfigElem& c);
text::Json ToJson(const ConfigData& c);
text::Json ToJson(const Tag& t);
text::Json ToJson(const TagsPayload& p);

// The JSON text of a value as request bodies carry it (no trailing newline). Fails on a
// number JSON cannot hold, with the text "json: unsupported value: NaN" (or +Inf, -Inf).
[[nodiscard]] Result<std::string> EncodeJson(const text::Json& j);

// Standard base64 with padding (how byte fields are written).
std::string Base64(std::string_view bytes);

}  // namespace qn::api_client
