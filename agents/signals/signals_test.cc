#include "agents/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/task/task.h"
#include "base/testing/testing.h"
#include "log/log.h"

namespace qn::agents::signals {
namespace {

using namespace std::chrono_literals;

bool closedInTime(const Signal& s) {
  return s.WaitUntil(std::chrono::steady_clock::now() + 20s);
}

// Whether thread tid of this process has ended.
bool ended(pid_t tid) {
  return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
}

struct Case {
  const char* name;
  bool event_returns;  // the shutdown event call finishes
  bool no_event;       // no event sender at all
  int hook;            // 0 none, 1 clean, 2 dirty, 3 crash, 4 stuck after a stage, 5 stuck early,
                       // 6 throws a value that is no std::exception
  const char* want_tail;
};

TEST(HandleTermination, MarkersTellWhatFinished) {
  Case cases[] = {
      {"clean", true, false, 1, "exiting on terminated [event:sent] [extra:clean]\n"},
      {"dirty", true, false, 2, "exiting on terminated [event:sent] [extra:dirty]\n"},
      {"panic", true, false, 3, "exiting on terminated [event:sent] [extra:panic]\n"},
      {"panic-not-std", true, false, 6, "exiting on terminated [event:sent] [extra:panic]\n"},
      {"stuck", true, false, 4,
       "exiting on terminated [event:sent] [extra:timeout:sendToAggrExited]\n"},
      {"stuck-early", true, false, 5, "exiting on terminated [event:sent] [extra:timeout:<nil>]\n"},
      {"api-down", false, false, 1, "exiting on terminated [event:timeout] [extra:clean]\n"},
      {"no-hook", true, false, 0, "exiting on terminated [event:sent] \n"},
      {"no-event", true, true, 1, "exiting on terminated [event:none] [extra:clean]\n"},
      {"nothing", true, true, 0, "exiting on terminated [event:none] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // Shared with the tasks, which may still be finishing when this case ends.
    struct State {
      Signal release, event_called, hook_called, hook_parked;
      // The threads of the tasks that ran the calls.
      std::atomic<pid_t> event_tid{0}, hook_tid{0};
      std::mutex mu;
      std::string sent;
    };
    auto st = std::make_shared<State>();
    ShutdownEventSender send = [st, ret = c.event_returns](const std::string& m) {
      {
        std::lock_guard<std::mutex> l(st->mu);
        st->sent = m;
      }
      st->event_tid = gettid();
      st->event_called.Close();
      if (!ret) st->release.Wait();
    };
    ShutdownHook hook;
    if (c.hook)
      hook = [st, kind = c.hook](int sig, Stage& stage) -> bool {
        EXPECT_EQ(sig, SIGTERM);
        st->hook_tid = gettid();
        st->hook_called.Close();
        if (kind == 3) throw Crash("hook died");
        if (kind == 6) throw 42;
        if (kind == 4) stage.Set("sendToAggrExited");
        if (kind == 4 || kind == 5) {
          st->hook_parked.Close();
          st->release.Wait();
        }
        return kind == 1;
      };
    bool needs_timeout = !c.event_returns || c.hook == 4 || c.hook == 5;
    std::thread advancer;
    if (needs_timeout)
      advancer = std::thread([&] {
        // Once the tasks are where the case wants them, run the 5.5 s out. A wait that
        // fails still moves the clock, so the handler returns and the case reports it.
        EXPECT_TRUE(clock.WaitForTimers(1));
        EXPECT_TRUE(closedInTime(st->event_called)) << "the event was never sent";
        const bool parked = c.hook == 4 || c.hook == 5;
        if (c.hook > 0) {
          EXPECT_TRUE(closedInTime(st->hook_called)) << "the hook never ran";
        }
        if (parked) {
          EXPECT_TRUE(closedInTime(st->hook_parked));
        }
        // A call that returns has been taken as done once its task has ended: the task
        // marks it done after the call, so the end of the call alone leaves the time-out a
        // moment to win.
        if (c.event_returns) {
          EXPECT_TRUE(base::testing::Eventually([&] { return ended(st->event_tid); }))
              << "the event task never ended";
        }
        if (c.hook > 0 && !parked) {
          EXPECT_TRUE(base::testing::Eventually([&] { return ended(st->hook_tid); }))
              << "the hook task never ended";
        }
        clock.Advance(5500ms);
      });
    if (c.no_event) send = nullptr;
    std::string line = HandleTermination(SIGTERM, send, "qn-vuraz-metrics", "1.7.921", hook, clock);
    if (advancer.joinable()) advancer.join();
    st->release.Close();
    EXPECT_EQ(line, std::string("qn-vuraz-metrics version 1.7.921 ") + c.want_tail);
    if (c.event_returns && !c.no_event) {
      std::lock_guard<std::mutex> l(st->mu);
      EXPECT_EQ(st->sent, "qn-vuraz-metrics 1.7.921 stopped: signal received (terminated)");
    }
  }
}

// The real thing: a signal sent to the process ends it with status 0 and the exit line.
TEST(HandleStandardSignals, EachTerminationSignalExitsZero) {
  // The child starts threads: it must be a fresh process, not a fork of this threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    std::string text = sig == SIGTERM ? "terminated" : sig == SIGINT ? "interrupt" : "hangup";
    EXPECT_EXIT(
        {
          BlockProcessSignals();
          Go("signals", [] {
            HandleStandardSignals([](const std::string&) {}, "qn-vuraz-metrics", "1.7.921",
                                  [](int, Stage&) { return true; });
          });
          kill(getpid(), sig);
          kill(getpid(), sig);  // a second signal changes nothing
          for (;;) pause();
        },
        testing::ExitedWithCode(0),
        "\\[INFO\\] pid\\[[0-9]+\\] qn-vuraz-metrics version 1.7.921 exiting on " + text +
            " \\[event:sent\\] \\[extra:clean\\]\n$");
  }
}

// The signal task of start-up: before Arm a signal ends the process at once with no event and
// no hook; after it the full handler runs.
TEST(StartSignalTask, SignalBeforeAndAfterArming) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockProcessSignals();
        StartSignalTask("qn-vuraz-metrics", "1.7.921");
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      testing::ExitedWithCode(0),
      "\\[INFO\\] pid\\[[0-9]+\\] qn-vuraz-metrics version 1.7.921 exiting on terminated "
      "\\[event:none\\] \n$");
  EXPECT_EXIT(
      {
        BlockProcessSignals();
        StartSignalTask("qn-vuraz-metrics", "1.7.921");
        Arm([](const std::string&) {}, "qn-vuraz-metrics", "1.7.921",
            [](int, Stage&) { return true; });
        kill(getpid(), SIGINT);
        for (;;) pause();
      },
      testing::ExitedWithCode(0),
      "qn-vuraz-metrics version 1.7.921 exiting on interrupt \\[event:sent\\] "
      "\\[extra:clean\\]\n$");
}

