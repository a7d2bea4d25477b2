// The profile uploader: captures one run-time profile per interval and sends it to the API.
//
// The option text is "<kind>/<interval>" (such as cpu/30s or heap/5m), the kind one of
// cpu, heap, block, mutex, goroutine and threadcreate (see capture.h for what each holds).
// For "cpu" a recording runs over each interval; the other kinds are written at the end of
// each interval. Every profile goes to the API's SendProfile; a failed upload is logged and
// the next interval follows.
//
// Thread contract: Profile runs as one task for the life of the process; only one CPU
// recording can run at a time in the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace qn::api_client {
class Client;
}

namespace qn::agents::prof {

struct ProfileOption {
  std::string kind;
  Duration interval{};
};

// Parses "<kind>/<interval>". The interval must be above zero.
[[nodiscard]] Result<ProfileOption> ParseOption(std::string_view option);

// Captures and uploads for ever; returns only with the error of a bad option or of a CPU
// recording that cannot start (or with success once `stop` fires, which only tests use).
[[nodiscard]] Status Profile(api_client::Client& api, uint64_t host, const std::string& agent,
                             const std::string& option, Clock& clock = RealClock(),
                             const Signal* stop = nullptr);

}  // namespace qn::agents::prof
