/*
 * Fatal exits, panic capture and a repeated-error logger. Fatalln, Fatalf and CatchPanic start a
 * five-second exit watchdog before logging, so a blocked line writer cannot keep the process
 * alive; they then write one FATAL line and exit. CurrentError keeps the code of the last error
 * and the time it was last logged, and each Update is judged against both.
 */
#include "agents/common/common.h"

#include <unistd.h>

#include <thread>

#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::common {

void logFatal(std::string_view text, const std::source_location& loc) {
  // Only kDisabled silences this line. At any other level it is written, with no level check.
  if (log::GetLevel() == log::kDisabled) return;
  log::Writer().Output(fmt::format("[FATAL] pid[{}] {}", getpid(), text), loc);
}

void startFatalWatchdog(int code) {
  std::thread([code] {
    // This sleeps on the real clock, so a fake clock installed by a test cannot hold it back.
    RealClock().Sleep(std::chrono::seconds(5));
    qn::Exit(code);
  }).detach();
}

void CatchPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    startFatalWatchdog(125);
    // A Crash carries the stack from where it was thrown. Any other exception gets the stack of
    // this handler instead.
    const auto* c = dynamic_cast<const Crash*>(&e);
    std::string stack = c ? c->stack() : CurrentStack();
    logFatal(text::Sprintln("PANIC:", std::string(e.what()), stack));
    qn::Exit(125);
  } catch (...) {
    startFatalWatchdog(125);
    logFatal(text::Sprintln("PANIC:", "unknown exception", CurrentStack()));
    qn::Exit(125);
  }
}

CurrentError ErrLogger(const std::string& prefix, Duration interval, bool sticky, Clock* clock) {
  CurrentError e;
  // For example, "send" becomes "send " and an empty prefix adds no blank.
  e.prefix_ = prefix.empty() ? "" : prefix + " ";
  e.interval_ = interval;
  e.sticky_ = sticky;
  e.clock_ = clock ? clock : &RealClock();
  return e;
}

bool CurrentError::Update(const std::optional<Error>& err) {
  if (!err) {
    // When sticky, the code is kept after a success, so a repeat of the same error still waits for
    // the interval.
    if (!sticky_ && !lastErrCode_.empty()) {
      lastErrCode_.clear();
      lastLog_.reset();
    }
    return false;
  }
  const std::string& code = err->Key();
  // A new code warns at once and restarts the interval; this is the only path that returns true.
  if (code != lastErrCode_) {
    lastErrCode_ = code;
    lastLog_ = clock_->Now();
    log::Warnln(prefix_ + err->message());
    return true;
  }
  if (interval_ == Duration::zero()) {
    log::Debugln(prefix_ + err->message());
  } else {
    Time now = clock_->Now();
    // Example with a 60 s interval and the same error at 0, 30 and 61 s: warnings at 0 and 61 s
    // only.
    if (!lastLog_ || now - *lastLog_ >= interval_) {
      lastLog_ = now;
      log::Warnln(prefix_ + err->message());
    }
  }
  return false;
}

}  // namespace qn::agents::common
