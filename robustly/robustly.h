// The crash-restart runner.
//
// Run calls fn on the caller's task, catches a crash (qn::Crash, or any other exception)
// escaping it and calls it again, until fn returns normally; it returns the number of
// crashes caught. It gives up, by raising a crash of its own out of Run, when the average
// crash rate (a moving average of 1/seconds-between-crashes with the time-out in seconds as
// its age) stays above RateLimit for longer than Timeout. Inside qn::Go that crash ends the
// process with the crash report and status 2.
//
// A supervised task is a task whose body is a Run. The state of a Run belongs to that call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"

namespace qn::robustly {

struct RunOptions {
  // Crashes per second above which the runner counts towards giving up; 0 or less is 1.
  double RateLimit = 0;
  // How long the crash rate may stay above RateLimit; 0 or less is 1 s.
  Duration Timeout{};
  // Pause after a crash before the next run; 0 or less: none.
  Duration RetryDelay{};
  // Report each crash with its stack through Logger.
  bool PrintStack = false;
  // Writes one text as one line; when empty, the process's plain line writer (local date
  // and time, no level tag).
  std::function<void(std::string_view)> Logger;
  // The clock for crash times and the retry delay; when null, the real clock.
  Clock* clock = nullptr;
};

// Without options: RateLimit 1, Timeout 1 s, no delay, no stack reports.
int Run(const std::function<void()>& fn, const RunOptions& options = {});

}  // namespace qn::robustly
