/*
 * Keeps a process-wide registry of named features, each with a service state, severity, extra text
 * and attributes, and publishes the whole set from a tick-driven publisher. Handles returned by
 * Register write their fields under the registry's single mutex. They raise the shared changed
 * flag whenever the published view moves. The Publisher reads and clears that flag on its ticks,
 * turns every feature into an API record, and sends the full list when any record differs from the
 * last successful publication. While nothing changes, the publisher parks by handing its skip
 * callback to the registry, and the next change calls it so that ticks resume.
 */
#include "agents/features/features.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::features {

// One reported state: cur_ holds the live one and okState_ the Ok replacement. A value-initialized
// featureState reads as Uninitialized with severity kDefault, which is how a fresh feature and an
// absent override both look.
struct featureState {
  ServiceState state = ServiceState::kUninitialized;
  ServiceStateSeverity stateSeverity = ServiceStateSeverity::kDefault;
  std::string stateExtra;
};

namespace {

// Null means the real clock. It is atomic so that a test calling SetClock does not race with
// readers on other tasks.
std::atomic<Clock*> g_clock{nullptr};

// Whole Unix seconds of the current clock, truncated; every feature time stamp is in this unit.
Ts nowTs() { return static_cast<Ts>(GetClock().UnixSeconds()); }

// Admits Unsupported through Failed (2..9). Uninitialized is only a starting value that the set
// methods can never store again, and values outside the enum fail as well.
bool settable(ServiceState s) {
  return s >= ServiceState::kUnsupported && s <= ServiceState::kFailed;
}
// The enum is unsigned, so this admits exactly kDefault through kError (0..3); 0 is resolved later
// to the state's default severity.
bool validSeverity(ServiceStateSeverity sev) { return sev <= ServiceStateSeverity::kError; }

}  // namespace

class feature;

// The feature lock and what it guards: the registry, the changed flag and every feature's
// fields.
struct registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<feature>> features;
  bool changed = false;
  // Set by a quiet publisher that waits for a change: told Time{} (every tick again) by the
  // first change.
  std::function<void(Time)> quietWaker;
};

// Allocated on first call and never deleted, so the reference stays valid even for code running
// during static destruction; the function-local static makes first use thread-safe.
static registry& reg() {
  static auto* r = new registry();
  return *r;
}

// Caller holds r.mu. The waker is one-shot: it is cleared after its first call, so later changes
// in the same quiet spell do not call the publisher again.
static void markChangedLocked(registry& r) {
  r.changed = true;
  if (r.quietWaker) {
    r.quietWaker(Time{});
    r.quietWaker = nullptr;
  }
}

