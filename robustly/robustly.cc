/*
 * Restarts a function after each exception until it returns normally, and decides when to stop
 * from how often crashes come. Run feeds a moving average with the inverse of each gap between
 * crashes, read from the given or real monotonic clock. When the average first rises above the
 * limit, it notes that moment on both the monotonic and wall clocks. Once the average has stayed
 * above the limit for the time-out, Run throws a Crash of its own, whose text shows the wall time
 * formatted by timeText. Otherwise each crash may be reported with its stack, and the retry delay
 * follows.
 */
#include "robustly/robustly.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <time.h>

#include <optional>

#include "base/task/task.h"
#include "ewma/ewma.h"
#include "log/log.h"

namespace qn::robustly {
namespace {

// A time as "2006-01-02 15:04:05.999999999 -0700 MST" in local time (trailing zeros of the
// fraction dropped, no fraction when whole).
std::string timeText(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  // Integer division truncates toward zero, so a time before the epoch leaves a negative
  // remainder: -1 ns becomes secs -1 and frac 999999999.
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The fraction is padded to nine digits and then loses its trailing zeros, so 500000000 prints
    // as ".5".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // tm_gmtoff is in seconds east of UTC, so -25200 prints as -0700.
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}

struct caught {
  std::string text;
  std::string stack;
};

}  // namespace

int Run(const std::function<void()>& fn, const RunOptions& options) {
  Clock& clock = options.clock ? *options.clock : RealClock();
  const double rateLimit = options.RateLimit > 0 ? options.RateLimit : 1;
  const Duration timeout =
      options.Timeout > Duration::zero() ? options.Timeout : Duration(std::chrono::seconds(1));
  // The average's age is the time-out in seconds: a 5 s time-out gives age 5.
  auto avg = ewma::NewMovingAverage(std::chrono::duration<double>(timeout).count());

  MonoTime lastCrash = clock.Mono();
  std::optional<MonoTime> aboveSince;  // measured on the monotonic clock
  Time aboveSinceWall{};               // the same moment, for the give-up text
  bool belowLimit = true;
  bool withinTimeout = true;
  int crashes = 0;

  for (;;) {
    std::optional<caught> crash;
    try {
      fn();
      return crashes;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation is not a crash
    } catch (const Crash& c) {
      crash = caught{c.message(), c.stack()};
    } catch (const std::exception& e) {
      // No stack was kept where it was thrown: the runner's own stack is the best there is.
      crash = caught{e.what(), CurrentStack()};
    } catch (...) {
      crash = caught{"unknown exception", CurrentStack()};
    }

    ++crashes;
    MonoTime now = clock.Mono();
    double dt = std::chrono::duration<double>(now - lastCrash).count();
    // Two crashes at the same clock reading give a dt of 0. They still count as crashes, but the
    // average and the above-limit state are left unchanged, which also avoids dividing by zero.
    if (dt > 0) {
      avg->Add(1 / dt);
      if (avg->Value() > rateLimit) {
        // Only the first crash of a stretch above the limit starts the window; later crashes in
        // that stretch are measured against it.
        if (belowLimit) {
          aboveSince = now;
          aboveSinceWall = clock.Now();
        }
        // With a window starting at 1.1 s and a 1 s time-out, a crash at 2.0 s is within it and
        // one at 2.1 s is not, so Run gives up at the 2.1 s crash.
        withinTimeout = now < *aboveSince + std::chrono::duration_cast<MonoTime::duration>(timeout);
        belowLimit = false;
      } else {
        // Falling back below the limit ends the window. withinTimeout keeps its old value, but it
        // is ignored until the next rise recomputes it.
        belowLimit = true;
      }
    }
    lastCrash = now;

    if (!belowLimit && !withinTimeout) {
      throw Crash(fmt::format("giving up after {} errors at {:.2f}/sec since {}", crashes,
                              avg->Value(), timeText(aboveSinceWall)));
    }
    if (options.PrintStack) {
      std::string report = fmt::format("[robustly] {}\n{}", crash->text, crash->stack);
      if (options.Logger) {
        options.Logger(report);
      } else {
        log::Writer().Output(report);
      }
    }
    if (options.RetryDelay > Duration::zero()) clock.Sleep(options.RetryDelay);
  }
}

}  // namespace qn::robustly
