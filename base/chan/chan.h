// Bounded queues and one-shot signals for tasks.
//
// qn::Chan<T> is the one queue type of the program. Its capacity is fixed when it is made;
// capacity 0 is a hand-over queue: TrySend succeeds only while a receiver is waiting (in Recv
// or in WaitAny), which is what "offer without blocking on an unbuffered queue" means.
// Send and receive on a closed queue return a status; nothing here crashes or throws.
// Close is idempotent; items already queued are still received after Close.
//
// qn::Signal is closed once and waited on by any number of tasks (stop requests, done
// notifications, timer expiry).
//
// WaitAny waits until one of several queues or signals is ready (an item or closed) and
// returns its index: the select of the design. With one receiver per queue, the ready queue
// can then be read with TryRecv.
//
// All operations may be called from any thread.
//
// Lifetime: a queue or signal may be destroyed by the thread that closed it while threads it
// woke are still on their way out of its waits (Wait, WaitUntil, WaitAny, Send, Recv, and the
// stop signal of a Send or Recv): the destructor waits until every thread inside one of its
// waits has left, and closes it first, so that each of them is only leaving. Threads that
// merely might call it later still need the owner's own ordering (a join).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qn {

enum class ChanStatus {
  kOk,       // the item was queued or received
  kFull,     // TrySend: no room (or no receiver waiting on a hand-over queue)
  kEmpty,    // TryRecv: nothing queued
  kClosed,   // the queue is closed
  kStopped,  // the stop signal given to a blocking call fired first
};

namespace chan_detail {
// Wakes the thread sleeping on the futex word at addr, if any. Only the address is used:
// the word may belong to a waiter that has returned already, in which case the wake-up is a
// spurious one for whatever sleeps there now, which every wait here tolerates.
inline void futexWake(std::atomic<uint32_t>* addr) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}
// Sleeps while the word at addr holds expected, at most until deadline (CLOCK_MONOTONIC,
// which is steady_clock's) when one is given; may return early for any reason.
inline void futexWait(std::atomic<uint32_t>* addr, uint32_t expected, const timespec* deadline) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAIT_BITSET_PRIVATE, expected,
            deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// How many threads are inside an object's waits, so that its destructor can wait for them to
// leave. A thread enters before (or while) registering under the object's lock, and leaves
// after its last touch of the object; the destructor's acquire load of zero then orders every
// one of those touches before the object goes.
class Occupancy {
 public:
  void Enter() { n_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() {
    // The wake-up goes by address only: the object may be gone already once the count is
    // down, which is harmless to a futex wake.
    if (n_.fetch_sub(1, std::memory_order_acq_rel) == (kDraining | 1)) futexWake(&n_);
  }
  bool Any() const { return (n_.load(std::memory_order_acquire) & ~kDraining) != 0; }
  // Waits until no thread is inside. Meant only for threads that are already woken and
  // leaving (the owner has closed the object), which takes them microseconds; each sleep is
  // bounded all the same, in case a wake-up went elsewhere.
  void Drain() {
    uint32_t v = n_.fetch_or(kDraining, std::memory_order_acq_rel);
    while ((v & ~kDraining) != 0) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      ts.tv_nsec += 1000000;  // 1 ms
      if (ts.tv_nsec >= 1000000000) ts.tv_sec += 1, ts.tv_nsec -= 1000000000;
      futexWait(&n_, v | kDraining, &ts);
      v = n_.load(std::memory_order_acquire);
    }
  }

 private:
  static constexpr uint32_t kDraining = 1u << 31;  // a destructor sleeps until the count is 0
  std::atomic<uint32_t> n_{0};
};

// One thread's stay inside an object's wait: entered at most once, left when it goes, which
// is after every lock and wake-up of the call when it is declared first.
class Stay {
 public:
  Stay() = default;
  Stay(const Stay&) = delete;
  Stay& operator=(const Stay&) = delete;
  ~Stay() {
    if (o_) o_->Leave();
  }
  void Enter(Occupancy& o) {
    if (o_) return;
    o.Enter();
    o_ = &o;
  }

