// Tasks, crashes and process basics.
//
// qn::Crash is the one exception of the program: a "crash" (programming error, panic) with
// its message and the stack where it was made. Only the crash-restart runner and main catch
// it; everything else reports failures as values.
//
// Go starts a task on its own thread. A crash (or any exception) escaping the task ends the
// process: a crash report on standard error and exit status 2.
//
// Process basics for main: BlockProcessSignals blocks the termination and real-time signals
// before any thread exists (signal tasks then take them with sigwaitinfo), IgnoreSigpipe,
// and Exit, which flushes standard streams and calls _exit (never exit() with live threads).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace qn {

class Crash : public std::exception {
 public:
  explicit Crash(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // The stack at the point of the crash, one frame a line.
  const std::string& stack() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

// The current stack, one frame a line (for crash reports).
std::string CurrentStack(int skip = 1);

// The crash report written to standard error when a task dies: "panic: MSG" and the stack.
std::string CrashReport(const std::exception& e);

// Starts fn on a detached thread named `name`; a crash escaping it ends the process with
// status 2 after the crash report.
void Go(std::string name, std::function<void()> fn);
// The same, joinable.
std::thread GoJoinable(std::string name, std::function<void()> fn);

// Blocks SIGHUP, SIGINT, SIGTERM and the real-time signals 50 and 51 in the calling thread
// (call first in main: threads made later inherit the mask).
void BlockProcessSignals();
void IgnoreSigpipe();
// Flushes stdout/stderr (skipping a stream another task holds locked) and ends the process
// at once with status code.
[[noreturn]] void Exit(int code);

}  // namespace qn
