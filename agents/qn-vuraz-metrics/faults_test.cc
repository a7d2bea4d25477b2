// Fault detection with scripted detectors: what reaches the tracker, the API and the sample
// queue at which observation; the throughput rules; what the detectors are fed.
#include "agents/qn-vuraz-metrics/faults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include "base/testing/testing.h"
#include "log/log.h"
#include "log/logtest/logtest.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

using namespace std::chrono_literals;
using api_client::Event;
using base::testing::Eventually;
using qn::faultwatch::Fault;
using status::faultObservation;

constexpr double kNone = -1;  // a scripted step without a fault
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reports the scripted severities in turn (kNone: no fault) and records what it was fed.
class Scripted final : public qn::faultwatch::detector::Detector {
 public:
  Scripted(std::string name, std::deque<double> script, std::vector<std::pair<double, double>>* fed)
      : name_(std::move(name)), script_(std::move(script)), fed_(fed) {}
  std::optional<Fault> Update(double tput, double conc) override {
    if (fed_) fed_->push_back({tput, conc});
    if (script_.empty()) return std::nullopt;
    const double s = script_.front();
    script_.pop_front();
    if (s == kNone) return std::nullopt;
    return Fault{.Detector = name_, .Severity = s};
  }

 private:
  std::string name_;
  std::deque<double> script_;
  std::vector<std::pair<double, double>>* fed_;
};

struct Seen {
  std::string category;
  double duration, score;
  std::string message;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.category << " " << s.duration << " " << s.score << " " << s.message;
}

struct Outcome {
  std::vector<Seen> tracker, api;
  std::map<Ts, double> counts;  // second -> "vuraz.status.quarnell_faults"
  std::vector<Event> raw;       // the tracker's copies as they came
};

constexpr Ts kFirst = 1000;
constexpr uint64_t kHost = 42;

// Feeds n observations, one a second from kFirst, to detectFaultsWith with the scripts, then
// closes the observation queue.
Outcome runScripts(const std::map<std::string, std::deque<double>>& scripts, int n,
                   bool send_faults = true) {
  faultwatch::FaultDetector fd;
  for (const auto& [name, script] : scripts)
    fd.AddDetector(name, std::make_unique<Scripted>(name, script, nullptr));
  Chan<faultObservation> obs(n);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(obs.TrySend({Ts(kFirst + i), 5, 100.0 * i}), ChanStatus::kOk);
  obs.Close();
  Chan<core::telemetry::Sample> samples(100);
  Chan<Event> events(40), tracker(40);
  FakeClock clock;
  detectFaultsWith(fd, {.host = kHost, .send_faults = send_faults}, obs, samples, events, tracker,
                   clock);
  Outcome r;
  auto seen = [](const Event& e) { return Seen{e.Category, e.Duration, e.Score, e.Message}; };
  while (auto e = tracker.TryRecv()) {
    r.tracker.push_back(seen(*e));
    r.raw.push_back(*e);
  }
  while (auto e = events.TryRecv()) r.api.push_back(seen(*e));
  while (auto s = samples.TryRecv()) {
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Points.size(), 1u);
    const auto& p = s->Points.at(kFaultCountMetric);
    EXPECT_EQ(p.Type, 'c');
    r.counts[s->Timestamp] = p.Value;
  }
  return r;
}

std::string msg(const char* d, const char* s) {
  return fmt::format("Cassandra Server Stall - Duration {}s, Severity {}", d, s);
}

