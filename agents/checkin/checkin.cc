/*
 * Keeps the agent's status record and a table of named task states under one lock, and sends both
 * to the API as check-ins. State handles write into the table through Update; each handle has its
 * own lock that orders its changes and turns any change after exit into a crash. A positive
 * time-out adds a watchdog task per handle that stores "Timeout" while the handle stays silent.
 * Setup must store the record, name and client before Send runs; SendLoop then paces Send to a
 * host-dependent second of each minute, and the clock can be swapped for tests.
 */
#include "agents/checkin/checkin.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <optional>

#include "base/task/task.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qn::agents::checkin {
namespace {

// The check-in lock and what it guards.
std::mutex g_mu;
// These statics are allocated once and never freed, so no destructor runs on them while other
// tasks may still call in.
std::map<std::string, AgentTaskStatus>& table() {
  static auto* t = new std::map<std::string, AgentTaskStatus>();
  return *t;
}
api_client::AgentStatus& status() {
  static auto* s = new api_client::AgentStatus();
  return *s;
}
std::string& agentName() {
  static auto* s = new std::string();
  return *s;
}
api_client::Client* g_client = nullptr;

std::atomic<Clock*> g_clock{nullptr};

uint32_t nowTs() { return static_cast<uint32_t>(GetClock().UnixSeconds()); }

// A Unix second as a local date and time with zone: "2023-11-14 22:13:20 +0000 UTC".
std::string localTime(uint32_t sec) {
  std::time_t t = sec;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

// Shared ownership lets the watchdog task keep its handle alive until it ends.
class checkinState final : public State, public std::enable_shared_from_this<checkinState> {
 public:
  explicit checkinState(std::string name) : name_(std::move(name)) {}

  void CondOk(bool ok) override {
    if (ok)
      Ok();
    else
      Error("");
  }
  void Error(const std::string& text) override { setState("Error", text); }
  void Exit(bool crashing) override {
    // Storing "Error" first makes Update map the exit to plain "Exited" rather than "ExitedOK".
    if (crashing) setState("Error", "");
    setState("Exited", "");
  }
  std::string Get() override { return GetStatus(name_); }
  const std::string& Name() const override { return name_; }
  void Ok() override { setState("OK", ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard<std::mutex> l(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& text) override { setState("Unfinished", text); }
  void Warn(const std::string& text) override { setState("Warn", text); }

  // Starts the watchdog of a positive time-out.
  void watch(Duration timeout) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Setting last_ts_ before the task starts means manage always finds a value, and it also
      // makes setState refresh the time; handles without a watchdog never set it.
      last_ts_ = GetClock().Now();
    }
    Go("checkin-watch", [self = shared_from_this(), timeout] { self->manage(timeout); });
  }

 private:
  void setState(const std::string& status, const std::string& event) {
    std::lock_guard<std::mutex> l(mu_);
    if (exited_) throw Crash("checkin " + status + " for exited " + name_);
    // Update takes the check-in lock while this handle's lock is held, which is the required lock
    // order.
    std::string stored = Update(name_, status, event);
    if (last_ts_) last_ts_ = GetClock().Now();
    if (status == "Exited") exited_ = true;
    if (cb_) cb_(stored);
  }

  // Stores "Timeout" while the task has been silent for the time-out; warns at most once a
  // minute. Ends once the handle has exited.
  void manage(Duration timeout) {
    Duration wait = timeout;
    bool timed_out = false;
    std::optional<Time> last_warn;
    for (;;) {
      GetClock().Sleep(wait);
      bool warn = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Exit is noticed only after a sleep, so the watchdog can outlive the exit by up to one
        // time-out.
        if (exited_) return;
        Time now = GetClock().Now();
        Duration idle = now - *last_ts_;
        if (idle < timeout) {
          // Sleeps only the rest of the time-out: with 10 s and the last report 6 s ago, the next
          // wait is 4 s.
          wait = timeout - idle;
          timed_out = false;
          continue;
        }
        // "Timeout" is stored once per silent stretch; a report clears timed_out at the next
        // wake-up.
        if (!timed_out) {
          std::string stored = Update(name_, "Timeout", "");
          if (cb_) cb_(stored);
        }
        // Warnings are checked once per time-out: with 25 s, time-outs at 25, 50, 75 and 100 s
        // warn at 25 and 100 s.
        if (!last_warn || now - *last_warn >= std::chrono::seconds(60)) {
          warn = true;
          last_warn = now;
        }
        wait = timeout;
        timed_out = true;
      }
      if (warn) log::Warnln("checkin timeout for", name_);
    }
  }

  const std::string name_;
  std::mutex mu_;  // guards the three fields below and orders the state changes
  std::optional<Time> last_ts_;
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
};

}  // namespace

void SetClock(Clock* clock) { g_clock.store(clock); }
Clock& GetClock() {
  Clock* c = g_clock.load();
  return c ? *c : RealClock();
}

