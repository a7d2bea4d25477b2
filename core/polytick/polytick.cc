#include "core/polytick/polytick.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <thread>

#include "base/task/task.h"

namespace qn::core::polytick {
namespace {

class tickerImpl;

// The outcome history of the drop-rate rule: bit 0 is the latest recorded outcome
// (1 delivered, 0 dropped), older ones in higher bits.
struct movingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;  // recorded outcomes, at most 31

  int successPct() const { return static_cast<int>(std::popcount(val) * 100 / 32); }
};

class subscriberImpl final : public Subscriber {
 public:
  subscriberImpl(tickerImpl* owner, std::string name, int64_t dropped)
      : ch_(1), owner_(owner), name_(std::move(name)), dropped_(dropped) {}

  Chan<Time>& C() override;
  const std::string& Name() const override { return name_; }
  void Nuke() override;
  void NukeOnDroppedRate(int pct) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int n, int phase) override;
  void SkipBefore(Time t) override {
    skipBefore_.store(t.time_since_epoch().count(), std::memory_order_release);
  }
  void Unsubscribe() override;

  // True when the tick at t is one the subscriber has said it has no use for and it is
  // waiting for the next one (so it would take this one at once and ignore it).
  bool sparedLocked(Time t) const {
    // The waiting check first: the subscriber sets its limit before it waits, so a waiting
    // subscriber's latest limit is seen here.
    return ch_.ReceiverWaiting() &&
           t.time_since_epoch().count() < skipBefore_.load(std::memory_order_acquire);
  }

  // Everything below is guarded by the owner's mutex.
  void closeLocked() {
    if (chClosed_) return;
    chClosed_ = true;
    ch_.Close();
  }
  // Records a delivery in the history.
  void recordDeliveryLocked() {
    lastTickLost_ = false;
    history_.val = (history_.val << 1) | 1u;
    if (history_.samples < 31) ++history_.samples;
  }
  // Records a loss; true when the rule closed the queue.
  bool recordLossLocked() {
    lastTickLost_ = true;
    history_.val <<= 1;
    if (history_.samples < 31) {
      ++history_.samples;
      return false;
    }
    if (history_.successPct() < minSuccessPct_) {
      nukedByLostTicks_ = true;
      closeLocked();
      return true;
    }
    return false;
  }

  Chan<Time> ch_;
  tickerImpl* const owner_;
  const std::string name_;
  bool started_ = false;
  bool chClosed_ = false;
  bool unsubscribed_ = false;
  bool nukedByLostTicks_ = false;
  bool lastTickLost_ = false;
  int64_t dropped_ = 0;
  int period_ = 1;
  int64_t ticksToSkip_ = 0;  // below 0: delivery is off
  std::atomic<Time::rep> skipBefore_{Time{}.time_since_epoch().count()};
  int minSuccessPct_ = 0;  // 0: the drop-rate rule is off
  bool ruleOn_ = false;
  movingAverage history_;
};