TEST(DetectFaults, ScriptedFaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::deque<double>> scripts;
    int observations;
    bool send_faults;
    std::vector<Seen> tracker, api;
    std::map<Ts, double> counts;
  };
  const Case cases[] = {
      {"stall of five observations",
       {{"stall", {kNone, 7, 9, 8, 6.5, 6.1}}},
       8,
       true,
       {{"stall", 1, 7, msg("1.00", "7.00")}},
       {{"stall", 5, 9, msg("5.00", "9.00")}},
       {{kFirst + 6, 1}}},
      {"send-faults off: the count only",
       {{"stall", {kNone, 7, 9, 8, 6.5, 6.1}}},
       8,
       false,
       {{"stall", 1, 7, msg("1.00", "7.00")}},
       {},
       {{kFirst + 6, 1}}},
      {"stall and pile-up overlapping",
       {{"stall", {7, 8}}, {"pile-up", {kNone, 10, 12}}},
       4,
       true,
       {{"stall", 1, 7, msg("1.00", "7.00")}, {"pile-up", 1, 10, msg("1.00", "10.00")}},
       {{"stall", 2, 8, msg("2.00", "8.00")}, {"pile-up", 2, 12, msg("2.00", "12.00")}},
       {{kFirst + 2, 1}, {kFirst + 3, 1}}},
      {"stall and pile-up at once",
       {{"stall", {7, 8}}, {"pile-up", {10, 12}}},
       3,
       true,
       {{"pile-up", 1, 10, msg("1.00", "10.00")}, {"stall", 1, 7, msg("1.00", "7.00")}},
       {{"pile-up", 2, 12, msg("2.00", "12.00")}, {"stall", 2, 8, msg("2.00", "8.00")}},
       {{kFirst + 2, 2}}},
      {"queue closes mid-fault: nothing ended",
       {{"stall", {kNone, 7, 9, 8}}},
       4,
       true,
       {{"stall", 1, 7, msg("1.00", "7.00")}},
       {},
       {}},
      {"infinite and NaN severities are capped",
       {{"stall", {kInf, 8}}, {"pile-up", {kNaN}}},
       3,
       true,
       {{"pile-up", 1, 1e6, msg("1.00", "1000000.00")},
        {"stall", 1, 1e6, msg("1.00", "1000000.00")}},
       {{"pile-up", 1, 1e6, msg("1.00", "1000000.00")},
        {"stall", 2, 1e6, msg("2.00", "1000000.00")}},
       {{kFirst + 1, 1}, {kFirst + 2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = runScripts(c.scripts, c.observations, c.send_faults);
    EXPECT_EQ(r.tracker, c.tracker);
    EXPECT_EQ(r.api, c.api);
    EXPECT_EQ(r.counts, c.counts);
    for (const auto& e : r.raw) {
      EXPECT_EQ(e.Host, kHost);
      EXPECT_EQ(e.Type, "Cassandra Server Stall");
      EXPECT_EQ(e.Metric, "vuraz.status.cql.statements.executed.tput");
      EXPECT_EQ(e.Level, "warn");
      EXPECT_EQ(e.UUID.size(), 32u);
      EXPECT_TRUE(api_client::EncodeJson(api_client::ToJson(e)));
    }
  }
}

TEST(DetectFaults, StartOfTheEventIsTheFirstFaultySecond) {
  Outcome r = runScripts({{"stall", {kNone, kNone, 7, 9}}}, 5);
  ASSERT_EQ(r.raw.size(), 1u);
  EXPECT_EQ(r.raw[0].Start, kFirst + 2);
}

TEST(DetectFaults, FaultInProgressIsLoggedAtEveryFaultyObservation) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped);
  auto saved = log::Writer().GetSink();
  log::Writer().SetSink(sink);
  (void)runScripts({{"stall", {7, 8, kNone, 9}}}, 5);
  log::Writer().SetSink(saved);
  EXPECT_EQ(sink->Lines(), std::vector<std::string>(3, "[INFO] fault in progress"));
}