void Setup(const std::string& agent, const std::string& version, const std::string& build,
           api_client::Client* client) {
  std::string sha;
  size_t blank = build.rfind(' ');
  // "1.4 abc123" gives "abc123"; no blank, or a blank at position 0, leaves the commit empty.
  if (blank != std::string::npos && blank >= 1) sha = build.substr(blank + 1);
  uint32_t now = nowTs();
  std::lock_guard<std::mutex> l(g_mu);
  status() = api_client::AgentStatus{static_cast<int64_t>(getpid()), version, now, sha, now, {}};
  agentName() = agent;
  g_client = client;
}

api_client::AgentStatus GetAgentStatus() {
  std::lock_guard<std::mutex> l(g_mu);
  return status();
}

std::string Update(const std::string& name, const std::string& status, const std::string& event) {
  uint32_t now = nowTs();
  std::lock_guard<std::mutex> l(g_mu);
  auto& t = table();
  std::string stored = status;
  if (status == "Exited") {
    auto it = t.find(name);
    std::string prev = it == t.end() ? "" : it->second.Status;
    // A missing entry, or OK, Started or ExitedOK, exits cleanly; Warn keeps its warning, and
    // Error, Unfinished or Timeout give plain "Exited".
    if (it == t.end() || prev == "OK" || prev == "Started" || prev == "ExitedOK")
      stored = "ExitedOK";
    else if (prev == "Warn" || prev == "ExitedWarn")
      stored = "ExitedWarn";
    else
      stored = "Exited";
  }
  // The whole entry is replaced, so an empty event text clears the earlier one.
  t[name] = AgentTaskStatus{name, stored, event, now};
  return stored;
}

std::string GetStatus(const std::string& name) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = table().find(name);
  return it == table().end() ? "" : it->second.Status;
}

std::vector<AgentTaskStatus> Tasks() {
  std::lock_guard<std::mutex> l(g_mu);
  std::vector<AgentTaskStatus> out;
  for (auto& [k, v] : table()) out.push_back(v);
  return out;
}

void Send(uint64_t host) {
  api_client::AgentStatus st;
  std::string agent;
  api_client::Client* client;
  {
    // Everything is copied under the lock, so the network call below runs without it.
    std::lock_guard<std::mutex> l(g_mu);
    status().Ts = nowTs();
    st = status();
    for (auto& [k, v] : table()) st.Tasks.push_back(v);
    agent = agentName();
    client = g_client;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client set up");
    return;
  }
  api_client::Reply r =
      client->Agents.CheckIn(host, agent, st.Pid, st.Version, st.Started, st.Sha, st.Ts, st.Tasks);
  if (r.error) {
    log::Warnln("checkin failed:", *r.error);
  } else if (r.response && r.response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else {
    log::Println("checkin OK");
  }
}

uint32_t NextCheckinSecond(uint32_t now, uint64_t host) {
  // The next whole minute, or now itself when whole: 125 gives 180, and 120 gives 120.
  uint32_t base = now % 60 == 0 ? now : now - now % 60 + 60;
  return core::ts::RandomlyWithin(base, 60, {static_cast<uint32_t>(host)});
}

void SendLoop(uint64_t host, Chan<Time>& ticks, const std::function<void(Time)>& skipBefore) {
  uint32_t next = 0;
  while (auto tick = ticks.Recv()) {
    auto sec = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
    // The first tick sends at once since next starts at 0; later ticks before the chosen second
    // are ignored.
    if (next != 0 && sec < next) continue;
    Send(host);
    // Measured from after the send, so a slow send can push the next check-in to a later minute.
    next = NextCheckinSecond(nowTs(), host);
    if (skipBefore) skipBefore(Time(std::chrono::seconds(next)));
    log::Debugln("\tCheckin done! Go again at", localTime(next));
  }
}

namespace {
api_client::Event lifecycleEvent(uint64_t host, const std::string& type, std::string message) {
  api_client::Event e;
  e.Start = nowTs();
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = type;
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}
}  // namespace

void SendStartupEvent(api_client::Client& client, uint64_t host, const std::string& agent,
                      const std::string& version) {
  auto e =
      lifecycleEvent(host, "Agent Startup", fmt::format("{} starting version {}", agent, version));
  if (client.Events.Create(e))
    log::Println("sent agent startup event to API");
  else
    log::Println("could not send agent startup event to API");
}

void SendShutdownEvent(api_client::Client& client, uint64_t host, const std::string& message) {
  auto e = lifecycleEvent(host, "Agent Shutdown", message);
  log::Println("sending shutdown event");
  if (auto st = client.Events.Create(e); !st)
    log::Println("could not send shutdown event:", st.error());
}

StatePtr Start(const std::string& name) { return StartWithTimeout(name, Duration::zero()); }

StatePtr StartWithTimeout(const std::string& name, Duration timeout) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<checkinState>(name);
  Update(name, "Started", "");
  // A zero or negative time-out starts no watchdog.
  if (timeout > Duration::zero()) s->watch(timeout);
  return s;
}

}  // namespace qn::agents::checkin
