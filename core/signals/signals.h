// Delivery of process signals to a handler on the calling task.
//
// The signals are blocked in every thread from the top of main (BlockProcessSignals), and a
// task takes them with sigwaitinfo, so no handler ever runs in signal context.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

namespace qn::core::signals {

// Calls handler for every SIGHUP, SIGINT or SIGTERM received, one at a time, on the calling
// task; never returns. A second call in the process is a crash
// ("HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);

// Calls handler for every signal of `sigs` received, on the calling task; never returns.
// The signals must be blocked in every thread.
[[noreturn]] void HandleSignals(std::initializer_list<int> sigs, const std::function<void(int)>& handler);

// "hangup", "interrupt", "terminated", or "signal N".
std::string SignalText(int sig);

}  // namespace qn::core::signals
