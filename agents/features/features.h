// Agent features and their publication to the API.
//
// A process-wide registry of named features ("DB Connection", "Query Samples"), each with
// one of nine service states, a severity, an extra text and free attributes. Register adds
// a feature; its handle sets the state directly, or lets the feature follow the check-in
// state of a supervised task (MirrorCheckin). Setting a state is cheap and never waits on
// the network.
//
// SendLoop publishes the whole set (PublishFeatures) whenever something differs from what
// was last published successfully: first at the first tick 15 s after the loop starts, a
// change after a quiet spell about 3 s after the tick that first sees it (so a burst goes
// out as one publication), changes within 15 s after a publication at the end of those
// 15 s, and the whole set again 37 s after a failed publication.
//
// An invalid state or severity, and a blank attribute name, are programming errors: the
// operation raises a crash ("invalid state", "blank attributes not allowed").
//
// Thread contract: every operation may be called from any task. One lock, the feature lock,
// guards the registry, the changed flag and every feature's fields; no network call, log
// line or subscriber call is made under it. Lock order: a check-in handle's lock (a mirrored
// task reporting), then the feature lock, then the check-in lock. SendLoop's state belongs
// to its call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/api_client.h"
#include "api-client/records.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "core/ts/ts.h"

namespace qn::agents::features {

enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// 0 given to a set operation means the state's default severity.
enum class ServiceStateSeverity : uint8_t {
  kDefault = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// The published names ("Uninitialized" .. "Failed", "info", "warn", "error"); "?" for any
// other value.
std::string_view String(ServiceState s);
std::string_view String(ServiceStateSeverity s);
// info for states 1..6, warn for SetupRequired and TemporaryFailure, error for Failed,
// 0 for any other value.
ServiceStateSeverity DefaultSeverity(ServiceState s);

class Feature {
 public:
  virtual ~Feature() = default;
  // Makes the feature follow every later status of the task (replacing any earlier
  // subscriber of that handle).
  virtual void MirrorCheckin(checkin::State& task) = 0;
  // The state that a later set to Ok stores instead; Uninitialized removes it. Changes
  // neither the current state nor what is published.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                               const std::string& extra) = 0;
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  // SetStateExtra(state, default severity, "").
  virtual void SetState(ServiceState state) = 0;
  // A new state or severity is stored with the extra text (empty for Ok) and marks the
  // feature changed; the same state and severity again keep the stored extra text.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                             const std::string& extra) = 0;
  // The set, only while the current state is (is not) if_state.
  virtual void SetStateIf(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                          const std::string& extra) = 0;
  virtual void SetStateIfNot(ServiceState if_not_state, ServiceState state,
                             ServiceStateSeverity severity, const std::string& extra) = 0;
};

using FeaturePtr = std::shared_ptr<Feature>;

// A new feature in state Uninitialized, entered in the registry under name (replacing an
// earlier feature of that name); marks the registry changed.
FeaturePtr Register(const std::string& name, const std::string& description);

// Where SendLoop publishes.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  [[nodiscard]] virtual Status PublishFeatures(
      uint64_t host, const std::string& agent,
      const std::vector<api_client::AgentFeature>& features) = 0;
};

// The API client's agents service as a publisher (the service must outlive it).
class AgentsPublisher final : public ApiClient {
 public:
  explicit AgentsPublisher(api_client::AgentsService& agents) : agents_(agents) {}
  [[nodiscard]] Status PublishFeatures(
      uint64_t host, const std::string& agent,
      const std::vector<api_client::AgentFeature>& features) override {
    return agents_.PublishFeatures(host, agent, features);
  }

 private:
  api_client::AgentsService& agents_;
};

// The publication loop over the tick queue (tick times of the shared ticker); returns when
// the queue is closed. Without a client (null) it only logs what it would publish.
// skipBefore, when given, is told the first tick time the loop will act on after each tick
// (the ticker spares it the earlier ticks while it waits): its due time, or none at all while
// it is quiet until the next change of a feature.
void SendLoop(const std::string& agent, uint64_t host, ApiClient* client, Chan<Time>& ticks,
              const std::function<void(Time)>& skipBefore = nullptr);

// The clock the package reads (time stamps, the loop's start). Default: the real clock.
void SetClock(Clock* clock);
Clock& GetClock();

// A list of features in the literal notation of the publication log line:
// []api_client.AgentFeature{api_client.AgentFeature{Name:"x", ..., Ts:0x6553f100}}.
std::string LiteralList(const std::vector<api_client::AgentFeature>& list);

namespace detail {

// One step of SendLoop per tick (Unix seconds); SendLoop runs one over its queue.
class Publisher {
 public:
  Publisher(std::string agent, uint64_t host, ApiClient* client, int64_t now,
            std::function<void(Time)> skipBefore = nullptr);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  void OnTick(int64_t t);
  int64_t Due() const { return due_; }

 private:
  bool onTick(int64_t t);  // true when quiet (waiting for a change)

  const std::string agent_;
  const uint64_t host_;
  ApiClient* const client_;
  int64_t due_;
  bool settling_ = false;
  std::map<std::string, api_client::AgentFeature> last_;  // last published set, by name
  const std::function<void(Time)> skipBefore_;
};

// What a feature holds, for tests.
struct Snapshot {
  ServiceState state{};
  ServiceStateSeverity severity{};
  std::string extra;
  std::map<std::string, std::string> attributes;
  Ts starting_ts = 0;
  Ts last_ts = 0;
  uint32_t total_reports = 0;
};
// The registered feature of that name (a default Snapshot when none).
Snapshot Get(const std::string& name);
// Reads and clears the changed flag.
bool TakeChanged();
// Empties the registry and clears the changed flag.
void Reset();

}  // namespace detail
}  // namespace qn::agents::features
