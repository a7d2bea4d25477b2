// Feature states: the set rules, the Ok override, attributes and the check-in mirror.
#include "agents/features/features.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/task/task.h"
#include "log/log.h"

namespace qn::agents::features {
namespace {

using S = ServiceState;
using Sev = ServiceStateSeverity;

// Log sink that appends every written line to one string so a test can search the output; the
// mutex covers writes from other threads.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    all_ += line;
  }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// Isolates each test: the registry starts empty, the package clock is a fake that moves only when
// advanced, and log output goes to a fresh capture sink.
class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::Reset();
    // From here on nowTs reads the fake clock, so time stamps in the tests are exact.
    SetClock(&clock_);
    sink_ = std::make_shared<CaptureSink>();
    // Saved so that TearDown can put the previous sink back.
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order; SetClock(nullptr) returns the package to the real clock.
    log::Writer().SetSink(saved_);
    SetClock(nullptr);
    detail::Reset();
  }

  FakeClock clock_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> saved_;
};

// The crash text of fn, or "" when it does not crash.
std::string crashOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Crash& c) {
    return c.message();
  }
  return "";
}

// Checks published names and default severities across the enum, plus the raw values 0, 10 and
// 255, which must print as "?".
TEST(FeatureNames, StatesAndSeverities) {
  struct Case {
    uint8_t v;
    const char* state;
    const char* def;  // default severity's name
  };
  const Case cases[] = {
      {0, "?", "?"},
      {1, "Uninitialized", "info"},
      {2, "Unsupported", "info"},
      {3, "Disabled", "info"},
      {4, "Initializing", "info"},
      {5, "Cancelled", "info"},
      {6, "Ok", "info"},
      {7, "SetupRequired", "warn"},
      {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},
      {10, "?", "?"},
      {255, "?", "?"},
  };
  for (const auto& c : cases) {
    // S(c.v) casts raw bytes, including values that no enumerator names.
    EXPECT_EQ(String(S(c.v)), c.state) << int(c.v);
    EXPECT_EQ(String(DefaultSeverity(S(c.v))), c.def) << int(c.v);
  }
  // Severity 0 (kDefault) and 4 have no name.
  const char* sev[] = {"?", "info", "warn", "error", "?"};
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(String(Sev(i)), sev[i]) << int(i);
  EXPECT_EQ(String(Sev(200)), "?");
}