 private:
  Occupancy* o_ = nullptr;
};
}  // namespace chan_detail

// What a blocked call sleeps on: one thread, registered with one or more sources, each of
// which fires it under its own lock. Firing costs a system call only when the thread is
// really asleep, and that wake-up is made after the source has let go of its lock, so the
// woken thread never runs straight into a lock still held by the one that woke it.
class Waiter {
 public:
  Waiter() = default;
  // A waiter whose firing calls hook(arg) instead (under the source's lock: it must be quick
  // and must not call back into the source), for a thread that sleeps in something else,
  // such as poll(2) on a wake-up descriptor. Wait and WaitUntil do not apply to it.
  Waiter(void (*hook)(void*), void* arg) : hook_(hook), arg_(arg) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Fires the waiter. True when its thread sleeps and must be woken with Wake(Word()) (after
  // the caller's lock is released).
  bool Fire() {
    const uint32_t was = state_.exchange(kFired, std::memory_order_acq_rel);
    if (hook_) {
      if (was != kFired) hook_(arg_);
      return false;
    }
    return was == kAsleep;
  }
  std::atomic<uint32_t>* Word() { return &state_; }
  static void Wake(std::atomic<uint32_t>* word) { chan_detail::futexWake(word); }
  // Fires and wakes at once.
  void Notify() {
    if (Fire()) Wake(Word());
  }
  bool Fired() const { return state_.load(std::memory_order_acquire) == kFired; }
  // Waits until fired since the last Reset.
  void Wait() {
    uint32_t s = kIdle;
    if (!state_.compare_exchange_strong(s, kAsleep, std::memory_order_acq_rel)) return;
    while (state_.load(std::memory_order_acquire) == kAsleep)
      chan_detail::futexWait(&state_, kAsleep, nullptr);
  }
  // Waits until fired or until the deadline (monotonic clock) passes; true when fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    uint32_t s = kIdle;
    if (!state_.compare_exchange_strong(s, kAsleep, std::memory_order_acq_rel)) return true;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    timespec ts{};
    if (ns.count() > 0) {
      ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    }
    while (state_.load(std::memory_order_acquire) == kAsleep) {
      if (std::chrono::steady_clock::now() >= deadline) {
        s = kAsleep;
        // Not fired by now: back to idle (a source firing at this very moment wins).
        if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return false;
        return true;
      }
      chan_detail::futexWait(&state_, kAsleep, &ts);
    }
    return true;
  }
  void Reset() { state_.store(kIdle, std::memory_order_release); }

 private:
  static constexpr uint32_t kIdle = 0, kAsleep = 1, kFired = 2;
  std::atomic<uint32_t> state_{kIdle};
  void (*const hook_)(void*) = nullptr;
  void* const arg_ = nullptr;
};

// Anything WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a receive would not block (an item is there, or it is closed).
  virtual bool Ready() const = 0;
  // Registers w until RemoveWaiter; while it is registered the calling thread counts as
  // inside a wait, and the object's destructor waits for the RemoveWaiter.
  virtual void AddWaiter(Waiter* w) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;
};

namespace chan_detail {
// The wake-ups owed by a section under a source's lock, made when it ends. Declared before
// the lock guard, so that they run after the lock is released.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    for (std::size_t i = 0; i < n_; ++i) Waiter::Wake(words_[i]);
  }
  void Fire(Waiter* w) {
    if (!w->Fire()) return;
    if (n_ < kMax) {
      words_[n_++] = w->Word();
    } else {
      Waiter::Wake(w->Word());  // a crowd of waiters: woken at once
    }
  }

 private:
  static constexpr std::size_t kMax = 8;
  std::atomic<uint32_t>* words_[kMax];
  std::size_t n_ = 0;
};