class tickerImpl final : public Ticker {
 public:
  tickerImpl(Duration period, Duration offset, Clock& clock)
      : period_(period), offset_(offset), clock_(clock) {}
  ~tickerImpl() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = GoJoinable("polytick", [this] { run(); });
  }

  int64_t Dropped() override {
    std::lock_guard<std::mutex> l(mu_);
    return dropped_;
  }

  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> l(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, s] : subscribers_) out[name] = s->dropped_;
    out["ticker"] = dropped_;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return subscribe(name, true);
  }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return subscribe(name, false);
  }

  const Signal& FinishCh() override { return finishCh_; }
  const Signal& StopCh() override { return stopCh_; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    return subscribers_.contains(name);
  }

  void Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Closing the stop signal also ends the clock task's wait for the next tick; the task
    // then closes every open queue.
    stopCh_.Close();
    maybeFinishLocked();
  }

  bool Stopped() override {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }

  std::shared_ptr<Chan<Time>> Watch() override {
    auto w = std::make_shared<Chan<Time>>(1);
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) {
      w->Close();
      return w;
    }
    watches_.push_back(w);
    return w;
  }

  // Delivers the tick to the subscriptions, and gives the watches to feed afterwards (with
  // notifyWatches, once the mutex is let go) in notify.
  void deliverLocked(Time tick, std::vector<std::shared_ptr<Chan<Time>>>& notify) {
    for (auto& [name, s] : subscribers_) {
      if (!s->started_ || s->chClosed_) continue;
      if (s->ticksToSkip_ != 0) {
        if (s->ticksToSkip_ > 0) --s->ticksToSkip_;
        continue;
      }
      s->ticksToSkip_ = s->period_ - 1;
      if (s->sparedLocked(tick)) {
        // Taken at once by a waiting subscriber, as far as the counts go.
        if (s->ruleOn_) s->recordDeliveryLocked();
        continue;
      }
      Time pending;
      if (s->ch_.TryRecv(pending) == ChanStatus::kOk) {
        ++s->dropped_;
        ++dropped_;
        if (s->ruleOn_ && !s->lastTickLost_ && s->recordLossLocked()) continue;
      } else if (s->ruleOn_) {
        s->recordDeliveryLocked();
      }
      (void)s->ch_.TrySend(tick);  // the slot is free: it was just emptied, under the mutex
    }
    // The watches are fed by notifyWatches once the mutex is let go: a watcher woken then
    // reads counts that this pass has updated without running into the mutex still held.
    for (std::size_t i = 0; i < watches_.size();) {
      std::shared_ptr<Chan<Time>> w = watches_[i].lock();
      if (!w) {
        watches_[i] = std::move(watches_.back());
        watches_.pop_back();
        continue;
      }
      notify.push_back(std::move(w));
      ++i;
    }
  }

  // Hands a pass's tick to its watches, outside the mutex; empties the list.
  static void notifyWatches(Time tick, std::vector<std::shared_ptr<Chan<Time>>>& notify) {
    for (auto& w : notify) {
      if (w->TrySend(tick) == ChanStatus::kFull) {
        (void)w->TryRecv();
        (void)w->TrySend(tick);
      }
    }
    notify.clear();
  }

  void maybeFinishLocked() {
    if (stopped_ && !finishChClosed_ && subscribers_.empty()) {
      finishChClosed_ = true;
      finishCh_.Close();
    }
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<subscriberImpl>> subscribers_;
  std::vector<std::weak_ptr<Chan<Time>>> watches_;
  bool stopped_ = false;
  bool finishChClosed_ = false;
  int64_t dropped_ = 0;

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> l(mu_);
    int64_t carried = 0;
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      carried = it->second->dropped_;
      it->second->closeLocked();
      // The replaced subscriber no longer owns the name, whatever state its queue was in.
      it->second->unsubscribed_ = true;
    }
    auto s = std::make_shared<subscriberImpl>(this, name, carried);
    if (stopped_ || dry) s->closeLocked();
    subscribers_[name] = s;
    return s;
  }

  void closeAllLocked() {
    for (auto& [name, s] : subscribers_) s->closeLocked();
    for (auto& w : watches_)
      if (auto c = w.lock()) c->Close();
    watches_.clear();
  }

  // Time left until the wall clock next reads offset modulo the period, in [0, period).
  Duration untilBoundary(Time wall) const {
    const int64_t p = period_.count();
    const int64_t w = std::chrono::duration_cast<Duration>(wall.time_since_epoch()).count();
    const int64_t c = ((w % p) + p) % p;
    return Duration(((offset_.count() - c) % p + p) % p);
  }

  // The schedule runs on the monotonic clock: every wait is at most one period, so a step of
  // the wall clock (NTP, an operator) can neither stall the ticks nor bunch them up. In the
  // aligned mode each wait ends on the next whole-period boundary of the wall clock as it
  // reads then; a step forward therefore skips to the current second and a step back keeps
  // the ticks coming on time. Each tick carries the wall time at which it is delivered, never
  // the time it was due, so its second is never ahead of the wall clock's.
  void run() {
    const bool aligned = offset_ >= Duration::zero();
    // A wake-up this close before a boundary (the monotonic and wall clocks run at slightly
    // different rates) waits out the rest instead of delivering a tick of the second before.
    const Duration early = std::min<Duration>(period_ / 4, std::chrono::milliseconds(50));
    if (aligned) {
      const int64_t p = period_.count();
      int64_t c = ((clock_.UnixNanos() % p) + p) % p;
      int64_t off = offset_.count();
      if (c != off) clock_.Sleep(Duration(c < off ? off - c : off + p - c), &stopCh_);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) {
        closeAllLocked();
        return;
      }
    }
    std::vector<std::shared_ptr<Chan<Time>>> notify;  // reused from pass to pass
    MonoTime next = clock_.Mono() + period_;          // the unaligned schedule
    Duration wait = period_;                          // the first tick comes one period later
    for (;;) {
      // The ticker's own timed wait (the real clock sleeps on this thread; no timer thread
      // in between).
      if (!clock_.Sleep(wait, &stopCh_)) break;
      if (aligned) {
        Duration left = untilBoundary(clock_.Now());
        if (left > Duration::zero() && left <= early) {
          wait = left;
          continue;
        }
      }
      Time tick;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stopped_) break;
        tick = clock_.Now();
        deliverLocked(tick, notify);
      }
      notifyWatches(tick, notify);
      if (aligned) {
        Duration left = untilBoundary(clock_.Now());
        wait = left > Duration::zero() ? left : period_;
      } else {
        // A late wake-up (a suspended host, a slow pass) skips the ticks it missed rather
        // than delivering them in a burst.
        next += period_;
        MonoTime now = clock_.Mono();
        if (next <= now) next += period_ * ((now - next) / period_ + 1);
        wait = next - now;
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    closeAllLocked();
  }

  const Duration period_;
  const Duration offset_;
  Clock& clock_;
  Signal stopCh_;
  Signal finishCh_;
  std::thread thread_;
};

