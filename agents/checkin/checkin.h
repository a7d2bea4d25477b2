// Check-ins and task states.
//
// A status record of the agent process and a table of named long-running tasks with their
// latest state ("Started", "OK", "Warn", "Error", "Unfinished", "Timeout", "ExitedOK",
// "ExitedWarn", "Exited"), sent to the API as a check-in: once at start-up (Send), then by
// SendLoop about once a minute at a host-specific second. Every supervised task takes a State
// handle when it starts (Start), reports through it while it runs and marks itself exited
// through it when it ends (ExitGuard runs Exit on every way out, a crash included). The
// package also sends the agent's two lifecycle events, "Agent Startup" and "Agent Shutdown".
//
// Thread contract: Setup runs once at start-up before anything else here; after it any task
// may call Update, GetStatus, Send and the State operations at any time. Lock order: a
// handle's lock, then the check-in lock (inside Update). A State subscriber runs under its
// handle's lock and must not call that handle again. No network call is made under a lock.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api-client/api_client.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"

namespace qn::agents::checkin {

class State {
 public:
  virtual ~State() = default;
  // Ok when the flag is true, else Error with an empty text.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& text) = 0;
  // Marks the task exited. With crashing set (a crash in flight) it first stores "Error";
  // the caller then lets the crash go on.
  virtual void Exit(bool crashing = false) = 0;
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Sets the one subscriber (called with the stored status text), replacing any earlier one.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(const std::string& text) = 0;
  virtual void Warn(const std::string& text) = 0;
};

using StatePtr = std::shared_ptr<State>;

// One entry of the task table.
using AgentTaskStatus = api_client::AgentTaskStatus;

// Stores the process's status record (pid, version, start second, the commit taken from the
// build text: what follows its last blank when that blank is not the first character) and
// the agent name and API client that check-ins use. client must outlive every check-in.
void Setup(const std::string& agent, const std::string& version, const std::string& build,
           api_client::Client* client);
// The status record as it stands (tasks left empty).
api_client::AgentStatus GetAgentStatus();

// One check-in with the task table; failures are logged and not retried.
void Send(uint64_t host);
// The check-in loop over the ticks of the shared ticker: the first tick sends at once, later
// ones wait for the host's second of the minute after the previous check-in. Returns when
// the queue is closed. skipBefore, when given, is told after each check-in the first tick time
// the loop will act on (the ticker spares it the earlier ticks while it waits).
void SendLoop(uint64_t host, Chan<Time>& ticks,
              const std::function<void(Time)>& skipBefore = nullptr);
// The check-in second that follows a check-in ending at now: a second of the next whole
// minute (of now itself when it is whole) that depends on the minute and the host.
uint32_t NextCheckinSecond(uint32_t now, uint64_t host);

// The lifecycle events (logged, never retried).
void SendStartupEvent(api_client::Client& client, uint64_t host, const std::string& agent,
                      const std::string& version);
void SendShutdownEvent(api_client::Client& client, uint64_t host, const std::string& message);

// Replaces the task's entry and returns the stored status ("Exited" is stored as
// "ExitedOK", "ExitedWarn" or "Exited" by the previous status).
std::string Update(const std::string& name, const std::string& status, const std::string& event);
// The stored status of a task ("" when none).
std::string GetStatus(const std::string& name);
// A copy of the task table.
std::vector<AgentTaskStatus> Tasks();

// Makes the handle and stores "Started".
StatePtr Start(const std::string& name);
// The same; a positive time-out also starts a watchdog that stores "Timeout" (and warns
// "checkin timeout for" the name, at most once a minute) while the task reports nothing for
// that long.
StatePtr StartWithTimeout(const std::string& name, Duration timeout);

// The clock the package reads (tests inject a fake one). Set before use.
void SetClock(Clock* clock);
Clock& GetClock();

// Runs Exit of its state on scope exit; when a crash is unwinding through it, Exit sees it.
class ExitGuard {
 public:
  explicit ExitGuard(StatePtr s) : s_(std::move(s)), uncaught_(std::uncaught_exceptions()) {}
  // A change on a handle that has already exited is a crash. On a normal way out it goes to
  // the task's runner like any other crash (hence noexcept(false)); while a crash is already
  // unwinding it is dropped, since throwing then would abort the process and lose the crash
  // being reported.
  ~ExitGuard() noexcept(false) {
    if (!s_) return;
    const bool crashing = std::uncaught_exceptions() > uncaught_;
    if (!crashing) {
      s_->Exit(false);
      return;
    }
    try {
      s_->Exit(true);
    } catch (...) {
    }
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  StatePtr s_;
  int uncaught_;
};

}  // namespace qn::agents::checkin
