// The fault pipeline's bookkeeping with scripted detectors, the detector names, the score
// cap, and the hand-over of events on a fake clock.
#include "agents/faultwatch/faultwatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "faultwatch/detector/pile_up/pile_up.h"
#include "faultwatch/detector/stall/stall.h"
#include "log/log.h"
#include "log/logtest/logtest.h"

namespace qn::agents::faultwatch {
namespace {

using namespace std::chrono_literals;
using qn::faultwatch::Fault;
using qn::faultwatch::detector::Detector;

// -1 is reserved as a marker, so a scripted severity of exactly -1 cannot be reported.
constexpr double kNone = -1;  // a scripted step without a fault

// Reports the scripted severities in turn (kNone: no fault), then nothing.
class Scripted final : public Detector {
 public:
  Scripted(std::string name, std::deque<double> script)
      : name_(std::move(name)), script_(std::move(script)) {}
  std::optional<Fault> Update(double, double) override {
    if (script_.empty()) return std::nullopt;
    const double s = script_.front();
    script_.pop_front();
    if (s == kNone) return std::nullopt;
    // Duration 0 lets the tests see AddObservation overwrite it with 1.
    return Fault{.Detector = name_, .Duration = 0, .Severity = s, .Diagnostics = "scripted"};
  }

 private:
  std::string name_;
  std::deque<double> script_;
};

TEST(DetectorNames, SplitAndCreate) {
  struct Case {
    std::string text, name, config;
    bool ok;
    bool disk = false;
  };
  // "stall:other" still gives a default stall, and "pile-up:disk" ignores its configuration.
  // "stall:disk:x" has two colons, so its whole text is refused as a name; ":" splits into an
  // empty name that is refused.
  const Case cases[] = {
      {"stall", "stall", "", true},
      {"stall:disk", "stall", "disk", true, true},
      {"stall:other", "stall", "other", true},
      {"stall:disk:x", "stall:disk:x", "", false},
      {"pile-up", "pile-up", "", true},
      {"pile-up:disk", "pile-up", "disk", true},
      {"", "", "", false},
      {":", "", "", false},
      {"spike", "spike", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [name, config] = splitDetectorAndConfigNames(c.text);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(config, c.config);
    auto d = createDetector(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(d.error().message(), "faultwatch: unknown detector \"" + c.text + "\"");
      continue;
    }
    if (auto* s = dynamic_cast<qn::faultwatch::detector::stall::Detector*>(d->get())) {
      // The stall grids are told apart by this one field, whose expected value is given here for
      // each case.
      EXPECT_EQ(s->config().LevelFactorMin, c.disk ? 0.0002 : 0.01);
    } else {
      // Every accepted name that is not a stall must have made a pile-up detector.
      EXPECT_NE(dynamic_cast<qn::faultwatch::detector::pile_up::Detector*>(d->get()), nullptr);
    }
  }
}

TEST(Register, FirstRefusedNameKeepsTheEarlierDetectors) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall", "pile-up"}));
  EXPECT_EQ(fd.detectors().size(), 2u);
  // The loop stops at "bogus", so "also bogus" is never tried and the error names only the first
  // refused name.
  auto st = fd.Register({"stall:disk", "bogus", "also bogus"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "faultwatch: unknown detector \"bogus\"");
  // These are still the two detectors from the first Register.
  EXPECT_EQ(fd.detectors().size(), 2u);
  EXPECT_TRUE(fd.detectors().count("pile-up"));
  ASSERT_TRUE(fd.Register({"stall:disk"}));
  EXPECT_EQ(fd.detectors().size(), 1u);
  // Replaced wholesale, and keyed by the full text, configuration included.
  EXPECT_TRUE(fd.detectors().count("stall:disk"));
}

TEST(GenerateEvent, ScoreIsAlwaysFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double severity, score;
  } cases[] = {{7, 7},     {1e6, 1e6}, {1e6 + 1, 1e6}, {1e300, 1e6},
               {inf, 1e6}, {nan, 1e6}, {-inf, 1e6},    {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    Event e = generateEvent(Fault{.Detector = "stall", .Duration = 3, .Severity = c.severity}, 42);
    EXPECT_EQ(e.Score, c.score);
    EXPECT_EQ(e.Start, 42u);
    EXPECT_EQ(e.Duration, 3);
    EXPECT_EQ(e.UUID.size(), 32u);
    // Every clamped score can be written as JSON.
    EXPECT_TRUE(api_client::EncodeJson(api_client::ToJson(e)));
  }
  // Two events from identical input still differ in UUID.
  EXPECT_NE(generateEvent({}, 1).UUID, generateEvent({}, 1).UUID);
}

// Observation by observation: which events are open, queued to record and ended.
TEST(AddObservation, OneEventPerFaultWithDurationAndHighestScore) {
  FaultDetector fd;
  fd.AddDetector("stall", std::make_unique<Scripted>(
                              "stall", std::deque<double>{kNone, 7, 9, 8, kNone, kNone, 6}));
  fd.AddDetector("pile-up",
                 std::make_unique<Scripted>("pile-up", std::deque<double>{kNone, kNone, 12}));
  // Timestamps 100 to 106 walk the two scripts one step at a time; at 100 both detectors report
  // nothing.
  EXPECT_FALSE(fd.AddObservation(0, 0, 100));
  EXPECT_TRUE(fd.TakeUnrecordedFaults().empty());

  EXPECT_TRUE(fd.AddObservation(0, 0, 101));
  auto began = fd.TakeUnrecordedFaults();
  ASSERT_EQ(began.size(), 1u);
  EventRef stall = began[0];
  EXPECT_EQ(stall->Category, "stall");
  EXPECT_EQ(stall->Start, 101u);
  EXPECT_EQ(stall->Duration, 1);
  EXPECT_EQ(stall->Score, 7);
  // Taking the list empties it, so a second take finds nothing.
  EXPECT_TRUE(fd.TakeUnrecordedFaults().empty());  // taken once

  EXPECT_TRUE(fd.AddObservation(0, 0, 102));  // stall goes on, pile-up begins
  began = fd.TakeUnrecordedFaults();
  ASSERT_EQ(began.size(), 1u);
  EXPECT_EQ(began[0]->Category, "pile-up");
  // The pointer taken at 101 sees the update, because the event is changed in place.
  EXPECT_EQ(stall->Duration, 2);
  EXPECT_EQ(stall->Score, 9);

  // The pile-up script is used up after 12, so it reports nothing and its event ends. Stall's
  // severity 8 is below 9, so its Score stays 9.
  EXPECT_TRUE(fd.AddObservation(0, 0, 103));  // pile-up ends, a lower stall severity
  EXPECT_EQ(stall->Duration, 3);
  EXPECT_EQ(stall->Score, 9);
  auto ended = fd.TakeEndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->Category, "pile-up");
  EXPECT_EQ(ended[0]->Duration, 1);

  // At 104 stall reports nothing and ends; neither detector has an ongoing fault left.
  EXPECT_FALSE(fd.AddObservation(0, 0, 104));
  ended = fd.TakeEndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], stall);  // the same record, changed in place
  EXPECT_TRUE(fd.ongoingFaults().empty());