// Each case builds one feature, applies the optional start state and override, and clears the
// changed flag before running the call. It then checks the resulting state, severity and extra,
// whether the flag was raised, and the crash text.
TEST_F(FeaturesTest, StateTable) {
  struct Start {
    S state;
    Sev sev;
    std::string extra;
  };
  struct Case {
    const char* name;
    std::optional<Start> start;     // set first, then the changed flag is cleared
    std::optional<Start> override;  // OverrideOkState after the start
    std::function<void(Feature&)> call;
    S state;
    Sev sev;
    std::string extra;
    bool changed;
    std::string crash;
  };
  const Case cases[] = {
      {"ok from fresh",
       {},
       {},
       [](Feature& f) { f.SetState(S::kOk); },
       S::kOk,
       Sev::kInfo,
       "",
       true,
       ""},
      {"failed takes error",
       {},
       {},
       [](Feature& f) { f.SetState(S::kFailed); },
       S::kFailed,
       Sev::kError,
       "",
       true,
       ""},
      {"extra stored with a new state",
       {},
       {},
       [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "timeout"); },
       S::kTemporaryFailure,
       Sev::kWarn,
       "timeout",
       true,
       ""},
      {"same state and severity keep the old extra",
       Start{S::kTemporaryFailure, Sev::kDefault, "x"},
       {},
       [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "timeout"); },
       S::kTemporaryFailure,
       Sev::kWarn,
       "x",
       false,
       ""},
      {"explicit default severity equals default",
       Start{S::kTemporaryFailure, Sev::kDefault, "x"},
       {},
       [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, Sev::kWarn, "y"); },
       S::kTemporaryFailure,
       Sev::kWarn,
       "x",
       false,
       ""},
      {"new severity takes the new extra",
       Start{S::kTemporaryFailure, Sev::kDefault, "x"},
       {},
       [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, Sev::kError, "y"); },
       S::kTemporaryFailure,
       Sev::kError,
       "y",
       true,
       ""},
      {"ok drops the extra",
       {},
       {},
       [](Feature& f) { f.SetStateExtra(S::kOk, Sev::kDefault, "extra"); },
       S::kOk,
       Sev::kInfo,
       "",
       true,
       ""},
      {"override replaces ok",
       {},
       Start{S::kInitializing, Sev::kDefault, ""},
       [](Feature& f) { f.SetState(S::kOk); },
       S::kInitializing,
       Sev::kInfo,
       "",
       true,
       ""},
      {"override brings its severity and extra",
       {},
       Start{S::kSetupRequired, Sev::kError, "grant"},
       [](Feature& f) { f.SetStateExtra(S::kOk, Sev::kWarn, "ignored"); },
       S::kSetupRequired,
       Sev::kError,
       "grant",
       true,
       ""},
      {"override acts on ok only",
       {},
       Start{S::kSetupRequired, Sev::kDefault, ""},
       [](Feature& f) { f.SetState(S::kFailed); },
       S::kFailed,
       Sev::kError,
       "",
       true,
       ""},
      {"override removed",
       {},
       Start{S::kInitializing, Sev::kDefault, ""},
       [](Feature& f) {
         // With the override removed before the set, Ok goes through with its default severity
         // info.
         f.OverrideOkState(S::kUninitialized, Sev::kDefault, "");
         f.SetState(S::kOk);
       },
       S::kOk,
       Sev::kInfo,
       "",
       true,
       ""},
      {"override alone changes nothing",
       Start{S::kOk, Sev::kDefault, ""},
       {},
       [](Feature& f) { f.OverrideOkState(S::kFailed, Sev::kDefault, "x"); },
       S::kOk,
       Sev::kInfo,
       "",
       false,
       ""},
      {"if: current matches",
       Start{S::kInitializing, Sev::kDefault, ""},
       {},
       [](Feature& f) { f.SetStateIf(S::kInitializing, S::kOk, Sev::kDefault, ""); },
       S::kOk,
       Sev::kInfo,
       "",
       true,
       ""},
      {"if: current differs",
       Start{S::kFailed, Sev::kDefault, ""},
       {},
       [](Feature& f) { f.SetStateIf(S::kInitializing, S::kOk, Sev::kDefault, ""); },
       S::kFailed,
       Sev::kError,
       "",
       false,
       ""},
      {"if not: current matches",
       Start{S::kFailed, Sev::kDefault, ""},
       {},
       [](Feature& f) { f.SetStateIfNot(S::kFailed, S::kOk, Sev::kDefault, ""); },
       S::kFailed,
       Sev::kError,
       "",
       false,
       ""},
      {"if not: current differs",
       Start{S::kInitializing, Sev::kDefault, ""},
       {},
       [](Feature& f) { f.SetStateIfNot(S::kFailed, S::kOk, Sev::kDefault, ""); },
       S::kOk,
       Sev::kInfo,
       "",
       true,
       ""},
      {"uninitialized cannot be set",
       {},
       {},
       [](Feature& f) { f.SetState(S::kUninitialized); },
       S::kUninitialized,
       Sev::kDefault,
       "",
       false,
       "invalid state"},
      {"state above 9",
       {},
       {},
       [](Feature& f) { f.SetState(S(10)); },
       S::kUninitialized,
       Sev::kDefault,
       "",
       false,
       "invalid state"},
      {"severity 4",
       {},
       {},
       [](Feature& f) { f.SetStateExtra(S::kOk, Sev(4), ""); },
       S::kUninitialized,
       Sev::kDefault,
       "",
       false,
       "invalid state"},
      {"if with severity 4",
       {},
       {},
       [](Feature& f) { f.SetStateIf(S::kFailed, S::kOk, Sev(4), ""); },
       S::kUninitialized,
       Sev::kDefault,
       "",
       false,
       "invalid state"},
      {"override with state 0",
       {},
       {},
       [](Feature& f) { f.OverrideOkState(S(0), Sev::kDefault, ""); },
       S::kUninitialized,
       Sev::kDefault,
       "",
       false,
       "invalid state"},
      {"override with severity 4",
       {},
       {},
       [](Feature& f) { f.OverrideOkState(S::kOk, Sev(4), ""); },
       S::kUninitialized,
       Sev::kDefault,
       "",
       false,
       "invalid state"},
      {"override with uninitialized accepted",
       {},
       {},
       [](Feature& f) { f.OverrideOkState(S::kUninitialized, Sev::kDefault, ""); },
       S::kUninitialized,
       Sev::kDefault,
       "",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each case, so no case sees the previous case's feature or flag.
    detail::Reset();
    FeaturePtr f = Register("f", "d");
    if (c.start) f->SetStateExtra(c.start->state, c.start->sev, c.start->extra);
    if (c.override) f->OverrideOkState(c.override->state, c.override->sev, c.override->extra);
    (void)detail::TakeChanged();
    // Crash cases expect the feature untouched, still Uninitialized with severity kDefault, since
    // validation throws before anything is stored.
    EXPECT_EQ(crashOf([&] { c.call(*f); }), c.crash);
    auto got = detail::Get("f");
    // Compared through String so that a failure prints readable names.
    EXPECT_EQ(String(got.state), String(c.state));
    EXPECT_EQ(String(got.severity), String(c.sev));
    EXPECT_EQ(got.extra, c.extra);
    EXPECT_EQ(detail::TakeChanged(), c.changed);
  }
}

