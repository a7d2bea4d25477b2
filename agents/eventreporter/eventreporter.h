// API events forwarded from the event queue to the API.
//
// ReportEvents reads the event queue (fed by fault detection) and the tick queue of its
// subscription. Events of a common type are rate-limited: the latest one of each type is
// held and sent at the next tick when the resend period has passed since that type was last
// sent (always the first time), and otherwise dropped; a common event whose send fails
// counts as sent. Events of a durable type are handed to a sender task that retries a failed
// one (the latest of its type) every 60 s until it is accepted or the reporter ends. All
// other events are sent at once. When the tick queue is closed, every held common event is
// sent and the reporter returns.
//
// Thread contract: the type sets are filled before ReportEvents starts (they are guarded, so
// a late addition is seen, but a durable type added after the start crashes the reporter
// when its first event comes: "Event registered after ReportEvents"). ReportEvents owns its
// held events; its durable sender owns its unsent ones.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "api-client/api_client.h"
#include "api-client/records.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"

namespace qn::agents::eventreporter {

using api_client::Event;

inline constexpr Duration kDurableRetryPeriod = std::chrono::seconds(60);

class EventClient {
 public:
  virtual ~EventClient() = default;
  [[nodiscard]] virtual Status Create(Event& e) = 0;
};

// The API client's events service as the reporter's client (the service must outlive it).
class EventsClient final : public EventClient {
 public:
  explicit EventsClient(api_client::EventsService& events) : events_(events) {}
  [[nodiscard]] Status Create(Event& e) override { return events_.Create(e); }

 private:
  api_client::EventsService& events_;
};

// Adds an event type to the common (rate-limited) or the durable (retried) set.
void AddCommonType(const std::string& type);
void AddDurableType(const std::string& type);

// The event loop; returns when the tick queue is closed, closing finished (if given) on the
// way out. clock paces the durable sender's retries.
// skipBefore, when given, is told which ticks the reporter has a use for: none (Time::max())
// while it holds no event, every one (Time{}) while it does; the ticker spares it the others
// while it waits.
void ReportEvents(EventClient& client, Chan<Event>& events, Chan<Time>& ticks,
                  Duration resendPeriod, Signal* finished, Clock& clock,
                  const std::function<void(Time)>& skipBefore = nullptr);

namespace detail {

struct eventReport {
  std::optional<Event> event;    // the held event
  std::optional<Time> lastSent;  // none before the first send
};

// The event loop's steps; ReportEvents runs one over its two queues.
class Reporter {
 public:
  // durable: the durable sender's queue, none when the durable set was empty at the start.
  Reporter(EventClient& client, Duration resendPeriod, Chan<Event>* durable);
  void OnEvent(Event e);
  // A tick at t; none: the tick queue was closed.
  void OnTick(std::optional<Time> t);
  // True while a common event waits for the next tick.
  bool Holding() const;

 private:
  void toDurable(Event& e);

  EventClient& client_;
  const Duration resendPeriod_;
  Chan<Event>* const durable_;
  std::map<std::string, eventReport> reports_;  // by common type
};

// Empties both type sets (tests).
void ResetTypes();

}  // namespace detail

}  // namespace qn::agents::eventreporter
