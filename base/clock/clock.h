// The injected clock.
//
// Every component that reads the time or waits for a duration takes a qn::Clock&. A clock
// has two faces: Now() is the wall clock, for stamps (tick seconds, sample times, log
// lines), and Mono() is the monotonic clock, for schedules and time-outs. The wall clock
// may be stepped (NTP, an operator); the monotonic clock never goes back. Timers (After)
// run on the monotonic clock. FakeClock lets tests move time by hand, so no test sleeps to
// wait for a period to pass; StepWall moves only its wall time.
//
// After(d) gives a Signal that closes once d has passed; it can be waited on with WaitAny
// beside queues, which is how a task waits for "a tick, a stop request or a time-out".
// All operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/chan/chan.h"

namespace qn {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: for stamps only, never for measuring a wait.
  virtual Time Now() = 0;
  // Monotonic time: for schedules, intervals and deadlines.
  virtual MonoTime Mono() = 0;
  // A signal that closes when d of monotonic time has passed (at once for d <= 0).
  virtual std::shared_ptr<Signal> After(Duration d) = 0;

  // Sleeps for d; false when stop fired first.
  virtual bool Sleep(Duration d, const Signal* stop = nullptr) {
    auto t = After(d);
    return WaitAny({t.get(), stop}) == 0;
  }
  // Waits until one of the sources is ready (an item or closed; null entries are skipped)
  // or the monotonic deadline has passed: the index of the first ready source, or
  // sources.size() at the deadline. The real clock waits on the calling thread itself, so a
  // source that comes first leaves no timer behind to wake anybody later.
  virtual std::size_t WaitAnyUntil(std::initializer_list<const Waitable*> sources,
                                   MonoTime deadline);
  // Waits for an item for at most d. Empty on time-out, close or stop.
  template <typename T>
  std::optional<T> RecvFor(Chan<T>& ch, Duration d, const Signal* stop = nullptr) {
    auto t = After(d);
    for (;;) {
      std::size_t i = WaitAny({&ch, t.get(), stop});
      if (i != 0) return std::nullopt;
      T v;
      ChanStatus s = ch.TryRecv(v);
      if (s == ChanStatus::kOk) return v;
      if (s == ChanStatus::kClosed) return std::nullopt;
    }
  }
  int64_t UnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }
  int64_t MonoNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Mono().time_since_epoch()).count();
  }
  int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The process's real clock (system and steady clocks; timers run on one lazily started
// thread, while Sleep waits on the calling thread itself, on the monotonic clock).
Clock& RealClock();

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000)));
  ~FakeClock() override;

  Time Now() override;
  MonoTime Mono() override;
  std::shared_ptr<Signal> After(Duration d) override;

  // Moves time (wall and monotonic alike) forward and fires every timer that became due,
  // in deadline order.
  void Advance(Duration d);
  // Steps the wall clock by d (either way) without moving monotonic time: what an NTP step
  // or an operator's date change does. Fires no timer.
  void StepWall(Duration d);
  // Moves forward to the next pending timer's deadline (if any) and fires it.
  bool AdvanceToNextTimer();
  // Number of timers not yet fired whose signal someone still holds.
  std::size_t PendingTimers();
  // Blocks until at least n timers are pending: a test's way of knowing that a task has
  // reached its wait before moving time. False after `limit` of real time.
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Timer {
    MonoTime deadline;
    uint64_t seq;
    std::weak_ptr<Signal> sig;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  MonoTime mono_;
  Duration wall_offset_;  // wall time = mono_ + wall_offset_
  uint64_t seq_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace qn
