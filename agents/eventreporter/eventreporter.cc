/*
 * Routes each event by its type. Common types are held one per type and released on ticks at most
 * once per resend period. Durable types go over a one-slot channel to a sender thread that keeps
 * retrying failures. Every other type is sent at once. The type sets are process-wide and
 * mutex-guarded. On the way out, the Exit guard closes the durable channel, joins the sender and
 * closes finished, in that order, even when a Crash unwinds the loop.
 */
#include "agents/eventreporter/eventreporter.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::eventreporter {
namespace {

struct typeSets {
  std::mutex mu;
  std::set<std::string> common;
  std::set<std::string> durable;
};

typeSets& sets() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static auto* s = new typeSets();
  return *s;
}

bool isCommon(const std::string& type) {
  std::lock_guard<std::mutex> l(sets().mu);
  return sets().common.count(type) != 0;
}
bool isDurable(const std::string& type) {
  std::lock_guard<std::mutex> l(sets().mu);
  return sets().durable.count(type) != 0;
}
bool durableEmpty() {
  std::lock_guard<std::mutex> l(sets().mu);
  return sets().durable.empty();
}

bool sendEventToAPI(EventClient& client, Event& e) {
  Status st = client.Create(e);
  if (!st) {
    log::Warnln("error sending event to API:", st.error());
    return false;
  }
  log::Printf("created event {}/{} ({})", e.UUID, e.Start, e.Type);
  return true;
}

// Sends what arrives on the durable queue; failed events (the latest per type) are tried
// again every retry period. Ends when the queue is closed, abandoning what is unsent.
void scheduleEventDurable(EventClient& client, Chan<Event>& queue, Clock& clock) {
  std::map<std::string, Event> unsent;
  // One timer serves every unsent event. It is re-armed only after a retry pass, not after each
  // received event.
  auto retry = clock.After(kDurableRetryPeriod);
  for (;;) {
    if (WaitAny({&queue, retry.get()}) == 0) {
      Event e;
      ChanStatus st = queue.TryRecv(e);
      if (st == ChanStatus::kClosed) return;
      // Keyed by type: if f1 and then f2 of one type both fail, only f2 is kept for retrying.
      if (st == ChanStatus::kOk && !sendEventToAPI(client, e)) unsent[e.Type] = std::move(e);
      continue;
    }
    for (auto it = unsent.begin(); it != unsent.end();) {
      if (sendEventToAPI(client, it->second))
        it = unsent.erase(it);
      else
        ++it;
    }
    retry = clock.After(kDurableRetryPeriod);
  }
}

}  // namespace

void AddCommonType(const std::string& type) {
  std::lock_guard<std::mutex> l(sets().mu);
  sets().common.insert(type);
}

void AddDurableType(const std::string& type) {
  std::lock_guard<std::mutex> l(sets().mu);
  sets().durable.insert(type);
}

namespace detail {

Reporter::Reporter(EventClient& client, Duration resendPeriod, Chan<Event>* durable)
    : client_(client), resendPeriod_(resendPeriod), durable_(durable) {}

void Reporter::toDurable(Event& e) {
  // No durable channel exists when the durable set was empty at the start of ReportEvents, so a
  // type added later cannot be served.
  if (!durable_) throw Crash("Event registered after ReportEvents");
  (void)durable_->Send(std::move(e));  // waits for the sender to take the last one
}

void Reporter::OnEvent(Event e) {
  // The common test comes first. A type in both sets is held like a common one and reaches the
  // durable sender only at a tick.
  if (isCommon(e.Type)) {
    std::string type = e.Type;
    reports_[type].event = std::move(e);
  } else if (isDurable(e.Type)) {
    toDurable(e);
  } else {
    sendEventToAPI(client_, e);
  }
}

bool Reporter::Holding() const {
  for (const auto& [type, r] : reports_)
    if (r.event) return true;
  return false;
}

void Reporter::OnTick(std::optional<Time> t) {
  for (auto& [type, r] : reports_) {
    if (!r.event) continue;
    // The elapsed time must exceed the period. With a 1h period and a send at 0, events held at
    // the 10min and 1h ticks are dropped, and one at 61min goes out. A failed send still sets
    // lastSent.
    if (!t || !r.lastSent || *t - *r.lastSent > resendPeriod_) {
      if (isDurable(type))
        toDurable(*r.event);
      else
        sendEventToAPI(client_, *r.event);
      // The final flush passes no time, so lastSent is left as it was.
      if (t) r.lastSent = *t;
    }
    r.event.reset();  // sent or dropped
  }
}

}  // namespace detail

void ReportEvents(EventClient& client, Chan<Event>& events, Chan<Time>& ticks,
                  Duration resendPeriod, Signal* finished, Clock& clock,
                  const std::function<void(Time)>& skipBefore) {
  // On every way out (a crash included): stop the durable sender, wait for it, then tell
  // the caller.
  struct Exit {
    std::unique_ptr<Chan<Event>> durable;
    std::thread sender;
    Signal* finished;
    ~Exit() {
      if (durable) durable->Close();
      if (sender.joinable()) sender.join();
      if (finished) finished->Close();
    }
  } out{nullptr, {}, finished};
  if (!durableEmpty()) {
    out.durable = std::make_unique<Chan<Event>>(1);
    Chan<Event>* q = out.durable.get();
    out.sender = GoJoinable("scheduleEventDurable",
                            [&client, q, &clock] { scheduleEventDurable(client, *q, clock); });
  }
  detail::Reporter r(client, resendPeriod, out.durable.get());
  bool listening = true;
  // A tick is of use only while an event is held.
  bool wanted = true;
  // Calls skipBefore only when Holding changes. wanted starts true, so the first call, made with
  // nothing held, reports Time::max().
  auto want = [&] {
    if (!skipBefore || wanted == r.Holding()) return;
    wanted = r.Holding();
    skipBefore(wanted ? Time{} : Time::max());
  };
  want();
  for (;;) {
    // Once the event channel is closed, nullptr takes its place, so the loop keeps serving ticks
    // only.
    if (WaitAny({listening ? &events : nullptr, &ticks}) == 0) {
      Event e;
      ChanStatus st = events.TryRecv(e);
      if (st == ChanStatus::kClosed) listening = false;
      if (st == ChanStatus::kOk) r.OnEvent(std::move(e));
      want();
      continue;
    }
    Time t{};
    ChanStatus st = ticks.TryRecv(t);
    if (st == ChanStatus::kOk) r.OnTick(t);
    want();
    if (st == ChanStatus::kClosed) {
      r.OnTick(std::nullopt);  // the end: every held event goes out
      return;
    }
  }
}

namespace detail {
void ResetTypes() {
  std::lock_guard<std::mutex> l(sets().mu);
  sets().common.clear();
  sets().durable.clear();
}
}  // namespace detail

}  // namespace qn::agents::eventreporter
