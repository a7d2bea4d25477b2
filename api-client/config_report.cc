/*
 * Copies configuration elements into a report. Non-empty values of sensitive or "secret-"-prefixed
 * entries become "secret", and any other non-empty value has its URI password masked.
 */
#include "api-client/api_client.h"
#include "base/text/text.h"
#include "base/text/uri.h"

namespace qn::api_client {

// --- Configuration report

ConfigData MaskConfig(const ConfigElems& elems) {
  ConfigData out;
  for (const auto& [name, e] : elems) {
    ConfigElem m = e;
    if (!m.Value.empty()) {
      if (name.starts_with("secret-") || m.Sensitive)
        m.Value = "secret";
      else
        m.Value = text::MaskURIPassword(m.Value, "secret");
    }
    out.Elems[name] = std::move(m);
  }
  return out;
}

}  // namespace qn::api_client