// A signal taken while only the shutdown event is armed (start-up's own event on its way):
// start-up goes no further than its next Arm, so nothing starts that no hook would stop
// while the handler sends the event. The exit line is all that the child writes.
TEST(StartSignalTask, StartUpStopsAtTheArmAfterASignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockProcessSignals();
        StartSignalTask("qn-vuraz-metrics", "1.7.921");
        static Signal sending;
        static Signal went_on;
        // The API holds the shutdown event until start-up has gone on, or for 2 s.
        Arm(
            [](const std::string&) {
              sending.Close();
              (void)went_on.WaitUntil(std::chrono::steady_clock::now() + 2s);
            },
            "qn-vuraz-metrics", "1.7.921", nullptr);
        kill(getpid(), SIGTERM);
        sending.Wait();
        Arm([](const std::string&) {}, "qn-vuraz-metrics", "1.7.921",
            [](int, Stage&) { return true; });
        std::fputs("start-up went on\n", stderr);
        went_on.Close();
        for (;;) pause();
      },
      testing::ExitedWithCode(0),
      "^[0-9/]+ [0-9:]+ \\[INFO\\] pid\\[[0-9]+\\] qn-vuraz-metrics version 1.7.921 exiting on "
      "terminated \\[event:sent\\] \n$");
}

TEST(HandleStandardSignals, SecondRegistrationIsACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockProcessSignals();
        static std::atomic<pid_t> first{0};
        Go("first", [] {
          first = gettid();
          HandleStandardSignals(nullptr, "a", "1", nullptr);
        });
        // The first registration is made once its task waits for signals.
        if (!base::testing::Eventually([] {
              return first != 0 && base::testing::ThreadSleepsIn(first, SYS_rt_sigtimedwait);
            })) {
          fprintf(stderr, "the first task never waited for signals\n");
          _exit(4);
        }
        try {
          HandleStandardSignals(nullptr, "a", "1", nullptr);
        } catch (const Crash& c) {
          fprintf(stderr, "%s\n", c.what());
          _exit(3);
        }
      },
      testing::ExitedWithCode(3), "HandleStandardSignals called twice");
}

}  // namespace
}  // namespace qn::agents::signals