// The registry entry behind a FeaturePtr. It has no lock of its own: every mutable field is read
// and written under reg().mu, so a record taken by the publisher shows all fields from one moment.
class feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(std::string name, std::string description, Ts now)
      : name_(std::move(name)),
        description_(std::move(description)),
        stateStartingTs_(now),
        stateLastTs_(now) {}

  // The subscriber holds only a weak pointer, so a mirrored task does not keep the feature alive;
  // once the feature is gone, later statuses are dropped.
  void MirrorCheckin(checkin::State& task) override {
    std::weak_ptr<feature> self = weak_from_this();
    task.Subscribe([self](const std::string& status) {
      if (auto f = self.lock()) f->mirror(status);
    });
  }

  // Unlike the set methods, this accepts Uninitialized (1..9), because an override whose state is
  // Uninitialized is how setLocked knows no override is in force. It only stores: no time stamp or
  // changed flag moves.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                       const std::string& extra) override {
    if (state < ServiceState::kUninitialized || state > ServiceState::kFailed ||
        !validSeverity(severity))
      throw Crash("invalid state");
    std::lock_guard<std::mutex> l(reg().mu);
    okState_ = featureState{state, severity, extra};
  }

  void SetAttribute(const std::string& name, const std::string& value) override {
    if (name.empty()) throw Crash("blank attributes not allowed");
    registry& r = reg();
    std::lock_guard<std::mutex> l(r.mu);
    // Once the map exists, a missing name compares as the empty string, so setting an absent name
    // to "" returns early. Before the map exists, the first write always stores, even an empty
    // value.
    if (attributes_) {
      auto it = attributes_->find(name);
      const std::string& old = it == attributes_->end() ? kEmpty : it->second;
      if (old == value) return;
    } else {
      attributes_.emplace();
    }
    (*attributes_)[name] = value;
    // Only the last time stamp moves; state start time and report count are left alone by
    // attribute writes.
    stateLastTs_ = nowTs();
    markChangedLocked(r);
  }

  void SetState(ServiceState state) override {
    SetStateExtra(state, ServiceStateSeverity::kDefault, "");
  }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra) override {
    check(state, severity);
    std::lock_guard<std::mutex> l(reg().mu);
    setLocked(state, severity, extra);
  }

  void SetStateIf(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                  const std::string& extra) override {
    check(state, severity);
    std::lock_guard<std::mutex> l(reg().mu);
    // A false condition returns before setLocked, so neither time stamps nor the report count
    // move.
    if (cur_.state == if_state) setLocked(state, severity, extra);
  }

  void SetStateIfNot(ServiceState if_not_state, ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra) override {
    check(state, severity);
    std::lock_guard<std::mutex> l(reg().mu);
    if (cur_.state != if_not_state) setLocked(state, severity, extra);
  }

  // Under the feature lock.
  api_client::AgentFeature recordLocked(const std::string& registry_name) const {
    api_client::AgentFeature a;
    a.Name = registry_name;
    a.Description = description_;
    a.State = std::string(String(cur_.state));
    a.Severity = std::string(String(cur_.stateSeverity));
    a.StateExtra = cur_.stateExtra;
    if (attributes_) a.Attributes = *attributes_;
    // The published time is the last report, not the start of the current state.
    a.Ts = stateLastTs_;
    return a;
  }

  detail::Snapshot snapshotLocked() const {
    detail::Snapshot s;
    s.state = cur_.state;
    s.severity = cur_.stateSeverity;
    s.extra = cur_.stateExtra;
    if (attributes_) s.attributes = *attributes_;
    s.starting_ts = stateStartingTs_;
    s.last_ts = stateLastTs_;
    s.total_reports = totalReports_;
    return s;
  }

 private:
  // Bound when a name is absent, so the comparison can take a const reference without building a
  // temporary.
  static inline const std::string kEmpty;

  // Checked before the lock is taken, so a crash leaves nothing half done.
  static void check(ServiceState state, ServiceStateSeverity severity) {
    if (!settable(state) || !validSeverity(severity)) throw Crash("invalid state");
  }

  // Example: current TemporaryFailure/warn with extra "x"; SetStateExtra(TemporaryFailure,
  // kDefault, "timeout") resolves the severity to warn and finds state and severity equal. The
  // extra therefore stays "x", and only stateLastTs_ and totalReports_ change. A request for Ok
  // while an override is in force stores the override's state, severity and extra instead.
  void setLocked(ServiceState state, ServiceStateSeverity severity, const std::string& extra) {
    featureState next{state, severity, extra};
    if (state == ServiceState::kOk && okState_.state != ServiceState::kUninitialized)
      next = okState_;
    if (next.stateSeverity == ServiceStateSeverity::kDefault)
      next.stateSeverity = DefaultSeverity(next.state);
    Ts now = nowTs();
    // Only state and severity decide a change; a differing extra alone is neither stored nor marks
    // the registry.
    if (next.state != cur_.state || next.stateSeverity != cur_.stateSeverity) {
      markChangedLocked(reg());
      // Ok never carries extra text, whether it came from the caller or from an override whose
      // state is Ok.
      if (next.state == ServiceState::kOk) next.stateExtra.clear();
      cur_ = std::move(next);
      stateStartingTs_ = now;
    }
    stateLastTs_ = now;
    ++totalReports_;
  }

  // Runs under the task handle's lock; takes the feature lock inside the set.
  void mirror(const std::string& status) {
    using S = ServiceState;
    // Each known status maps to a state with its default severity; unknown text is only logged and
    // leaves the feature as it was.
    if (status == "Started") {
      SetState(S::kInitializing);
    } else if (status == "OK") {
      SetState(S::kOk);
    } else if (status == "Warn" || status == "Error") {
      SetState(S::kTemporaryFailure);
    } else if (status == "Unfinished") {
      SetStateExtra(S::kTemporaryFailure, ServiceStateSeverity::kDefault,
                    "incorrect or missing db credentials");
    } else if (status == "Timeout") {
      SetStateExtra(S::kTemporaryFailure, ServiceStateSeverity::kDefault, "timeout");
    } else if (status == "ExitedOK") {
      SetState(S::kCancelled);
    } else if (status == "ExitedWarn" || status == "Exited") {
      SetState(S::kFailed);
    } else {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
    }
  }

  const std::string name_;
  const std::string description_;
  featureState cur_;
  featureState okState_;  // state Uninitialized: no override
  std::optional<std::map<std::string, std::string>> attributes_;
  // Set at registration and whenever state or severity actually change.
  Ts stateStartingTs_;
  // Moves on every set that reaches setLocked and on every attribute change that is stored.
  Ts stateLastTs_;
  // Counts sets that reached setLocked, changed or not; attribute writes and conditional sets that
  // did not apply are left out.
  uint32_t totalReports_ = 0;
};

