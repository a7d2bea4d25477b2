#include "base/task/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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
void runTask(const std::string& name, const std::function<void()>& fn) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    fn();
  } catch (const std::exception& e) {
    std::string r = CrashReport(e);
    (void)!write(2, r.data(), r.size());
    Exit(2);
  } catch (...) {
    static const char m[] = "panic: unknown exception\n";
    (void)!write(2, m, sizeof m - 1);
    Exit(2);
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
