#include "agents/action/action.h"

#include <mutex>

#include "api-client/api_client.h"
#include "base/task/task.h"
#include "base/text/text.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qn::agents::action {
namespace {

// The API client's events service as an event sink.
class ApiEvents final : public EventClient {
 public:
  explicit ApiEvents(api_client::Client* api) : api_(api) {}
  Status Create(api_client::Event& e) override { return api_->Events.Create(e); }

 private:
  api_client::Client* api_;
};

std::atomic<api_client::Client*> g_api{nullptr};
std::atomic<uint64_t> g_host{0};

enum StaleState : int { kPending = 0, kFired = 1, kStopped = 2 };

}  // namespace

struct Timer::Shared {
  uint64_t host = 0;
  std::string name;
  std::string event_type;
  std::string level_stale;
  MsgFunc msg_stale;
  Duration stale{};
  std::shared_ptr<EventClient> client;
  Clock* clock = nullptr;
  MonoTime start{};
  std::shared_ptr<Signal> stale_timer;  // none without a stale watch
  Signal cancel;                        // closed by Done
  // Who won between the stale timer and Done: set once from kPending.
  std::atomic<int> state{kPending};

  void sendEvent(const std::string& level, const std::string& text) {
    api_client::Event e;
    e.Start = static_cast<uint32_t>(clock->UnixSeconds());
    e.UUID = core::uuid::Rand();
    e.Host = host;
    e.Type = event_type;
    e.Level = level;
    e.Message = text;
    if (auto s = client->Create(e); !s) {
      log::Warnf("failed to send '{}' event ({}): {}", event_type, text, s.error().message());
    }
  }

  // Claims the stale state for the stale timer; true when it fired before Done stopped it.
  bool fired() {
    int want = kPending;
    if (state.compare_exchange_strong(want, kFired)) return true;
    return want == kFired;
  }

  // Runs on its own task: reports the action as stale when the timer fires first.
  void watch(const std::shared_ptr<Signal>& timer) {
    WaitAny({timer.get(), &cancel});
    // Done decides before it closes the stop signal, so after either wake-up the state
    // tells whether the timer fired first.
    if (timer->Closed() ? !fired() : state.load() != kFired) return;
    Duration d = stale;  // the timer fires `stale` after the start
    std::string level = level_stale.empty() ? "warn" : level_stale;
    std::string text =
        msg_stale ? msg_stale(d) : fmt::format("Action \"{}\" stale after {}", name, text::D(d));
    log::Write(LogLevelOf(level), name, ": ", text);
    sendEvent(level, text);
  }
};

int LogLevelOf(const std::string& level) {
  if (level == "crit") return log::kError;
  if (level == "warn") return log::kWarn;
  if (level == "info") return log::kInfo;
  return log::kDebug;
}

std::unique_ptr<Timer> NewEWMATimer(api_client::Client* api, uint64_t host, std::string name,
                                    const TimerOptions& opts,
                                    std::shared_ptr<ewma::MovingAverage> avg, Clock& clock) {
  std::unique_ptr<Timer> t(new Timer());
  auto sh = std::make_shared<Timer::Shared>();
  sh->host = host;
  sh->name = std::move(name);
  sh->event_type = opts.EvtTypeDone.empty() ? "Stale Action" : opts.EvtTypeDone;
  sh->level_stale = opts.LevelStale;
  sh->msg_stale = opts.MsgStale;
  sh->stale = opts.Stale;
  if (api != nullptr) {
    sh->client = std::make_shared<ApiEvents>(api);
  } else if (opts.client) {
    sh->client = opts.client;
  } else {
    sh->client = std::make_shared<DummyClient>();
  }
  sh->clock = &clock;
  t->level_done_ = opts.LevelDone.empty() ? "warn" : opts.LevelDone;
  if (opts.MsgDone) {
    t->msg_done_ = opts.MsgDone;
  } else {
    t->msg_done_ = [n = sh->name](Duration d) {
      return fmt::format("Action \"{}\" completed after {}", n, text::D(d));
    };
  }
  t->max_expected_ = opts.MaxExpected;
  t->log_completion_ = opts.LogCompletion;
  t->ewma_runtime_ = std::move(avg);
  sh->start = clock.Mono();
  if (opts.Stale != Duration::zero()) {
    sh->stale_timer = clock.After(opts.Stale);
    Go("actionStale", [sh, timer = sh->stale_timer] { sh->watch(timer); });
  }
  t->shared_ = std::move(sh);
  return t;
}

Timer::~Timer() = default;

Duration Timer::Done() {
  Shared& sh = *shared_;
  if (done_) return *done_ - sh.start;
  done_ = sh.clock->Mono();
  Duration d = *done_ - sh.start;
  bool stale = false;
  if (sh.stale_timer) {
    // A timer that has fired counts as stale even when its watcher has not woken yet.
    if (sh.stale_timer->Closed()) {
      stale = sh.fired();
    } else {
      int want = kPending;
      stale = !sh.state.compare_exchange_strong(want, kStopped) && want == kFired;
    }
    sh.cancel.Close();
    // Let go of the timer: a stopped timer waits for nobody.
    sh.stale_timer.reset();
  }
  std::string text;
  if (ewma_runtime_) {
    ewma_runtime_->Add(static_cast<double>(d.count()));
    double v = ewma_runtime_->Value();
    Duration avg(static_cast<int64_t>(v));
    text = msg_done_(avg);
    exceeded_ = stale || (max_expected_ > Duration::zero() && avg > max_expected_);
  } else {
    text = msg_done_(d);
    exceeded_ = stale || (max_expected_ > Duration::zero() && d > max_expected_);
  }
  if (exceeded_) {
    log::Write(LogLevelOf(level_done_), sh.event_type, ": ", text);
    sh.sendEvent(level_done_, text);
  } else if (log_completion_) {
    log::Write(log::kDebug, sh.event_type, ": ", text);
  }
  return d;
}

namespace {
std::mutex g_defaults_mu;
TimerOptions& defaults() {
  static TimerOptions* d = new TimerOptions();  // read by contexts made at any time
  return *d;
}
}  // namespace

void SetDefaultOptions(const TimerOptions& opts) {
  std::lock_guard<std::mutex> l(g_defaults_mu);
  defaults() = opts;
}
TimerOptions DefaultOptions() {
  std::lock_guard<std::mutex> l(g_defaults_mu);
  return defaults();
}

void SetApiClient(api_client::Client* api) { g_api.store(api); }
void SetHostID(uint64_t host) { g_host.store(host); }

std::unique_ptr<Timer> EwmaContext::Start(std::string name) const {
  return NewEWMATimer(g_api.load(), g_host.load(), std::move(name), *Opts, avg, *clock);
}

EwmaContext NewDefaultEWMAContext(Clock& clock) {
  EwmaContext c;
  c.avg = ewma::NewMovingAverage();
  c.clock = &clock;
  return c;
}

}  // namespace qn::agents::action