// Waiter list kept by every Waitable; guarded by the owner's mutex.
struct Waiters {
  std::vector<Waiter*> list;
  void Add(Waiter* w) { list.push_back(w); }
  // True when w was registered.
  bool Remove(Waiter* w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  }
  void FireAll(Wakes& wakes) {
    for (Waiter* w : list) wakes.Fire(w);
  }
  // True when a registered waiter has not been fired yet: its thread still waits.
  bool AnyWaiting() const {
    for (const Waiter* w : list)
      if (!w->Fired()) return true;
    return false;
  }
};
}  // namespace chan_detail

template <typename T>
class Chan;

class Signal final : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() override {
    if (!occupancy_.Any()) return;
    Close();
    occupancy_.Drain();
  }

  // Closes the signal; true for the call that closed it.
  bool Close() {
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    waiters_.FireAll(wakes);
    return true;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Waits until closed.
  void Wait() const {
    Waiter w;
    if (!add(&w)) return;
    w.Wait();
    RemoveWaiter(&w);
  }
  // Waits until closed or until the deadline (monotonic clock) passes; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    Waiter w;
    if (!add(&w)) return true;
    (void)w.WaitUntil(deadline);
    bool closed;
    {
      std::lock_guard<std::mutex> l(mu_);
      waiters_.Remove(&w);
      closed = closed_;  // a close that came with the deadline counts
    }
    occupancy_.Leave();
    return closed;
  }
  // True while a thread is inside one of its waits (Wait, WaitUntil, WaitAny, or a queue's
  // Send or Recv that blocks with it as the stop signal).
  bool Waiting() const { return occupancy_.Any(); }

  bool Ready() const override { return Closed(); }
  void AddWaiter(Waiter* w) const override {
    occupancy_.Enter();
    attach(w);
  }
  void RemoveWaiter(Waiter* w) const override {
    if (detach(w)) occupancy_.Leave();
  }

 private:
  template <typename T>
  friend class Chan;

  // Registers w unless the signal is closed already; false when it is.
  bool add(Waiter* w) const {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    waiters_.Add(w);
    occupancy_.Enter();
    return true;
  }
  // Registration without the count, for a caller that holds a stay of its own.
  void attach(Waiter* w) const {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(w);
    if (closed_) w->Fire();  // its thread is here, not asleep
  }
  bool detach(Waiter* w) const {
    std::lock_guard<std::mutex> l(mu_);
    return waiters_.Remove(w);
  }

  mutable std::mutex mu_;
  mutable chan_detail::Waiters waiters_;
  mutable chan_detail::Occupancy occupancy_;
  bool closed_ = false;
};

// Waits until one of the sources is ready and returns the index of the first ready one
// (in the order given).
namespace chan_detail {
// The index of the first ready source (null entries skipped), or sources.size() when none is.
inline std::size_t FirstReady(std::initializer_list<const Waitable*> sources) {
  std::size_t i = 0;
  for (const Waitable* s : sources) {
    if (s && s->Ready()) return i;
    ++i;
  }
  return i;
}

// The wait behind WaitAny and the clocks' WaitAnyUntil. w stays registered with every source
// until the answer is known: whoever made a source ready may destroy it at once, and its
// destructor then waits for the RemoveWaiter below. A source that is ready when w is added
// fires it at once. sleep(w) returns once w has fired (or its own bound has passed);
// expired() is true once that bound has passed, which gives sources.size().
template <typename Sleep, typename Expired>
std::size_t WaitReady(std::initializer_list<const Waitable*> sources, Waiter& w, Sleep sleep,
                      Expired expired) {
  for (const Waitable* s : sources)
    if (s) s->AddWaiter(&w);
  std::size_t i;
  for (;;) {
    sleep(w);
    // Reset before looking: a firing that came before it shows in the look (w may also have
    // been fired by an item another receiver took first); one after it ends the next sleep.
    w.Reset();
    i = FirstReady(sources);
    if (i < sources.size() || expired()) break;
  }
  for (const Waitable* s : sources)
    if (s) s->RemoveWaiter(&w);
  return i;
}
}  // namespace chan_detail

