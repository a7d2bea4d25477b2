/*
 * Turns process signals into ordinary calls. HandleSignals blocks the given signals in the calling
 * thread, then takes them one at a time with sigwaitinfo and calls the handler for each on that
 * thread. HandleStandardSignals does the same for SIGHUP, SIGINT and SIGTERM, and a flag guarded
 * by a mutex allows it only once per process.
 */
#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/task/task.h"

namespace qn::core::signals {
namespace {
std::mutex g_mu;
bool g_standard_registered = false;
}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

void HandleSignals(std::initializer_list<int> sigs, const std::function<void(int)>& handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    siginfo_t info;
    int s = sigwaitinfo(&set, &info);
    if (s < 0) {
      // A wait cut short by another signal is simply restarted.
      if (errno == EINTR) continue;
      throw Crash("sigwaitinfo failed");
    }
    handler(s);
  }
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_standard_registered) throw Crash("HandleStandardSignals called twice");
    g_standard_registered = true;
  }
  HandleSignals({SIGHUP, SIGINT, SIGTERM}, handler);
}

}  // namespace qn::core::signals
