/*
 * Runs the agent's termination handler: HandleTermination sends the shutdown event and runs the
 * hook on their own tasks, waits for both or a 5.5 s timer, and builds the exit line from what
 * finished. StartSignalTask and Arm share a locked process-wide record, so a signal task started
 * early acts with whatever was last armed, and once a signal takes that record Arm parks its
 * caller for good.
 */
#include "agents/signals/signals.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "core/signals/signals.h"
#include "log/log.h"

namespace qn::agents::signals {

std::string HandleTermination(int sig, const ShutdownEventSender& send_event,
                              const std::string& agent_name, const std::string& version,
                              const ShutdownHook& hook, Clock& clock) {
  const std::string sig_text = core::signals::SignalText(sig);
  // The timer is made before the tasks start, so the 5.5 s is counted from the signal and not from
  // when the waiting begins.
  auto timer = clock.After(std::chrono::nanoseconds(5500000000LL));

  // Shared with the tasks, which may outlive this call when the time runs out.
  struct Shared {
    Signal event_done, cleanup_done;
    std::atomic<bool> clean{false}, panicked{false};
    Stage stage;
  };
  auto sh = std::make_shared<Shared>();

  std::string message = agent_name + " " + version + " stopped: signal received (" + sig_text + ")";
  if (send_event) {
    Go("shutdownEvent", [sh, send_event, message] {
      send_event(message);
      sh->event_done.Close();
    });
  }
  if (hook) {
    Go("shutdownHook", [sh, hook, sig] {
      try {
        // clean stays false unless the hook returns; a throw of either kind sets panicked instead,
        // and the marker checks panicked before clean.
        sh->clean = hook(sig, sh->stage);
      } catch (const std::exception& e) {
        sh->panicked = true;
        const auto* c = dynamic_cast<const Crash*>(&e);
        log::Debugf("PANIC: {}\n{}", e.what(), c ? c->stack() : CurrentStack());
      } catch (...) {
        sh->panicked = true;
        log::Debugf("PANIC: {}\n{}", "unknown exception", CurrentStack());
      }
      sh->cleanup_done.Close();
    });
  }

  std::string event_marker = send_event ? "[event:timeout]" : "[event:none]", extra_marker;
  bool event_pending = static_cast<bool>(send_event), cleanup_pending = static_cast<bool>(hook);
  while (event_pending || cleanup_pending) {
    // A side that is already done or was never started is given as null; the returned index is the
    // position in this list, so 0 is the event, 1 the hook and 2 the timer.
    std::size_t i = WaitAny({event_pending ? &sh->event_done : nullptr,
                             cleanup_pending ? &sh->cleanup_done : nullptr, timer.get()});
    if (i == 0) {
      event_pending = false;
      event_marker = "[event:sent]";
    } else if (i == 1) {
      cleanup_pending = false;
      extra_marker = sh->panicked ? "[extra:panic]" : sh->clean ? "[extra:clean]" : "[extra:dirty]";
    } else {
      // On a timeout an unfinished hook is named by its last recorded stage; a hook that already
      // finished keeps its marker, and with no hook extra_marker stays empty.
      if (cleanup_pending) extra_marker = "[extra:timeout:" + sh->stage.Text() + "]";
      break;
    }
  }
  std::string line = text::Sprintln(agent_name, "version", version, "exiting on", sig_text,
                                    event_marker, extra_marker);
  log::Println(agent_name, "version", version, "exiting on", sig_text, event_marker, extra_marker);
  return line;
}

void HandleStandardSignals(ShutdownEventSender send_event, std::string agent_name,
                           std::string version, ShutdownHook hook) {
  core::signals::HandleStandardSignals([&](int sig) {
    (void)HandleTermination(sig, send_event, agent_name, version, hook, RealClock());
    // The status is 0 whatever the markers say, so a dirty, panicked or timed-out shutdown still
    // exits zero.
    qn::Exit(0);
  });
}

namespace {
// What the signal task acts with; written by StartSignalTask and Arm, read by the task when a
// signal arrives.
struct armed {
  std::mutex mu;
  bool started = false;
  bool taken = false;  // a signal has taken the arming below; the process is ending
  ShutdownEventSender send_event;
  ShutdownHook hook;
  std::string agent_name, version;
};
armed& arm() {
  static armed* a = new armed();  // read by the signal task until the process ends
  return *a;
}
}  // namespace

void StartSignalTask(std::string agent_name, std::string version) {
  {
    std::lock_guard<std::mutex> l(arm().mu);
    if (arm().started) return;
    arm().started = true;
    arm().agent_name = std::move(agent_name);
    arm().version = std::move(version);
  }
  Go("signals", [] {
    core::signals::HandleStandardSignals([](int sig) {
      ShutdownEventSender send;
      ShutdownHook hook;
      std::string name, version;
      {
        std::lock_guard<std::mutex> l(arm().mu);
        // taken is set under the same lock as the copy, so an Arm that comes later sees it and
        // blocks instead of changing what this handler acts with.
        arm().taken = true;
        send = arm().send_event;
        hook = arm().hook;
        name = arm().agent_name;
        version = arm().version;
      }
      (void)HandleTermination(sig, send, name, version, hook, RealClock());
      qn::Exit(0);
    });
  });
}

void Arm(ShutdownEventSender send_event, std::string agent_name, std::string version,
         ShutdownHook hook) {
  {
    std::unique_lock<std::mutex> l(arm().mu);
    if (arm().taken) {
      // The handler ends the process with what it took: start-up going on would send a
      // start-up event that no shutdown event answers, or start tasks that no hook stops.
      l.unlock();
      Signal never;
      for (;;) WaitAny({&never});
    }
    arm().send_event = std::move(send_event);
    arm().hook = std::move(hook);
    // When the task is already running only the record changes; otherwise the name and version go
    // to StartSignalTask, which starts the task.
    if (arm().started) {
      arm().agent_name = std::move(agent_name);
      arm().version = std::move(version);
      return;
    }
  }
  // Called after the lock is released, since StartSignalTask takes the same mutex; if another
  // caller started the task in the meantime, this name and version are dropped.
  StartSignalTask(std::move(agent_name), std::move(version));
}

}  // namespace qn::agents::signals