inline std::size_t WaitAny(std::initializer_list<const Waitable*> sources) {
  std::size_t i = chan_detail::FirstReady(sources);
  if (i < sources.size()) return i;
  Waiter w;
  return chan_detail::WaitReady(
      sources, w, [](Waiter& x) { x.Wait(); }, [] { return false; });
}

namespace chan_detail {
// The items of a queue, oldest first: a ring over storage that grows (doubling, never past
// the limit when there is one) only when more items are queued at once than ever before, and
// is reused from then on, so a queue in steady use allocates nothing.
template <typename T>
class Ring {
 public:
  // limit: the most items ever held at once; 0 for no fixed limit.
  explicit Ring(std::size_t limit) : limit_(limit) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (size_ > 0) pop();
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(T v) {
    if (size_ == cap_) grow();
    std::construct_at(slots_ + wrap(head_ + size_), std::move(v));
    ++size_;
  }
  T pop() {
    T* p = slots_ + head_;
    T v = std::move(*p);
    std::destroy_at(p);
    head_ = wrap(head_ + 1);
    --size_;
    return v;
  }

 private:
  std::size_t wrap(std::size_t i) const { return i < cap_ ? i : i - cap_; }
  void grow() {
    std::size_t n = cap_ ? cap_ * 2 : 4;
    if (limit_ && n > limit_) n = limit_;
    if (n <= cap_) n = cap_ + 1;  // only when pushed past the limit, which callers never do
    std::allocator<T> a;
    T* fresh = a.allocate(n);
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved)
        std::construct_at(fresh + moved, std::move(slots_[wrap(head_ + moved)]));
    } catch (...) {
      std::destroy(fresh, fresh + moved);
      a.deallocate(fresh, n);
      throw;
    }
    for (std::size_t k = 0; k < size_; ++k) std::destroy_at(slots_ + wrap(head_ + k));
    if (slots_) a.deallocate(slots_, cap_);
    slots_ = fresh;
    cap_ = n;
    head_ = 0;
  }

  const std::size_t limit_;
  T* slots_ = nullptr;
  std::size_t cap_ = 0;   // slots allocated
  std::size_t head_ = 0;  // the oldest item's slot
  std::size_t size_ = 0;
};
}  // namespace chan_detail

