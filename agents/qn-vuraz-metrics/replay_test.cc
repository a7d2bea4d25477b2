// A stall recorded from the sandbox node, replayed fast through fault detection: the faults
// come where the independent reference of the formulas (faultwatch/detector/stall/
// stall_reference.py, run by python3: labelled "peer") puts them, and the new fault's event
// travels writer -> fault file -> a sibling's tracker, which hands it on and deletes it.
//
// testdata/stall-recording.txt was recorded with
//   QN_SOURCE_DIR=$PWD build/agents/qn-vuraz-metrics/record_observations 300 30 60
// (5 min normal, 30 s stalled, 1 min normal; one observation a second).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/faultwatch/tracker/tracker.h"
#include "agents/qn-vuraz-metrics/faults.h"
#include "base/testing/testing.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

using namespace std::chrono_literals;
using api_client::Event;
using status::faultObservation;

std::vector<faultObservation> recording() {
  const char* src = std::getenv("QN_SOURCE_DIR");
  EXPECT_NE(src, nullptr);
  std::ifstream f(std::string(src ? src : ".") +
                  "/agents/qn-vuraz-metrics/testdata/stall-recording.txt");
  std::vector<faultObservation> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    faultObservation o;
    in >> o.timestamp >> o.conc >> o.total;
    EXPECT_FALSE(in.fail()) << line;
    out.push_back(o);
  }
  return out;
}

struct RefFault {
  size_t n;  // observation number from 1
  double severity;
};

// The reference's faults for the series of (throughput, concurrency).
std::vector<RefFault> reference(const std::vector<std::pair<double, double>>& series) {
  const std::string script =
      std::string(std::getenv("QN_SOURCE_DIR")) + "/faultwatch/detector/stall/stall_reference.py";
  base::testing::TempDir dir;
  {
    std::ofstream f(dir.File("in"));
    for (const auto& [t, c] : series) f << fmt::format("{:a} {:a}\n", t, c);
  }
  auto r = base::testing::RunProgram(
      {"sh", "-c",
       fmt::format("python3 '{}' default < '{}' > '{}'", script, dir.File("in"), dir.File("out"))});
  EXPECT_TRUE(r) << "reference failed (is python3 installed?): " << r.error().message();
  std::vector<RefFault> out;
  std::ifstream f(dir.File("out"));
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    RefFault rf;
    std::string sev;
    in >> rf.n >> sev;
    rf.severity = std::strtod(sev.c_str(), nullptr);
    out.push_back(rf);
  }
  return out;
}

TEST(StallReplay, FaultsWhereTheReferencePutsThemAndTheFileReachesASibling) {
  const auto obs = recording();
  ASSERT_EQ(obs.size(), 390u);

  // What the detectors are fed, computed as fault detection computes it.
  std::vector<std::pair<double, double>> series;
  throughputDeriver d;
  for (const auto& o : obs) series.push_back({d.Next(o.timestamp, o.total), o.conc});
  const auto ref = reference(series);
  ASSERT_FALSE(ref.empty()) << "the recorded stall gives no fault";

  // The reference's faults as events: each run of consecutive faulty observations is one,
  // ended by the first observation without a fault.
  struct Want {
    Ts start;
    double duration, score;
    bool ended;
  };
  std::vector<Want> want;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double s = std::min(ref[i].severity, faultwatch::kMaxScore);
    if (i > 0 && ref[i].n == ref[i - 1].n + 1) {
      want.back().duration += 1;
      want.back().score = std::max(want.back().score, s);
    } else {
      want.push_back({obs[ref[i].n - 1].timestamp, 1, s, false});
    }
    want.back().ended = ref[i].n < obs.size();
  }
  // The stall was switched on for observations 301..330: the first fault lies in it.
  EXPECT_GE(ref.front().n, 301u);
  EXPECT_LE(ref.front().n, 330u);

  Chan<faultObservation> in(obs.size());
  for (const auto& o : obs) ASSERT_EQ(in.TrySend(o), ChanStatus::kOk);
  in.Close();
  Chan<core::telemetry::Sample> samples(400);
  Chan<Event> events(40), tracker(40);
  faultwatch::FaultDetector fd;
  registerDetectors(fd, true);
  FakeClock clock;
  detectFaultsWith(fd, {.host = 42}, in, samples, events, tracker, clock);

  std::vector<Event> began, ended;
  while (auto e = tracker.TryRecv()) began.push_back(*e);
  while (auto e = events.TryRecv()) ended.push_back(*e);
  ASSERT_EQ(began.size(), want.size());
  size_t k = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(began[i].Start, want[i].start);
    EXPECT_EQ(began[i].Duration, 1);
    EXPECT_EQ(began[i].Category, "stall");
    if (!want[i].ended) continue;
    ASSERT_LT(k, ended.size());
    EXPECT_EQ(ended[k].UUID, began[i].UUID);
    EXPECT_EQ(ended[k].Duration, want[i].duration);
    EXPECT_DOUBLE_EQ(ended[k].Score, want[i].score);
    EXPECT_EQ(ended[k].Message,
              fmt::format("Cassandra Server Stall - Duration {:.2f}s, Severity {:.2f}",
                          want[i].duration, want[i].score));
    ++k;
  }
  EXPECT_EQ(k, ended.size());

  // The first event: our writer's file, then a sibling's reader.
  base::testing::TempDir dir;
  faultwatch::tracker::Tracker writer{.NotifyDir = dir.path(),
                                      .FaultFileName = "qn-vuraz-metrics-%s.fault",
                                      .Host = 42,
                                      .AgentName = "qn-vuraz-metrics"};
  faultwatch::tracker::Tracker sibling{.NotifyDir = dir.path(),
                                       .FaultFileName = "qn-other-agent-%s.fault",
                                       .Host = 42,
                                       .AgentName = "qn-other-agent"};
  const Time last_tick = core::ts::Time(began[0].Start);
  writer.recordFault(began[0], last_tick);
  const std::string file = dir.File("qn-vuraz-metrics-" + began[0].UUID + ".fault");
  ASSERT_TRUE(std::filesystem::exists(file));
  checkin::SetClock(&clock);
  auto state = checkin::Start("tracker.detectFaults");
  Chan<Event> notes(5);
  // The file's modification time is now; the sibling's ticks follow the real clock.
  const Time t0 = RealClock().Now();
  for (int i = 1; i <= 7; ++i) {
    sibling.scan(t0 + std::chrono::seconds(i), notes, *state);
    EXPECT_EQ(std::filesystem::exists(file), i < 7) << i;
  }
  auto got = notes.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(api_client::ToJson(*got), api_client::ToJson(began[0]));
  EXPECT_FALSE(notes.TryRecv());
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
