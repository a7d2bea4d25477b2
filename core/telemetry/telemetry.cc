#include "core/telemetry/telemetry.h"

namespace qn::core::telemetry {

void to_json(text::Json& j, const Observation& o) {
  j = text::Json::object();
  j["host"] = o.Host;
  j["name"] = o.Name;
  j["value"] = o.Value;
  j["ts"] = o.Timestamp;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, p] : Points) {
    out.push_back(Observation{.Host = Host,
                              .Name = p.Name,
                              .Value = p.Value,
                              .Type = p.Type,
                              .Timestamp = Timestamp,
                              .Rate = 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!digit(s[i])) {
      out.push_back(s[i]);
    } else if (i + 1 == s.size() || !digit(s[i + 1])) {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace qn::core::telemetry