// Traces the time stamps under the fake clock: registration at t0 puts both stamps at t0 with no
// reports. Ok at t0+5 starts the state, and the repeat at t0+10 raises the count to 2.
TEST_F(FeaturesTest, RegisterAndTimeStamps) {
  Ts t0 = static_cast<Ts>(clock_.UnixSeconds());
  FeaturePtr f = Register("DB Connection", "database link");
  EXPECT_TRUE(detail::TakeChanged());
  auto s = detail::Get("DB Connection");
  EXPECT_EQ(s.state, S::kUninitialized);
  // A fresh feature's severity is kDefault, which has no name.
  EXPECT_EQ(String(s.severity), "?");
  EXPECT_EQ(s.starting_ts, t0);
  EXPECT_EQ(s.last_ts, t0);
  EXPECT_EQ(s.total_reports, 0u);

  clock_.Advance(std::chrono::seconds(5));
  f->SetState(S::kOk);
  clock_.Advance(std::chrono::seconds(5));
  f->SetState(S::kOk);  // same state: only the last time stamp and the count move
  s = detail::Get("DB Connection");
  EXPECT_EQ(s.starting_ts, t0 + 5);
  EXPECT_EQ(s.last_ts, t0 + 10);
  EXPECT_EQ(s.total_reports, 2u);

  // The if-forms that do not apply count nothing.
  f->SetStateIf(S::kFailed, S::kFailed, Sev::kDefault, "");
  // The condition Failed does not hold for the current Ok, so the count stays 2.
  EXPECT_EQ(detail::Get("DB Connection").total_reports, 2u);

  // A second registration replaces the first in the registry; the old handle still works
  // on its own feature.
  FeaturePtr g = Register("DB Connection", "again");
  EXPECT_EQ(detail::Get("DB Connection").state, S::kUninitialized);
  f->SetState(S::kFailed);
  // Failed went to the old handle's own feature; Get still returns the newly registered one.
  EXPECT_EQ(detail::Get("DB Connection").state, S::kUninitialized);
}

// Walks the attribute rules through the changed flag: only a stored value raises it, and a missing
// name reads as empty once the map exists.
TEST_F(FeaturesTest, Attributes) {
  FeaturePtr f = Register("f", "");
  (void)detail::TakeChanged();
  // The clock moves so the last time stamp check shows that an attribute write updated it.
  clock_.Advance(std::chrono::seconds(3));
  // The first attribute is stored even with an empty value.
  f->SetAttribute("a", "");
  EXPECT_TRUE(detail::TakeChanged());
  f->SetAttribute("a", "");
  EXPECT_FALSE(detail::TakeChanged());
  f->SetAttribute("b", "");  // absent reads as empty: nothing to change
  EXPECT_FALSE(detail::TakeChanged());
  f->SetAttribute("a", "1");
  EXPECT_TRUE(detail::TakeChanged());
  f->SetAttribute("a", "1");
  EXPECT_FALSE(detail::TakeChanged());
  auto s = detail::Get("f");
  EXPECT_EQ(s.attributes, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(s.last_ts, static_cast<Ts>(clock_.UnixSeconds()));
  // Attribute writes never count as reports.
  EXPECT_EQ(s.total_reports, 0u);
  EXPECT_EQ(crashOf([&] { f->SetAttribute("", "x"); }), "blank attributes not allowed");
}

// A task handle that lets the test call its subscriber with any status text.
class FakeState final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit(bool) override {}
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  // Keeps only the latest subscriber.
  void Subscribe(std::function<void(const std::string&)> cb) override { cb_ = std::move(cb); }
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  // Calls the subscriber synchronously, so the feature is updated when Report returns; it must
  // follow MirrorCheckin, since cb_ starts empty.
  void Report(const std::string& status) { cb_(status); }

 private:
  std::string name_ = "fake";
  std::function<void(const std::string&)> cb_;
};

