#include "base/clock/clock.h"

#include <algorithm>
#include <thread>

namespace qn {
namespace {

// One thread serves every timer of the real clock. It is started by the first After, never
// during static initialisation, and lives for the rest of the process.
class RealClockImpl final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }

  // One timed wait of the sleeping thread: no hop through the timer thread, whose wake-up
  // would cost a second thread switch for every sleep.
  bool Sleep(Duration d, const Signal* stop) override {
    if (d <= Duration::zero()) return true;
    if (stop == nullptr) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !stop->WaitUntil(std::chrono::steady_clock::now() + d);
  }

  std::size_t WaitAnyUntil(std::initializer_list<const Waitable*> sources,
                           MonoTime deadline) override {
    std::size_t i = chan_detail::FirstReady(sources);
    if (i < sources.size() || std::chrono::steady_clock::now() >= deadline) return i;
    // Sleeps on the calling thread itself, bounded by the deadline.
    Waiter w;
    return chan_detail::WaitReady(
        sources, w, [&](Waiter& x) { (void)x.WaitUntil(deadline); },
        [&] { return std::chrono::steady_clock::now() >= deadline; });
  }

  std::shared_ptr<Signal> After(Duration d) override {
    auto sig = std::make_shared<Signal>();
    if (d <= Duration::zero()) {
      sig->Close();
      return sig;
    }
    auto deadline = std::chrono::steady_clock::now() + d;
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    timers_.push_back({deadline, sig});
    std::push_heap(timers_.begin(), timers_.end(), later);
    // The timer thread sleeps until the earliest deadline; only a new earliest one needs
    // to wake it (most timers are time-outs that end later than the next one due).
    if (timers_.front().deadline >= deadline) cv_.notify_one();
    return sig;
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point deadline;
    std::weak_ptr<Signal> sig;
  };
  static bool later(const Timer& a, const Timer& b) { return a.deadline > b.deadline; }

  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      // A timer whose signal nobody holds any more (a time-out that was not needed) is dropped
      // here rather than woken for at its deadline.
      if (timers_.front().sig.expired()) {
        std::pop_heap(timers_.begin(), timers_.end(), later);
        timers_.pop_back();
        continue;
      }
      auto next = timers_.front().deadline;
      if (std::chrono::steady_clock::now() < next) {
        cv_.wait_until(l, next);
        continue;
      }
      std::pop_heap(timers_.begin(), timers_.end(), later);
      auto sig = timers_.back().sig.lock();
      timers_.pop_back();
      if (sig) {
        l.unlock();
        sig->Close();
        l.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::vector<Timer> timers_;
};

}  // namespace

std::size_t Clock::WaitAnyUntil(std::initializer_list<const Waitable*> sources, MonoTime deadline) {
  std::size_t i = chan_detail::FirstReady(sources);
  if (i < sources.size()) return i;
  // A timer of this clock stands for the deadline (a fake clock fires it when moved).
  auto timer = After(deadline - Mono());
  if (timer->Closed()) return sources.size();
  Waiter w;
  timer->AddWaiter(&w);
  i = chan_detail::WaitReady(
      sources, w, [](Waiter& x) { x.Wait(); }, [&] { return timer->Closed(); });
  timer->RemoveWaiter(&w);
  return i;
}

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl();  // never destroyed: its thread outlives main
  return *clock;
}

// The fake monotonic clock starts far from the wall clock's epoch, as the real one does, so
// code that mixes the two up reads nonsense in tests.
FakeClock::FakeClock(Time start)
    : mono_(MonoTime(std::chrono::hours(1000))),
      wall_offset_(std::chrono::duration_cast<Duration>(start.time_since_epoch()) -
                   std::chrono::duration_cast<Duration>(mono_.time_since_epoch())) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return Time(std::chrono::duration_cast<Time::duration>(mono_.time_since_epoch() + wall_offset_));
}

MonoTime FakeClock::Mono() {
  std::lock_guard<std::mutex> l(mu_);
  return mono_;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  wall_offset_ += d;
}

std::shared_ptr<Signal> FakeClock::After(Duration d) {
  auto sig = std::make_shared<Signal>();
  if (d <= Duration::zero()) {
    sig->Close();
    return sig;
  }
  std::lock_guard<std::mutex> l(mu_);
  timers_.push_back({mono_ + std::chrono::duration_cast<MonoTime::duration>(d), seq_++, sig});
  cv_.notify_all();
  return sig;
}

void FakeClock::Advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard<std::mutex> l(mu_);
    target = mono_ + std::chrono::duration_cast<MonoTime::duration>(d);
  }
  for (;;) {
    std::shared_ptr<Signal> fire;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it =
          std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
            return a.deadline < b.deadline || (a.deadline == b.deadline && a.seq < b.seq);
          });
      if (it == timers_.end() || it->deadline > target) {
        mono_ = target;
        return;
      }
      if (it->deadline > mono_) mono_ = it->deadline;
      fire = it->sig.lock();
      timers_.erase(it);
    }
    if (fire) fire->Close();
  }
}

bool FakeClock::AdvanceToNextTimer() {
  Duration step;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (timers_.empty()) return false;
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.deadline < b.deadline;
    });
    step = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(it->deadline - mono_));
  }
  Advance(step);
  return true;
}

std::size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> l(mu_);
  std::size_t n = 0;
  for (auto& t : timers_)
    if (!t.sig.expired()) ++n;
  return n;
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (PendingTimers() >= n) return true;
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(2));
  }
  return PendingTimers() >= n;
}

}  // namespace qn
