/*
 * Maps each capture sync mode to its name through one table built on its first call; String looks
 * a mode up there and returns an empty string for any value the table lacks.
 */
#include "agents/proto/tcp/sniffer/sniffer.h"

namespace qn::agents::proto::tcp::sniffer {

const std::map<CapSyncMode, std::string>& CapSyncModeNames() {
  static const std::map<CapSyncMode, std::string> names = {
      {CapSyncMode::kSync, "sync"},
      {CapSyncMode::kAsync, "async"},
      {CapSyncMode::kAuto, "auto"},
  };
  return names;
}

std::string String(CapSyncMode mode) {
  const auto& names = CapSyncModeNames();
  auto it = names.find(mode);
  return it == names.end() ? std::string() : it->second;
}

}  // namespace qn::agents::proto::tcp::sniffer