Chan<Time>& subscriberImpl::C() {
  std::lock_guard<std::mutex> l(owner_->mu_);
  started_ = true;
  return ch_;
}

void subscriberImpl::Nuke() {
  std::lock_guard<std::mutex> l(owner_->mu_);
  closeLocked();
}

void subscriberImpl::NukeOnDroppedRate(int pct) {
  std::lock_guard<std::mutex> l(owner_->mu_);
  if (pct >= 1 && pct <= 99) {
    minSuccessPct_ = 100 - pct;
    ruleOn_ = true;
    history_ = {};
  } else {
    minSuccessPct_ = 0;
    ruleOn_ = false;
    history_ = {};
  }
  lastTickLost_ = false;
}

bool subscriberImpl::NukedByDroppedRate() {
  std::lock_guard<std::mutex> l(owner_->mu_);
  return nukedByLostTicks_;
}

void subscriberImpl::SetPeriod(int n, int phase) {
  std::lock_guard<std::mutex> l(owner_->mu_);
  bool changed = true;
  if (n < 1) {
    period_ = 0;
    ticksToSkip_ = -1;
  } else {
    changed = n != period_;
    period_ = n;
    ticksToSkip_ = (phase >= 0 && phase < n) ? n - phase - 1 : 0;
  }
  if (changed && started_ && !chClosed_) {
    // A tick taken back on a change of period is not a dropped one.
    if (ch_.TryRecv().has_value() && ticksToSkip_ > 0) --ticksToSkip_;
  }
}

void subscriberImpl::Unsubscribe() {
  std::shared_ptr<subscriberImpl> keep;  // released after the mutex: it may be this one
  std::lock_guard<std::mutex> l(owner_->mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    auto it = owner_->subscribers_.find(name_);
    // Only this very subscriber's registration: a later Subscribe of the name owns it now.
    if (it != owner_->subscribers_.end() && it->second.get() == this) {
      keep = std::move(it->second);
      owner_->subscribers_.erase(it);
    }
  }
  closeLocked();
  owner_->maybeFinishLocked();
}

}  // namespace

std::unique_ptr<Ticker> New(Duration period, Duration offset, Clock& clock) {
  if (period <= Duration::zero()) throw Crash("polytick: non-positive period");
  auto t = std::make_unique<tickerImpl>(period, offset, clock);
  t->start();
  return t;
}

namespace detail {
void DeliverOnce(Ticker& t, Time tick) {
  auto& impl = dynamic_cast<tickerImpl&>(t);
  std::vector<std::shared_ptr<Chan<Time>>> notify;
  {
    std::lock_guard<std::mutex> l(impl.mu_);
    impl.deliverLocked(tick, notify);
  }
  tickerImpl::notifyWatches(tick, notify);
}
}  // namespace detail

}  // namespace qn::core::polytick