// Each known status text maps to one state with its default severity; only Unfinished and Timeout
// carry extra text.
TEST_F(FeaturesTest, MirrorTable) {
  struct Case {
    const char* status;
    S state;
    const char* extra;
  };
  const Case cases[] = {
      {"Started", S::kInitializing, ""},
      {"OK", S::kOk, ""},
      {"Warn", S::kTemporaryFailure, ""},
      {"Error", S::kTemporaryFailure, ""},
      {"Unfinished", S::kTemporaryFailure, "incorrect or missing db credentials"},
      {"Timeout", S::kTemporaryFailure, "timeout"},
      {"ExitedOK", S::kCancelled, ""},
      {"ExitedWarn", S::kFailed, ""},
      {"Exited", S::kFailed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    detail::Reset();
    // A new feature and task per case, so each status is mirrored from Uninitialized.
    FeaturePtr f = Register("f", "");
    FakeState task;
    f->MirrorCheckin(task);
    task.Report(c.status);
    auto s = detail::Get("f");
    EXPECT_EQ(String(s.state), String(c.state));
    EXPECT_EQ(s.severity, DefaultSeverity(c.state));
    EXPECT_EQ(s.extra, c.extra);
  }

  detail::Reset();
  FeaturePtr f = Register("f", "");
  FakeState task;
  f->MirrorCheckin(task);
  task.Report("OK");
  // An unknown status leaves the earlier Ok in place and logs a warning naming it; the expected
  // line includes the process id that the logger prefixes.
  task.Report("Paused");
  EXPECT_EQ(detail::Get("f").state, S::kOk);
  EXPECT_NE(sink_->All().find("[WARN] pid[" + std::to_string(getpid()) +
                              "] MirrorCheckin: unknown checkin state Paused"),
            std::string::npos)
      << sink_->All();
}

// Through a real task handle: a crash unwinding through the guard goes Error then Exited;
// a task that ends after OK is cancelled.
TEST_F(FeaturesTest, MirrorOfRealTasks) {
  FeaturePtr crashing = Register("crashing", "");
  FeaturePtr ending = Register("ending", "");
  {
    auto st = checkin::Start("featuresMirrorCrash");
    // Subscribed before any status is reported, so the feature sees the whole sequence.
    crashing->MirrorCheckin(*st);
    try {
      checkin::ExitGuard g(st);
      st->Ok();
      // The throw leaves the guard's scope during unwinding; the feature's final state is read
      // after the catch.
      throw Crash("boom");
    } catch (const Crash&) {
    }
  }
  EXPECT_EQ(detail::Get("crashing").state, S::kFailed);
  {
    auto st = checkin::Start("featuresMirrorEnd");
    ending->MirrorCheckin(*st);
    checkin::ExitGuard g(st);
    st->Ok();
    // Inside the guard's scope only Ok has been reported; Cancelled appears only after the block
    // ends.
    EXPECT_EQ(detail::Get("ending").state, S::kOk);
  }
  EXPECT_EQ(detail::Get("ending").state, S::kCancelled);

  // The crash passes through TemporaryFailure: follow it step by step on a third task.
  FeaturePtr steps = Register("steps", "");
  auto st = checkin::Start("featuresMirrorSteps");
  // Reports made directly on the handle, without a guard, so each status can be counted.
  steps->MirrorCheckin(*st);
  st->Ok();
  st->Exit(true);  // a crash in flight: "Error", then "Exited"
  auto s = detail::Get("steps");
  EXPECT_EQ(s.state, S::kFailed);
  EXPECT_EQ(s.total_reports, 3u);  // OK, Error (TemporaryFailure), Exited (Failed)
}

// Mirrored tasks, direct sets and the publisher's snapshot from several tasks at once (run
// under ThreadSanitizer: data races and lock-order inversions).
TEST_F(FeaturesTest, ConcurrentUse) {
  // Four threads share the feature lock: a check-in handle mirrored into a, direct sets and
  // attribute writes on b, a publisher without a client, and repeated registrations of c0..c4.
  FeaturePtr a = Register("a", "");
  FeaturePtr b = Register("b", "");
  auto st = checkin::Start("featuresConcurrent");
  a->MirrorCheckin(*st);
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    // Alternating Ok and Warn reports on the handle drive the mirrored feature a, taking the
    // check-in lock and then the feature lock.
    for (int i = 0; i < 500; ++i) i % 2 ? st->Ok() : st->Warn("w");
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      // Alternating Failed and Ok with extra "x": the extra is stored on Failed and dropped on Ok,
      // so each iteration is a real change.
      b->SetStateExtra(i % 2 ? S::kOk : S::kFailed, Sev::kDefault, "x");
      // Values cycle through 0, 1, 2, so most writes store a new value and mark the registry
      // changed.
      b->SetAttribute("n", std::to_string(i % 3));
    }
  });
  ts.emplace_back([&] {
    // A null client makes the publisher only log. Built at 0 its due time is 15, and ticks 20 s
    // apart always reach the next due time (t+15 or t+3), so every tick takes the lock.
    detail::Publisher p("agent", 1, nullptr, 0);
    for (int i = 0; i < 500; ++i) p.OnTick(100 + i * 20);
  });
  ts.emplace_back([&] {
    // Re-registering five names replaces map entries while the publisher walks the map under the
    // same lock.
    for (int i = 0; i < 100; ++i) Register("c" + std::to_string(i % 5), "");
  });
  for (auto& t : ts) t.join();
  // There is nothing to assert: the check is that the threads finish without a crash or deadlock.
  SUCCEED();
}

}  // namespace
}  // namespace qn::agents::features
