// The process-wide tick scheduler.
//
// A Ticker ticks on whole-period boundaries of the wall clock (period 1 s and offset 1 s:
// once per second at whole seconds) and hands each tick to named subscriptions. Every
// periodic task reads its subscription's tick queue until the queue is closed, then lets go:
//
//   auto sub = ticker.Subscribe("getStatus");
//   while (auto tick = sub->C().Recv()) pollOnce(*tick);
//   sub->Unsubscribe();
//
// Each subscription has a one-slot queue: a tick not taken by the time the next one is due
// to it is replaced and counted as dropped, per name and in total. A subscription receives
// nothing until its first C(). SetPeriod(n, phase) delivers only every n-th tick; SkipBefore(t)
// spares a waiting subscriber the ticks before t that it has no use for.
// Stop closes every tick queue; FinishCh closes once the ticker is stopped and every
// subscription has been let go (Unsubscribe), which the shutdown sequence waits for.
//
// Thread contract: one mutex guards the ticker and all its subscriptions. The clock task
// holds it for each delivery pass and never waits on a subscriber (every queue operation
// under it is non-blocking). Every operation may be called from any task; Name needs no
// lock. The tick queue is read by its subscriber outside the mutex. The ticker must outlive
// its subscriptions (the program makes one at start-up and keeps it for the whole run).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "base/clock/clock.h"

namespace qn::core::polytick {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The tick queue (capacity 1, carrying the time of the tick); marks the subscription
  // started. A closed queue means: stop waiting and Unsubscribe.
  virtual Chan<Time>& C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the tick queue; the name stays registered until Unsubscribe.
  virtual void Nuke() = 0;
  // Closes the queue when the delivery rate falls too low: pct in 1..99 is the allowed
  // percentage of dropped ticks; any other value turns the rule off.
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every n-th tick from now on, the first one on the (n - phase)-th tick after
  // the call (phase outside 0..n-1: the next tick); n below 1 turns delivery off.
  virtual void SetPeriod(int n, int phase) = 0;
  // Ticks stamped earlier than t are not handed to the subscriber while it waits for one
  // (blocked on the tick queue, nothing else having woken it): it would take such a tick and
  // do nothing with it, so it is spared the wake-up. A tick that comes while the subscriber
  // is busy is queued as always, so dropped ticks and the drop-rate rule count exactly what
  // they would without this; the subscriber still checks the ticks it gets. Time{} (the
  // start) hands every tick over again; Time::max() none while it waits. Callable from any
  // task, without taking the ticker's lock. A subscription that does not implement it (a
  // test's stand-in) hands every tick over.
  virtual void SkipBefore(Time /*t*/) {}
  // Lets go of the name and closes the queue.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Ticks dropped over all subscriptions since creation.
  virtual int64_t Dropped() = 0;
  // Dropped ticks per registered name, plus "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // A registration that holds the name and its dropped count but never receives a tick.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual const Signal& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  virtual void Stop() = 0;
  virtual const Signal& StopCh() = 0;
  virtual bool Stopped() = 0;
  // A new subscription under name; one registered earlier under it is closed and replaced,
  // and its dropped count carries over.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // A queue (capacity 1) that gets the time of every tick the ticker delivers, for a task
  // that keeps a schedule of its own and acts on the ticks while they come: it holds no
  // name and counts nothing (a tick not yet taken is replaced by the next one), and the
  // ticker closes it when it stops. The ticker forgets it once the caller lets go of it.
  // A ticker that has no ticks to show (a test's stand-in) gives none.
  virtual std::shared_ptr<Chan<Time>> Watch() { return nullptr; }
};

// Makes a ticker and starts its clock task. With offset >= 0 the first tick comes one
// period after the first moment whose Unix time modulo period equals offset; a negative
// offset starts the period at once. Destroying the ticker stops it and joins the clock task.
std::unique_ptr<Ticker> New(Duration period, Duration offset, Clock& clock);

namespace detail {
// One delivery pass of a tick at time t, as the clock task makes it (for benchmarks).
void DeliverOnce(Ticker& t, Time tick);
}  // namespace detail

}  // namespace qn::core::polytick
