// The termination handler: what the agent does on SIGHUP, SIGINT or SIGTERM.
//
// On the first signal it sends the shutdown event and, in parallel, runs the shutdown hook;
// it waits at most 5.5 s for both, logs one exit line
//   "<agent> version <version> exiting on <signal> [event:sent|timeout] [extra:...]"
// and ends the process with status 0. Later signals are never acted on.
//
// The hook records in the Stage each step it is waiting for; when the time runs out the exit
// line names the last one ("[extra:timeout:<stage>]", "<nil>" when none was recorded).
//
// The program takes the signals from the top of main (StartSignalTask), before anything of
// start-up that may block; until Arm hands it the shutdown event and the hook, a signal ends
// the process at once with the exit line marked "[event:none]" (no start-up event was sent,
// so no shutdown event is; nothing has started that a hook would stop) and status 0.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"

namespace qn::agents::signals {

// The stage holder shared by the hook (writer) and the handler (reader at the time-out).
class Stage {
 public:
  void Set(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    stage_ = std::move(s);
  }
  // The stored step, or "<nil>".
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return stage_ ? *stage_ : "<nil>";
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> stage_;
};

// Returns true when everything stopped cleanly.
using ShutdownHook = std::function<bool(int sig, Stage& stage)>;
// Sends the "Agent Shutdown" event with the given message (logs its own failures).
using ShutdownEventSender = std::function<void(const std::string& message)>;

// Runs the termination handler for sig and returns the exit line it logged (without
// ending the process). The pieces of HandleStandardSignals, apart for tests.
std::string HandleTermination(int sig, const ShutdownEventSender& send_event,
                              const std::string& agent_name, const std::string& version,
                              const ShutdownHook& hook, Clock& clock);

// Starts the process's signal task (once; later calls do nothing). The termination signals
// must be blocked in every thread (BlockProcessSignals at the top of main).
void StartSignalTask(std::string agent_name, std::string version);
// From now on a termination signal runs the full handler with this event sender and hook;
// a null hook runs none (an empty extra marker). A later call replaces both. Starts the
// signal task when StartSignalTask was not called. Once a signal has been taken it never
// returns: the handler ends the process with the arming it took, and nothing may go on that
// it does not answer or stop.
void Arm(ShutdownEventSender send_event, std::string agent_name, std::string version,
         ShutdownHook hook);

// Waits for termination signals on the calling task; on the first, runs the handler and
// ends the process with status 0. Never returns. A null send_event sends no event
// ("[event:none]").
[[noreturn]] void HandleStandardSignals(ShutdownEventSender send_event, std::string agent_name,
                                        std::string version, ShutdownHook hook);

}  // namespace qn::agents::signals