template <typename T>
class Chan final : public Waitable {
 public:
  // A hand-over queue (capacity 0) holds at most as many items as receivers wait on it, so
  // its storage has no fixed limit.
  explicit Chan(std::size_t capacity) : capacity_(capacity), items_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() override {
    if (!occupancy_.Any()) return;
    Close();
    occupancy_.Drain();
  }

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }

  // Closes the queue; true for the call that closed it. Queued items stay receivable.
  bool Close() {
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    waiters_.FireAll(wakes);
    send_waiters_.FireAll(wakes);  // blocked senders return kClosed
    return true;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Offers without blocking.
  ChanStatus TrySend(T v) {
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (!roomLocked()) return ChanStatus::kFull;
    pushLocked(std::move(v), wakes);
    return ChanStatus::kOk;
  }

  // Waits for room; gives up with kStopped when stop fires first.
  ChanStatus Send(T v, const Signal* stop = nullptr) {
    // Once it blocks, the call stays inside this queue and stop until it returns.
    chan_detail::Stay here, in_stop;
    for (;;) {
      Waiter w;
      {
        chan_detail::Wakes wakes;
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return ChanStatus::kClosed;
        if (roomLocked()) {
          pushLocked(std::move(v), wakes);
          return ChanStatus::kOk;
        }
        if (stop && stop->Closed()) return ChanStatus::kStopped;
        here.Enter(occupancy_);
        send_waiters_.Add(&w);
      }
      // Room, a close or the stop signal fires w (the stop signal at once if it is closed).
      if (stop) {
        in_stop.Enter(stop->occupancy_);
        stop->attach(&w);
      }
      w.Wait();
      if (stop) stop->detach(&w);
      std::lock_guard<std::mutex> l(mu_);
      send_waiters_.Remove(&w);
    }
  }

  std::optional<T> TryRecv() {
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> l(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked(wakes);
  }
  // TryRecv with the reason when nothing is returned.
  ChanStatus TryRecv(T& out) {
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> l(mu_);
    if (items_.empty()) return closed_ ? ChanStatus::kClosed : ChanStatus::kEmpty;
    out = popLocked(wakes);
    return ChanStatus::kOk;
  }

  // Waits for an item. Empty result when the queue is closed and drained, or stop fired.
  std::optional<T> Recv(const Signal* stop = nullptr) {
    chan_detail::Stay here, in_stop;  // as in Send
    for (;;) {
      Waiter w;
      {
        chan_detail::Wakes wakes;
        std::lock_guard<std::mutex> l(mu_);
        if (!items_.empty()) return popLocked(wakes);
        if (closed_) return std::nullopt;
        if (stop && stop->Closed()) return std::nullopt;
        here.Enter(occupancy_);
        addReceiverLocked(&w, wakes);
      }
      if (stop) {
        in_stop.Enter(stop->occupancy_);
        stop->attach(&w);
      }
      w.Wait();
      if (stop) stop->detach(&w);
      chan_detail::Wakes wakes;
      std::lock_guard<std::mutex> l(mu_);
      waiters_.Remove(&w);
      if (!items_.empty()) return popLocked(wakes);
      if (closed_) return std::nullopt;
      // Woken by the stop signal (the loop's check returns), or the item went to another
      // receiver first.
    }
  }

  bool Ready() const override {
    std::lock_guard<std::mutex> l(mu_);
    return !items_.empty() || closed_;
  }
  // A registered waiter counts as a waiting receiver for hand-over queues.
  void AddWaiter(Waiter* w) const override {
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> l(mu_);
    occupancy_.Enter();
    addReceiverLocked(w, wakes);
    if (!items_.empty() || closed_) w->Fire();  // its thread is here, not asleep
  }
  void RemoveWaiter(Waiter* w) const override {
    bool was;
    {
      std::lock_guard<std::mutex> l(mu_);
      was = waiters_.Remove(w);
    }
    if (was) occupancy_.Leave();
  }
  // True while a receiver waits on the queue (in Recv or WaitAny) and nothing has woken it
  // yet: an item sent now would be taken at once.
  bool ReceiverWaiting() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.empty() && waiters_.AnyWaiting();
  }

 private:
  bool roomLocked() const {
    if (capacity_ == 0) return items_.size() < waiters_.list.size();
    return items_.size() < capacity_;
  }
  void addReceiverLocked(Waiter* w, chan_detail::Wakes& wakes) const {
    waiters_.Add(w);
    // A hand-over queue has room now: a blocked sender may go ahead. (A buffered queue that
    // a receiver waits on is empty, so no sender can be blocked on it.)
    if (capacity_ == 0) send_waiters_.FireAll(wakes);
  }
  void pushLocked(T v, chan_detail::Wakes& wakes) {
    items_.push(std::move(v));
    waiters_.FireAll(wakes);
  }
  T popLocked(chan_detail::Wakes& wakes) {
    T v = items_.pop();
    send_waiters_.FireAll(wakes);
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  mutable chan_detail::Waiters waiters_;       // receivers waiting right now (WaitAny, Recv)
  mutable chan_detail::Waiters send_waiters_;  // senders in Send
  mutable chan_detail::Occupancy occupancy_;
  chan_detail::Ring<T> items_;
  bool closed_ = false;
};

}  // namespace qn
