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
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

// What WaitAny sleeps on: one waiter may be registered with several sources.
class Waiter {
 public:
  void Notify() {
    std::lock_guard<std::mutex> l(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // Waits until notified since the last Reset.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return fired_; });
  }
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    fired_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Anything WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a receive would not block (an item is there, or it is closed).
  virtual bool Ready() const = 0;
  virtual void AddWaiter(Waiter* w) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;
};

namespace chan_detail {
// Waiter list kept by every Waitable; guarded by the owner's mutex.
struct Waiters {
  std::vector<Waiter*> list;
  void Add(Waiter* w) { list.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
  }
  void NotifyAll() {
    for (Waiter* w : list) w->Notify();
  }
};
}  // namespace chan_detail

class Signal final : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; true for the call that closed it.
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    waiters_.NotifyAll();
    return true;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Waits until closed.
  void Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_; });
  }
  // Waits until closed or until the deadline (monotonic clock) passes; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [&] { return closed_; });
  }

  bool Ready() const override { return Closed(); }
  void AddWaiter(Waiter* w) const override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(w);
    if (closed_) w->Notify();
  }
  void RemoveWaiter(Waiter* w) const override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(w);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable chan_detail::Waiters waiters_;
  bool closed_ = false;
};

// Waits until one of the sources is ready and returns the index of the first ready one
// (in the order given).
inline std::size_t WaitAny(std::initializer_list<const Waitable*> sources) {
  for (;;) {
    std::size_t i = 0;
    for (const Waitable* s : sources) {
      if (s && s->Ready()) return i;
      ++i;
    }
    Waiter w;
    for (const Waitable* s : sources)
      if (s) s->AddWaiter(&w);
    bool any = false;
    for (const Waitable* s : sources) any = any || (s && s->Ready());
    if (!any) w.Wait();
    for (const Waitable* s : sources)
      if (s) s->RemoveWaiter(&w);
  }
}

template <typename T>
class Chan final : public Waitable {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }

  // Closes the queue; true for the call that closed it. Queued items stay receivable.
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
    waiters_.NotifyAll();
    send_waiters_.NotifyAll();  // senders in Send(v, stop) return kClosed
    return true;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Offers without blocking.
  ChanStatus TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (!roomLocked()) return ChanStatus::kFull;
    pushLocked(std::move(v));
    return ChanStatus::kOk;
  }

  // Waits for room; gives up with kStopped when stop fires first.
  ChanStatus Send(T v, const Signal* stop = nullptr) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (closed_) return ChanStatus::kClosed;
      if (roomLocked()) {
        pushLocked(std::move(v));
        return ChanStatus::kOk;
      }
      if (stop && stop->Closed()) return ChanStatus::kStopped;
      if (stop) {
        l.unlock();
        // Wake on either room or the stop signal.
        Waiter w;
        stop->AddWaiter(&w);
        {
          std::lock_guard<std::mutex> g(mu_);
          send_waiters_.Add(&w);
        }
        bool again;
        {
          std::lock_guard<std::mutex> g(mu_);
          again = closed_ || roomLocked();
        }
        if (!again && !stop->Closed()) w.Wait();
        stop->RemoveWaiter(&w);
        l.lock();
        send_waiters_.Remove(&w);
      } else {
        send_cv_.wait(l);
      }
    }
  }

  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }
  // TryRecv with the reason when nothing is returned.
  ChanStatus TryRecv(T& out) {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.empty()) return closed_ ? ChanStatus::kClosed : ChanStatus::kEmpty;
    out = popLocked();
    return ChanStatus::kOk;
  }

  // Waits for an item. Empty result when the queue is closed and drained, or stop fired.
  std::optional<T> Recv(const Signal* stop = nullptr) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!items_.empty()) return popLocked();
      if (closed_) return std::nullopt;
      if (stop && stop->Closed()) return std::nullopt;
      ++receivers_;
      send_cv_.notify_all();
      send_waiters_.NotifyAll();
      if (stop) {
        Waiter w;
        waiters_.Add(&w);
        l.unlock();
        stop->AddWaiter(&w);
        bool ready = Ready();
        if (!ready && !stop->Closed()) w.Wait();
        stop->RemoveWaiter(&w);
        l.lock();
        waiters_.Remove(&w);
      } else {
        recv_cv_.wait(l, [&] { return !items_.empty() || closed_; });
      }
      --receivers_;
    }
  }

  bool Ready() const override {
    std::lock_guard<std::mutex> l(mu_);
    return !items_.empty() || closed_;
  }
  // A registered waiter counts as a waiting receiver for hand-over queues.
  void AddWaiter(Waiter* w) const override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(w);
    ++receivers_;
    send_cv_.notify_all();
    send_waiters_.NotifyAll();
    if (!items_.empty() || closed_) w->Notify();
  }
  void RemoveWaiter(Waiter* w) const override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(w);
    --receivers_;
  }

 private:
  bool roomLocked() const {
    if (capacity_ == 0) return items_.size() < receivers_;
    return items_.size() < capacity_;
  }
  void pushLocked(T v) {
    items_.push_back(std::move(v));
    recv_cv_.notify_one();
    waiters_.NotifyAll();
  }
  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    send_cv_.notify_one();
    send_waiters_.NotifyAll();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable recv_cv_;
  mutable std::condition_variable send_cv_;
  mutable chan_detail::Waiters waiters_;       // receivers in WaitAny or Recv(stop)
  mutable chan_detail::Waiters send_waiters_;  // senders in Send(v, stop)
  mutable std::size_t receivers_ = 0;          // receivers waiting right now
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qn