TEST(Throughput, Rules) {
  struct Step {
    Ts t;
    double total, tput;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first observation", {{10, 1000, 0}}},
      {"1000 to 1600 over 10 to 13", {{10, 1000, 0}, {13, 1600, 200}}},
      {"a drop, then counting again", {{10, 1000, 0}, {11, 500, 0}, {12, 600, 100}}},
      {"same second", {{10, 1000, 0}, {10, 1100, 0}, {11, 1200, 100}}},
      {"earlier second", {{10, 1000, 0}, {9, 1100, 0}, {11, 1300, 100}}},
      {"unchanged total", {{10, 1000, 0}, {11, 1000, 0}}},
      {"NaN total", {{10, 1000, 0}, {11, kNaN, 0}, {12, 1100, 0}, {13, 1200, 100}}},
      {"infinite total", {{10, 1000, 0}, {11, kInf, kInf}, {12, 1100, 0}, {13, 1200, 100}}},
      {"time stamp 0 is no previous one", {{0, 1000, 0}, {1, 1100, 0}, {2, 1200, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throughputDeriver d;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.t);
      EXPECT_EQ(d.Next(s.t, s.total), s.tput);
    }
  }
}

// Infinite throughput or concurrency reaches the detectors as NaN; finite values as they are.
TEST(DetectFaults, DetectorsSeeNoInfinity) {
  std::vector<std::pair<double, double>> fed;
  faultwatch::FaultDetector fd;
  fd.AddDetector("stall", std::make_unique<Scripted>("stall", std::deque<double>{}, &fed));
  Chan<faultObservation> obs(10);
  const faultObservation in[] = {
      {10, 5, 1000}, {11, kInf, 1200}, {12, -kInf, kInf}, {13, 7, 100}, {14, 8, 400}};
  for (const auto& o : in) ASSERT_EQ(obs.TrySend(o), ChanStatus::kOk);
  obs.Close();
  Chan<core::telemetry::Sample> samples(1);
  Chan<Event> events(1), tracker(1);
  FakeClock clock;
  detectFaultsWith(fd, {}, obs, samples, events, tracker, clock);
  ASSERT_EQ(fed.size(), 5u);
  EXPECT_EQ(fed[0], (std::pair<double, double>(0.0, 5.0)));
  EXPECT_EQ(fed[1].first, 200);
  EXPECT_TRUE(std::isnan(fed[1].second));
  EXPECT_TRUE(std::isnan(fed[2].first));
  EXPECT_TRUE(std::isnan(fed[2].second));
  EXPECT_EQ(fed[3], (std::pair<double, double>(0.0, 7.0)));
  EXPECT_EQ(fed[4], (std::pair<double, double>(300.0, 8.0)));
}

// The two tasks: the poller's Offer feeds the detectors itself; only an observation with
// events or a count to hand on wakes the hand-off task, and while that task is busy (or
// before it runs) an observation is refused before any detector sees it.
TEST(FaultPipeline, OnlyHandOffsWakeTheHandOffTaskAndABusyOneRefusesObservations) {
  std::vector<std::pair<double, double>> fed;
  faultwatch::FaultDetector fd;
  fd.AddDetector("stall", std::make_unique<Scripted>(
                              "stall", std::deque<double>{kNone, 7, 9, kNone, kNone}, &fed));
  faultPipeline p(fd, {.host = kHost});
  Chan<core::telemetry::Sample> samples(10);
  Chan<Event> events(40), tracker(1);
  ASSERT_EQ(tracker.TrySend(Event{}), ChanStatus::kOk);  // the tracker's queue is full
  FakeClock clock;
  auto obs = [](int i) { return faultObservation{Ts(kFirst + i), 5, 100.0 * i}; };

  EXPECT_FALSE(p.Offer(obs(0)));  // no hand-off task yet
  EXPECT_TRUE(fed.empty());
  std::thread task([&] { p.Run(samples, events, tracker, clock); });
  ASSERT_TRUE(Eventually([&] { return p.Idle(); })) << "the hand-off task never began waiting";

  EXPECT_TRUE(p.Offer(obs(1)));  // quiet: the hand-off task is not woken
  EXPECT_TRUE(p.Idle());
  EXPECT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].first, 0);  // the first throughput: nothing before it

  EXPECT_TRUE(p.Offer(obs(2)));  // a stall begins: its event goes to the tracker's full queue
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(p.Idle());
  EXPECT_FALSE(p.Offer(obs(3)));  // busy: refused, and the detector never sees it
  EXPECT_EQ(fed.size(), 2u);
  clock.Advance(faultwatch::kForwardBudget);  // the event's share runs out: dropped
  ASSERT_TRUE(Eventually([&] { return p.Idle(); }))
      << "the hand-off task never went idle again after its event's share ran out";

  EXPECT_TRUE(p.Offer(obs(4)));  // still in the stall (9): nothing new to hand on
  EXPECT_TRUE(p.Idle());
  EXPECT_EQ(fed.back().first, 100);  // the total over two seconds, the refused one skipped
  EXPECT_TRUE(p.Offer(obs(5)));      // the stall ends: its event and the count go
  auto ended = RealClock().RecvFor(events, 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Category, "stall");
  EXPECT_EQ(ended->Duration, 2);
  EXPECT_EQ(ended->Score, 9);
  EXPECT_EQ(ended->Message, msg("2.00", "9.00"));
  auto count = RealClock().RecvFor(samples, 10s);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Timestamp, kFirst + 5);
  EXPECT_EQ(count->Points.at(kFaultCountMetric).Value, 1);

  p.Close();
  task.join();
  EXPECT_FALSE(p.Idle());
  EXPECT_FALSE(p.Offer(obs(6)));  // the hand-off task has ended
  EXPECT_EQ(fed.size(), 4u);
  ASSERT_TRUE(tracker.TryRecv());  // only the event that was there before
  EXPECT_FALSE(tracker.TryRecv());
}

TEST(DetectFaults, PileUpDetectorOnlyWhenNotDisabled) {
  for (bool disabled : {true, false}) {
    faultwatch::FaultDetector fd;
    registerDetectors(fd, disabled);
    std::vector<std::string> names;
    for (const auto& [name, d] : fd.detectors()) names.push_back(name);
    const std::vector<std::string> want =
        disabled ? std::vector<std::string>{"stall"} : std::vector<std::string>{"pile-up", "stall"};
    EXPECT_EQ(names, want);
  }
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