  EXPECT_FALSE(fd.AddObservation(0, 0, 105));
  // After a fault-free step at 105, severity 6 at 106 opens a fresh event.
  EXPECT_TRUE(fd.AddObservation(0, 0, 106));  // a new fault: a new event
  began = fd.TakeUnrecordedFaults();
  ASSERT_EQ(began.size(), 1u);
  EXPECT_NE(began[0]->UUID, stall->UUID);
  EXPECT_EQ(began[0]->Start, 106u);
}

TEST(AddObservation, ListsKeepTheLastFifteen) {
  FaultDetector fd;
  for (int i = 0; i < 20; ++i) {
    // All names have three digits, so string order in the map matches i and d100 comes first.
    const std::string name = "d" + std::to_string(100 + i);
    fd.AddDetector(name, std::make_unique<Scripted>(name, std::deque<double>{double(i) + 1}));
  }
  // All 20 detectors fault at once, so unrecordedFaults keeps only the newest 15, d105 to d119.
  EXPECT_TRUE(fd.AddObservation(0, 0, 1));
  // Every script is used up, so all 20 events end together and endedFaults also keeps d105 to
  // d119.
  EXPECT_FALSE(fd.AddObservation(0, 0, 2));
  for (auto list : {fd.unrecordedFaults(), fd.endedFaults()}) {
    ASSERT_EQ(list.size(), kMaxPendingFaults);
    EXPECT_EQ(list.front()->Category, "d105");
    EXPECT_EQ(list.back()->Category, "d119");
  }
}

