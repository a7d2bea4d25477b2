// Stream positions and capture sync modes shared by the capture front end and the CQL
// connection state.
//
// Offset marks a position in one direction of a captured TCP stream: the index of the
// packet and the byte offset inside its payload. It is a plain value owned by whoever keeps
// the stream state; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qn::agents::proto::tcp::sniffer {

struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() {
    packetIx = 0;
    packetOffset = 0;
  }
  bool operator==(const Offset&) const = default;
};

enum class CapSyncMode : uint8_t { kSync = 0, kAsync = 1, kAuto = 2 };

// The names of the sync modes: 0 "sync", 1 "async", 2 "auto".
const std::map<CapSyncMode, std::string>& CapSyncModeNames();

// The mode's name; a value outside the table gives "".
std::string String(CapSyncMode mode);

}  // namespace qn::agents::proto::tcp::sniffer
