#include "core/uptime/uptime.h"

#include <chrono>

namespace qn::core::uptime {
namespace {
// Set while the program is loaded, before main.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();
}  // namespace

uint32_t AtElapsed(Duration elapsed) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (s < 2) return 1;
  return static_cast<uint32_t>(s);
}

uint32_t Get() { return AtElapsed(std::chrono::steady_clock::now() - kStart); }

}  // namespace qn::core::uptime
