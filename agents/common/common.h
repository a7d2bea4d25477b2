// Small shared agent utilities.
//
// ErrLogger: the repeated-error logger. Update logs an error as a warning when its code is
// new, and again only after the interval (at debug level when the interval is 0); unless
// sticky, a success forgets the last error so that its next occurrence logs at once.
// A CurrentError belongs to one task; it has no lock.
//
// Fatalln / Fatalf: one FATAL line "[FATAL] pid[PID] text" (whatever the configured level,
// except nothing at level 0) and the end of the process with the caller's status; a watchdog
// ends the process with the same status after 5 s even if logging blocks.
// CatchPanic runs the entry routine's body; a crash escaping it ends the process with
// status 125 after logging "PANIC:", the crash and its stack.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/task/task.h"
#include "agents/common/util.h"
#include "base/text/text.h"
#include "log/log.h"

namespace qn::agents::common {

class CurrentError {
 public:
  // Logs err (a success when empty); true when it logged a new error.
  bool Update(const std::optional<Error>& err);
  bool Update(const Status& st) { return Update(st ? std::nullopt : std::optional<Error>(st.error())); }

 private:
  friend CurrentError ErrLogger(const std::string& prefix, Duration interval, bool sticky,
                                Clock* clock);
  std::string lastErrCode_;
  std::string prefix_;
  std::optional<Time> lastLog_;
  Duration interval_{};
  bool sticky_ = false;
  Clock* clock_ = nullptr;
};

// A repeated-error logger whose lines begin with prefix and a blank (none when empty).
CurrentError ErrLogger(const std::string& prefix, Duration interval, bool sticky,
                       Clock* clock = nullptr);

// Writes "[FATAL] pid[PID] text" through the line writer unless the level is 0.
void logFatal(std::string_view text, const std::source_location& loc = std::source_location::current());
// Starts the watchdog that ends the process with `code` after 5 s.
void startFatalWatchdog(int code);

template <typename... A>
struct Fatalln {
  [[noreturn]] Fatalln(int code, const A&... a,
                       std::source_location loc = std::source_location::current()) {
    startFatalWatchdog(code);
    logFatal(text::Sprintln(a...), loc);
    qn::Exit(code);
  }
};
template <typename... A>
Fatalln(int, const A&...) -> Fatalln<A...>;

template <typename... A>
[[noreturn]] void Fatalf(int code, log::Fmt<std::type_identity_t<A>...> f, A&&... a) {
  startFatalWatchdog(code);
  logFatal(fmt::format(f.f, std::forward<A>(a)...), f.loc);
  qn::Exit(code);
}

// Runs body; a crash escaping it ends the process with status 125.
void CatchPanic(const std::function<void()>& body);

}  // namespace qn::agents::common
