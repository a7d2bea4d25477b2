// Action timers: time one named action, and when it completes slower than expected (or,
// with a moving average, when the average of its durations exceeds the maximum) or goes
// stale before completing, log a line and raise an API event.
//
//   auto t = ctx.Start("size read");   // or NewEWMATimer(...)
//   ... the action ...
//   t->Done();                          // the duration; logs and raises when exceeded
//
// Levels: "crit" logs at ERROR, "warn" at WARN, "info" at INFO, any other text at DEBUG.
//
// Thread contract: a timer belongs to one caller; its stale watcher (a task of its own,
// only when a stale period is set) runs beside it until the stale timer fires or Done is
// called, whichever is first. A completion is reported as stale only when the stale timer
// fired before Done stopped it. A context's moving average is shared by its timers, which
// must then be used from one task. SetApiClient and SetHostID are called at start-up before
// any context timer is started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api-client/records.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "ewma/ewma.h"

namespace qn::api_client {
class Client;
}

namespace qn::agents::action {

// Where a timer's events go.
class EventClient {
 public:
  virtual ~EventClient() = default;
  [[nodiscard]] virtual Status Create(api_client::Event& e) = 0;
};

// Drops every event and reports no error.
class DummyClient final : public EventClient {
 public:
  Status Create(api_client::Event&) override { return Ok(); }
};

using MsgFunc = std::function<std::string(Duration)>;

struct TimerOptions {
  Duration MaxExpected{};      // 0: no maximum
  std::string LevelDone;       // level of the slow-completion line and event; "" = "warn"
  MsgFunc MsgDone;             // none: "Action \"<name>\" completed after <d>"
  std::string EvtTypeDone;     // event type; "" = "Stale Action"
  Duration Stale{};            // 0: no stale watch
  std::string LevelStale;      // "" = "warn"
  MsgFunc MsgStale;            // none: "Action \"<name>\" stale after <d>"
  bool LogCompletion = false;  // log every completion at debug level
  // The event sink when no API client is given (none: a DummyClient).
  std::shared_ptr<EventClient> client;
};

class Timer {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Ends the timing and returns the action's duration; a second call only returns it.
  Duration Done();
  // Whether the completion was reported (stale, or slower than the maximum).
  bool Exceeded() const { return exceeded_; }

  // State shared with the stale watcher.
  struct Shared;

 private:
  friend std::unique_ptr<Timer> NewEWMATimer(api_client::Client*, uint64_t, std::string,
                                             const TimerOptions&,
                                             std::shared_ptr<ewma::MovingAverage>, Clock&);
  Timer() = default;

  std::shared_ptr<Shared> shared_;
  Duration max_expected_{};
  std::string level_done_;
  MsgFunc msg_done_;
  std::optional<MonoTime> done_;
  std::shared_ptr<ewma::MovingAverage> ewma_runtime_;
  bool log_completion_ = false;
  bool exceeded_ = false;
};

// A timer started now. The event sink is the API client's events service when a client
// is given, else the options' client, else a DummyClient.
std::unique_ptr<Timer> NewEWMATimer(api_client::Client* api, uint64_t host, std::string name,
                                    const TimerOptions& opts,
                                    std::shared_ptr<ewma::MovingAverage> avg,
                                    Clock& clock = RealClock());

// Process-wide settings that context timers use.
void SetApiClient(api_client::Client* api);
void SetHostID(uint64_t host);

// The process-wide default options that new contexts start from (start-up sets the stale
// limit); empty until set.
void SetDefaultOptions(const TimerOptions& opts);
TimerOptions DefaultOptions();

struct StdContext {
  std::shared_ptr<TimerOptions> Opts = std::make_shared<TimerOptions>(DefaultOptions());
};

// Timers that share one moving average of their durations.
struct EwmaContext : StdContext {
  std::shared_ptr<ewma::MovingAverage> avg;
  Clock* clock = &RealClock();
  // NewEWMATimer with the process-wide API client and host ID, Opts and avg.
  std::unique_ptr<Timer> Start(std::string name) const;
};

// The default options and a new simple moving average (age 30).
EwmaContext NewDefaultEWMAContext(Clock& clock = RealClock());

// The log level of a level text.
int LogLevelOf(const std::string& level);

}  // namespace qn::agents::action
