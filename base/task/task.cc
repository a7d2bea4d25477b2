#include "base/task/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/clock/clock.h"
#include "base/symbolize/symbolize.h"

namespace qn {

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  Symbolizer sym;
  std::string out;
  for (int i = skip; i < n; ++i) {
    // "binary(function+0x12) [0xaddr]", "binary(+0x1234) [0xaddr]" or "[0xaddr]".
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    auto s = sym.Lookup(pc);
    std::string name;
    if (!s.name.empty()) {
      std::string mangled(s.name);
      int st = 0;
      std::unique_ptr<char, decltype(&free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &st), &free);
      name = st == 0 && dem ? std::string(dem.get()) : mangled;
    }
    if (s.file != nullptr)
      out += fmt::format("\t{}({}+{:#x}) [{:#x}]\n", s.file, name, s.offset, pc);
    else
      out += fmt::format("\t[{:#x}]\n", pc);
  }
  return out;
}

Crash::Crash(std::string message) : message_(std::move(message)), stack_(CurrentStack(2)) {}

std::string CrashReport(const std::exception& e) {
  if (auto* c = dynamic_cast<const Crash*>(&e))
    return fmt::format("panic: {}\n\ngoroutine stack:\n{}", c->message(), c->stack());
  return fmt::format("panic: {}\n", e.what());
}

namespace {
// Writes a crash report to standard error and ends the process with status 2. Standard
// error may be a pipe nobody reads or a file on a hung file system: the process ends
// kCrashWriteLimit after the report began, however far its write got.
constexpr auto kCrashWriteLimit = std::chrono::seconds(1);

[[noreturn]] void reportCrash(std::string_view report) {
  try {
    std::thread([] {
      RealClock().Sleep(kCrashWriteLimit);
      Exit(2);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the write goes unbounded, as it is the only report there is.
  }
  while (!report.empty()) {
    const ssize_t n = write(2, report.data(), report.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.remove_prefix(static_cast<size_t>(n));
  }
  Exit(2);
}

void runTask(const std::string& name, const std::function<void()>& fn) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    fn();
  } catch (const std::exception& e) {
    reportCrash(CrashReport(e));
  } catch (...) {
    reportCrash("panic: unknown exception\n");
  }
}
}  // namespace

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { runTask(name, fn); }).detach();
}

std::thread GoJoinable(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { runTask(name, fn); });
}

void BlockProcessSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, 50);
  sigaddset(&set, 51);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

namespace {
// Flushes f unless another task holds its lock (that task may be stuck writing to a pipe
// nobody reads; waiting for it would keep the process alive for ever).
void flushIfFree(FILE* f) {
  if (ftrylockfile(f) != 0) return;
  fflush_unlocked(f);
  funlockfile(f);
}
}  // namespace

void Exit(int code) {
  flushIfFree(stdout);
  flushIfFree(stderr);
  _exit(code);
}

}  // namespace qn