std::string_view String(ServiceState s) {
  switch (s) {
    case ServiceState::kUninitialized:
      return "Uninitialized";
    case ServiceState::kUnsupported:
      return "Unsupported";
    case ServiceState::kDisabled:
      return "Disabled";
    case ServiceState::kInitializing:
      return "Initializing";
    case ServiceState::kCancelled:
      return "Cancelled";
    case ServiceState::kOk:
      return "Ok";
    case ServiceState::kSetupRequired:
      return "SetupRequired";
    case ServiceState::kTemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::kFailed:
      return "Failed";
  }
  // Reached for values outside the enum, such as a cast from 0 or 10.
  return "?";
}

std::string_view String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    case ServiceStateSeverity::kDefault:
      // kDefault has no published name and ends in "?", like out-of-range values.
      break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kUninitialized:
    case ServiceState::kUnsupported:
    case ServiceState::kDisabled:
    case ServiceState::kInitializing:
    case ServiceState::kCancelled:
    case ServiceState::kOk:
      return ServiceStateSeverity::kInfo;
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return ServiceStateSeverity::kWarn;
    case ServiceState::kFailed:
      return ServiceStateSeverity::kError;
  }
  // Out-of-range states give kDefault, whose name is "?".
  return ServiceStateSeverity::kDefault;
}

// Registering a name again replaces the map entry; the earlier handle keeps its own feature, which
// Get and the publisher no longer reach.
FeaturePtr Register(const std::string& name, const std::string& description) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto f = std::make_shared<feature>(name, description, nowTs());
  r.features[name] = f;
  markChangedLocked(r);
  return f;
}

void SetClock(Clock* clock) { g_clock.store(clock); }
Clock& GetClock() {
  Clock* c = g_clock.load();
  // Null means the real clock, so SetClock(nullptr) restores the default.
  return c ? *c : RealClock();
}

