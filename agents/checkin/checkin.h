// Check-ins and task states.
//
// A table of named long-running tasks with their latest state ("Started", "OK", "Warn",
// "Error", "Unfinished", "Timeout", "ExitedOK", "ExitedWarn", "Exited"), sent to the API with
// each check-in. Every supervised task takes a State handle when it starts (Start), reports
// through it while it runs and marks itself exited through it when it ends (ExitGuard runs
// Exit on every way out, a crash included).
//
// Thread contract: any task may call Update, Get and the State operations at any time.
// Lock order: a handle's lock, then the check-in lock (inside Update). A State subscriber runs
// under its handle's lock and must not call that handle again.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  int64_t Ts = 0;
};

// Replaces the task's entry and returns the stored status ("Exited" is stored as
// "ExitedOK", "ExitedWarn" or "Exited" by the previous status).
std::string Update(const std::string& name, const std::string& status, const std::string& event);
// The stored status of a task ("" when none).
std::string GetStatus(const std::string& name);
// A copy of the task table.
std::vector<AgentTaskStatus> Tasks();

// Makes the handle and stores "Started".
StatePtr Start(const std::string& name);
StatePtr StartWithTimeout(const std::string& name, Duration timeout);

// The clock the package reads (tests inject a fake one). Set before use.
void SetClock(Clock* clock);
Clock& GetClock();

// Runs Exit of its state on scope exit; when a crash is unwinding through it, Exit sees it.
class ExitGuard {
 public:
  explicit ExitGuard(StatePtr s) : s_(std::move(s)), uncaught_(std::uncaught_exceptions()) {}
  ~ExitGuard() {
    if (s_) s_->Exit(std::uncaught_exceptions() > uncaught_);
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  StatePtr s_;
  int uncaught_;
};

}  // namespace qn::agents::checkin