class ForwardTest : public ::testing::Test {
 protected:
  // Warnings go to a capturing sink so the tests can compare lines; TearDown puts the earlier sink
  // back.
  void SetUp() override {
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
  }
  void TearDown() override { log::Writer().SetSink(saved_); }

  std::vector<EventRef> events(int n) {
    std::vector<EventRef> out;
    for (int i = 0; i < n; ++i) {
      auto e = std::make_shared<Event>();
      e->UUID = "uuid" + std::to_string(i);
      e->Duration = i + 1;
      out.push_back(e);
    }
    return out;
  }
  // The text depends on Duration, so each copy shows which event it was made from.
  static void fill(Event& e) { e.Message = "filled " + std::to_string(int(e.Duration)); }

  FakeClock clock_;
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::CaptureSink::kStripped);
  std::shared_ptr<log::Sink> saved_;
};

TEST_F(ForwardTest, CopiesGoInFilled) {
  FaultDetector fd;
  Chan<Event> q(5);
  auto list = events(2);
  // An empty list returns true without touching the queue.
  EXPECT_TRUE(fd.ForwardFaults({}, q, "API", fill, clock_));
  EXPECT_TRUE(fd.ForwardFaults(list, q, "API", fill, clock_));
  // fill writes into the shared event itself before it is sent.
  EXPECT_EQ(list[0]->Message, "filled 1");  // filled in place, then copied
  auto a = q.TryRecv();
  auto b = q.TryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->UUID, "uuid0");
  EXPECT_EQ(b->Message, "filled 2");
  // A later change to the event does not reach the copy that is already queued.
  list[1]->Message = "changed later";
  EXPECT_EQ(b->Message, "filled 2");
  EXPECT_TRUE(sink_->Lines().empty());
}

// A full queue: each of two events waits its 250 ms, then is dropped with a warning.
TEST_F(ForwardTest, FullQueueGivesEachEventItsShare) {
  FaultDetector fd;
  Chan<Event> q(1);
  // Fills the queue's one slot so that every Send has to wait.
  ASSERT_EQ(q.TrySend(Event{}), ChanStatus::kOk);
  auto list = events(2);
  std::atomic<bool> done{false};
  bool result = true;
  // Runs on another thread because Send blocks until the fake clock is advanced.
  std::thread t([&] {
    result = fd.ForwardFaults(list, q, "API", fill, clock_);
    done = true;
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // At 249 ms the 250 ms timer is still pending, and the sender is still waiting.
    clock_.Advance(249ms);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    EXPECT_FALSE(done);
    // Reaching 250 ms ends the first event's wait.
    clock_.Advance(1ms);
    if (i == 0) {
      // The second event's wait starts only now.
      ASSERT_TRUE(clock_.WaitForTimers(1));
    }
  }
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(sink_->Lines(),
            (std::vector<std::string>{"[WARN] unable to send fault event uuid0 to API",
                                      "[WARN] unable to send fault event uuid1 to API"}));
  // Only the filler event is in the queue; both events were dropped.
  EXPECT_EQ(q.Size(), 1u);
}

// Room that appears during the wait is taken.
TEST_F(ForwardTest, RoomDuringTheWait) {
  FaultDetector fd;
  Chan<Event> q(1);
  ASSERT_EQ(q.TrySend(Event{}), ChanStatus::kOk);
  auto list = events(1);
  bool result = false;
  std::thread t([&] { result = fd.ForwardFaults(list, q, "tracker", fill, clock_); });
  // Waits until Send's timer exists before freeing room, so the room appears during the wait.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // 400 ms is still within the single event's 500 ms share, so the timer does not fire.
  clock_.Advance(400ms);
  ASSERT_TRUE(q.TryRecv());
  t.join();
  EXPECT_TRUE(result);
  // The filler is gone, so what is left in the queue is the forwarded event.
  EXPECT_EQ(q.TryRecv()->UUID, "uuid0");
  EXPECT_TRUE(sink_->Lines().empty());
}

}  // namespace
}  // namespace qn::agents::faultwatch
