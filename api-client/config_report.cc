#include <cctype>

#include "api-client/api_client.h"

namespace qn::api_client {

// --- Configuration report

std::string MaskURIPassword(const std::string& value, const std::string& repl) {
  // Only "scheme://user:password@host..." (or "//user:password@host...") carries one.
  size_t slashes = value.find("//");
  if (slashes == std::string::npos) return value;
  if (slashes > 0) {
    if (value[slashes - 1] != ':') return value;
    std::string_view scheme(value.data(), slashes - 1);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return value;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return value;
  }
  size_t start = slashes + 2;
  size_t end = value.find_first_of("/?#", start);
  if (end == std::string::npos) end = value.size();
  std::string_view authority(value.data() + start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return value;
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return value;
  return value.substr(0, start + colon + 1) + repl + value.substr(start + at);
}

ConfigData MaskConfig(const ConfigElems& elems) {
  ConfigData out;
  for (const auto& [name, e] : elems) {
    ConfigElem m = e;
    if (!m.Value.empty()) {
      if (name.starts_with("secret-") || m.Sensitive)
        m.Value = "secret";
      else
        m.Value = MaskURIPassword(m.Value, "secret");
    }
    out.Elems[name] = std::move(m);
  }
  return out;
}

}  // namespace qn::api_client
