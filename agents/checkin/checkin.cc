#include "agents/checkin/checkin.h"

#include <map>

#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::checkin {
namespace {

std::mutex g_mu;  // the check-in lock
std::map<std::string, AgentTaskStatus>& table() {
  static auto* t = new std::map<std::string, AgentTaskStatus>();
  return *t;
}
std::atomic<Clock*> g_clock{nullptr};

class checkinState final : public State {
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

 private:
  void setState(const std::string& status, const std::string& event) {
    std::lock_guard<std::mutex> l(mu_);
    if (exited_) throw Crash("checkin " + status + " for exited " + name_);
    std::string stored = Update(name_, status, event);
    if (status == "Exited") exited_ = true;
    if (cb_) cb_(stored);
  }

  const std::string name_;
  std::mutex mu_;
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
};

}  // namespace

void SetClock(Clock* clock) { g_clock.store(clock); }
Clock& GetClock() {
  Clock* c = g_clock.load();
  return c ? *c : RealClock();
}

std::string Update(const std::string& name, const std::string& status, const std::string& event) {
  int64_t now = GetClock().UnixSeconds();
  std::lock_guard<std::mutex> l(g_mu);
  auto& t = table();
  std::string stored = status;
  if (status == "Exited") {
    auto it = t.find(name);
    std::string prev = it == t.end() ? "" : it->second.Status;
    if (it == t.end() || prev == "OK" || prev == "Started" || prev == "ExitedOK")
      stored = "ExitedOK";
    else if (prev == "Warn" || prev == "ExitedWarn")
      stored = "ExitedWarn";
    else
      stored = "Exited";
  }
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

StatePtr Start(const std::string& name) { return StartWithTimeout(name, Duration::zero()); }

StatePtr StartWithTimeout(const std::string& name, Duration /*timeout*/) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<checkinState>(name);
  Update(name, "Started", "");
  return s;
}

}  // namespace qn::agents::checkin