namespace detail {

namespace {

// Two attribute maps are equal when they have as many entries and every entry of the new
// one reads the same in the old one (an absent key reading as empty).
bool sameAttributes(const std::map<std::string, std::string>& now,
                    const std::map<std::string, std::string>& old) {
  if (now.size() != old.size()) return false;
  for (const auto& [k, v] : now) {
    auto it = old.find(k);
    if ((it == old.end() ? std::string_view() : std::string_view(it->second)) != v) return false;
  }
  return true;
}

// Description and Ts are left out, so a set that only refreshes the time stamp does not cause a
// publication.
bool differs(const api_client::AgentFeature& now, const api_client::AgentFeature& old) {
  return now.State != old.State || now.Severity != old.Severity ||
         now.StateExtra != old.StateExtra || !sameAttributes(now.Attributes, old.Attributes);
}

constexpr int64_t kInterval = 15;       // seconds between publications
constexpr int64_t kSettle = 3;          // seconds a burst of changes may settle
constexpr int64_t kErrorInterval = 37;  // seconds after a failed publication

}  // namespace

// The first tick acted on is kInterval after construction; the skip callback hears that at once,
// so the earlier ticks are spared.
Publisher::Publisher(std::string agent, uint64_t host, ApiClient* client, int64_t now,
                     std::function<void(Time)> skipBefore)
    : agent_(std::move(agent)),
      host_(host),
      client_(client),
      due_(now + kInterval),
      skipBefore_(std::move(skipBefore)) {
  if (skipBefore_) skipBefore_(Time(std::chrono::seconds(due_)));
}

// Only a publisher with a skip callback can have parked it in the registry; clearing it keeps a
// later change from calling into a destroyed publisher's callback.
Publisher::~Publisher() {
  if (!skipBefore_) return;
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.quietWaker = nullptr;
}

void Publisher::OnTick(int64_t t) {
  // Quiet, the publisher waits for a change (which hands it every tick again); otherwise
  // the next tick it acts on is the one of its due time.
  if (!onTick(t) && skipBefore_) skipBefore_(Time(std::chrono::seconds(due_)));
}

// Example for a publisher built at 100: due is 115, and the tick at 115 sees the flag raised by
// Register and publishes, setting due to 130. At 130 nothing changed, so it parks. A change at 142
// calls the waker. The tick at 143 starts settling with due 146, and the tick at 146 publishes
// everything gathered by then.
bool Publisher::onTick(int64_t t) {
  if (t < due_) return false;
  std::vector<api_client::AgentFeature> full, changed;
  registry& r = reg();
  {
    std::lock_guard<std::mutex> l(r.mu);
    if (!r.changed) {
      // Quiet: the next change waits for the settle time, and every tick is looked at (the
      // first one after a change being the one that matters).
      settling_ = kSettle != 0;
      if (skipBefore_) {
        // Time::max() tells the ticker that no tick is wanted until the waker runs.
        skipBefore_(Time::max());
        r.quietWaker = skipBefore_;
      }
      return true;
    }
    // A change was seen, so a waker parked earlier is no longer needed.
    r.quietWaker = nullptr;
    if (settling_) {
      due_ = t + kSettle;
      settling_ = false;
      return false;
    }
    // Cleared under the same lock as the records are taken, so any later change raises the flag
    // again and is seen on a later tick.
    r.changed = false;
    full.reserve(r.features.size());
    for (const auto& [name, f] : r.features) {
      full.push_back(f->recordLocked(name));
      auto it = last_.find(name);
      // A feature unknown to the last success, or with a differing compared field, counts as
      // changed; the full list is still what gets sent.
      if (it == last_.end() || differs(full.back(), it->second)) changed.push_back(full.back());
    }
  }
  // The flag can be set with nothing differing, for example after a re-registration whose fresh
  // record matches what was published.
  if (changed.empty()) {
    due_ = t + kInterval;
    return false;
  }
  if (changed.size() == full.size())
    log::Printf("features.SendLoop: {}", LiteralList(full));
  else
    log::Printf("features.SendLoop changed: {}", LiteralList(changed));
  // Without a client last_ stays empty, so every later flagged tick logs the whole set.
  if (!client_) {
    due_ = t + kInterval;
    return false;
  }
  Status st = client_->PublishFeatures(host_, agent_, full);
  if (st) {
    due_ = t + kInterval;
    // Rebuilt from scratch, so features no longer registered drop out of the comparison.
    last_.clear();
    for (auto& f : full) {
      std::string name = f.Name;
      last_.emplace(std::move(name), std::move(f));
    }
    return false;
  }
  log::Warnln("SendLoop error:", st.error());
  // last_ is kept on failure. The flag is raised again so that the tick at the retry time, with
  // settling_ already false, publishes at once.
  due_ = t + kErrorInterval;
  std::lock_guard<std::mutex> l(r.mu);
  r.changed = true;
  return false;
}

Snapshot Get(const std::string& name) {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.features.find(name);
  // An unknown name gives a value-initialized Snapshot whose state and severity are 0 and print as
  // "?".
  if (it == r.features.end()) return {};
  return it->second->snapshotLocked();
}

bool TakeChanged() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  bool c = r.changed;
  r.changed = false;
  return c;
}

void Reset() {
  registry& r = reg();
  std::lock_guard<std::mutex> l(r.mu);
  // Handles kept from before still work on their own features, but those features are no longer
  // reachable here.
  r.features.clear();
  r.changed = false;
  r.quietWaker = nullptr;
}

}  // namespace detail
}  // namespace qn::agents::features
