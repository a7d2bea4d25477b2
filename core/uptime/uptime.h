// The uptime counter: whole seconds since the process started, 1 at start and never 0.
//
// It reads as a 1 s periodic clock started with the process would count when it lets its
// first tick pass and adds one on every later tick: 1 during the first two seconds, then
// one more each second. It is worked out from the monotonic clock (which, like a periodic
// clock, stands still while the host is suspended), so no task is needed to keep it.
// Safe from any task.
#pragma once

#include <cstdint>

#include "base/clock/clock.h"

namespace qn::core::uptime {

uint32_t Get();

// The counter's reading after `elapsed` since the start.
uint32_t AtElapsed(Duration elapsed);

}  // namespace qn::core::uptime
