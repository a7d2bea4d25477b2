/*
 * Builds the shared atomic flag and the connection text for logs. The masked password shows only
 * whether one was set: "***" when it is empty, "****" otherwise.
 */
#include "agents/common/util.h"

#include <fmt/format.h>

namespace qn::agents::common {

std::shared_ptr<AtomicBool> NewAtomicBool(bool v) { return std::make_shared<AtomicBool>(v); }

std::string LoggingDSN(const std::map<std::string, std::string>& settings, bool mask) {
  auto get = [&](const char* k) -> std::string {
    auto it = settings.find(k);
    return it == settings.end() ? std::string() : it->second;
  };
  std::string pass = get("pass");
  if (mask) pass = pass.empty() ? "***" : "****";
  return fmt::format("{}:{}@{}:{}/{}", get("user"), pass, get("host"), get("port"), get("db"));
}

}  // namespace qn::agents::common
