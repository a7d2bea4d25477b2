// Helpers shared by the decoder's handlers (not part of the package interface).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "agents/proto/vuraz/cql.h"
#include "log/log.h"

namespace qn::agents::proto::vuraz::detail {

// Debug lines are formatted only when they will be written.
inline bool debugOn() { return log::GetLevel() >= log::kDebug; }

// A wire text for a log line: control bytes (below 0x20 and 0x7F) as \xNN, the rest as is.
std::string escapeCtl(std::string_view s);

// "%v" of a byte sequence: "[1 2 3]".
std::string bytesV(std::string_view b);

// "%v" of at most the first kHeadBytes bytes, then, for a longer sequence, " ..." inside the
// brackets and its length: "[1 2 3]", "[1 2 3 (sixteen in all) ...] (300 bytes)".
inline constexpr std::size_t kHeadBytes = 16;
std::string bytesHead(std::string_view b);

// "%v" of an optional error: its text, "<nil>" when absent.
inline std::string errV(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }
template <typename T>
std::string errV(const Result<T>& r) {
  return r ? std::string("<nil>") : r.error().message();
}

// The error text of an ERROR response: four upper-case hexadecimal digits ("2200", "000A").
std::string errorText(std::uint64_t code);

}  // namespace qn::agents::proto::vuraz::detail
