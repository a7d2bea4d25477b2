// Action timers on a fake clock: slow completion, the moving average, the stale watch, the
// level table and the event sinks.
#include "agents/action/action.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "api-client/api_client.h"
#include "log/log.h"
#include "tests/actionevents/actionevents.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::action {
namespace {

using namespace std::chrono_literals;

using Events = ::qn::tests::actionevents::Recorder;

// Records every line the log writer emits, under a mutex, because the stale watcher writes from
// its own task while the test thread reads.
class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so Count can scan the lines without holding the lock while the watcher goes on
  // appending.
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }
  // Lines holding s.
  int Count(std::string_view s) {
    int n = 0;
    // Each line counts once however often s appears in it.
    for (auto& l : Got()) n += l.find(s) != std::string::npos;
    return n;
  }
  // Lines of the level tag ("[WARN]") with the message.
  int Count(std::string_view tag, std::string_view msg) {
    // Matches a level tag followed by the process id and the message, so "[WARN]" with "x" looks
    // for "[WARN] pid[<this pid>] x".
    return Count(fmt::format("{} pid[{}] {}", tag, getpid(), msg));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Routes log output into Lines and makes every timer send its events to the recorder; TearDown
// puts back the earlier sink and level.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(lines_);
    level_ = log::GetLevel();
    // Debug level is needed: LogCompletion lines and unknown level texts such as "error" are
    // written at DEBUG and would otherwise be dropped.
    log::SetLevel(log::kDebug);
    events_ = std::make_shared<Events>();
    // With a null API client NewEWMATimer falls back to opts.client, so the recorder receives the
    // events.
    opts_.client = events_;
  }
  void TearDown() override {
    log::Writer().SetSink(saved_);
    log::SetLevel(level_);
  }

  // The fake clock moves only on Advance, so each duration Done returns is exact.
  FakeClock clock_;
  TimerOptions opts_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<log::Sink> saved_;
  int level_ = 0;
};

TEST_F(TimerTest, SlowCompletionIsLoggedAndRaised) {
  opts_.MaxExpected = 700ms;
  auto fast = NewEWMATimer(nullptr, 7, "size read", opts_, nullptr, clock_);
  clock_.Advance(700ms);
  // 700ms equals the maximum, and the comparison is strict, so this completion is not reported.
  EXPECT_EQ(fast->Done(), 700ms);
  EXPECT_FALSE(fast->Exceeded());
  EXPECT_TRUE(events_->Got().empty());

  auto slow = NewEWMATimer(nullptr, 7, "size read", opts_, nullptr, clock_);
  clock_.Advance(1500ms);
  EXPECT_EQ(slow->Done(), 1500ms);
  EXPECT_TRUE(slow->Exceeded());
  auto ev = events_->Got();
  ASSERT_EQ(ev.size(), 1u);
  // Without EvtTypeDone even a slow completion carries the type "Stale Action", and the level
  // defaults to "warn".
  EXPECT_EQ(ev[0].Type, "Stale Action");
  EXPECT_EQ(ev[0].Level, "warn");
  EXPECT_EQ(ev[0].Message, "Action \"size read\" completed after 1.5s");
  EXPECT_EQ(ev[0].Host, 7u);
  EXPECT_EQ(ev[0].Start, static_cast<uint32_t>(clock_.UnixSeconds()));
  EXPECT_EQ(ev[0].UUID.size(), 32u);
  EXPECT_EQ(lines_->Count("[WARN]", "Stale Action: Action \"size read\" completed after 1.5s"), 1);

  // A second Done gives the same duration and raises nothing.
  clock_.Advance(5s);
  // Done returns early on the cached end time, so the extra 5 s changes nothing and no second
  // event is sent.
  EXPECT_EQ(slow->Done(), 1500ms);
  EXPECT_EQ(events_->Got().size(), 1u);
}

// Level texts and the log level each is written at; options' own texts and messages.
TEST_F(TimerTest, LevelsTypesAndMessages) {
  // "error" is not a known level text, so LogLevelOf writes it at DEBUG while the event keeps
  // "error"; an empty text becomes "warn" for both.
  struct Case {
    const char* level;
    const char* tag;
  } cases[] = {{"crit", "[ERROR]"},
               {"warn", "[WARN]"},
               {"info", "[INFO]"},
               {"error", "[DEBUG]"},
               {"", "[WARN]"}};
  for (const auto& c : cases) {
    lines_->Clear();
    opts_.LevelDone = c.level;
    opts_.EvtTypeDone = "Size Metrics Aborted";
    opts_.MsgDone = [](Duration d) { return "size read took " + text::FormatDuration(d); };
    opts_.MaxExpected = 1s;
    auto t = NewEWMATimer(nullptr, 1, "x", opts_, nullptr, clock_);
    // Two seconds beat the one-second maximum on every pass, so each of the five cases adds one
    // event.
    clock_.Advance(2s);
    t->Done();
    EXPECT_EQ(lines_->Count(c.tag, "Size Metrics Aborted: size read took 2s"), 1) << c.level;
    EXPECT_EQ(events_->Got().back().Level, *c.level ? c.level : "warn");
    EXPECT_EQ(events_->Got().back().Type, "Size Metrics Aborted");
  }
  // Completion within the maximum: a debug line only with LogCompletion.
  opts_ = TimerOptions{};
  // The reset options must be given the recorder again; their zero MaxExpected means there is no
  // maximum.
  opts_.client = events_;
  opts_.LogCompletion = true;
  auto t = NewEWMATimer(nullptr, 1, "quiet", opts_, nullptr, clock_);
  clock_.Advance(3s);
  t->Done();
  // LogCompletion logs a quiet completion at DEBUG and raises no event, so the count stays at the
  // five from the loop.
  EXPECT_EQ(lines_->Count("[DEBUG]", "Stale Action: Action \"quiet\" completed after 3s"), 1);
  EXPECT_EQ(events_->Got().size(), 5u);
}

TEST_F(TimerTest, MovingAverageDecides) {
  opts_.MaxExpected = 700ms;
  std::shared_ptr<ewma::MovingAverage> avg = ewma::NewMovingAverage();
  auto run = [&](Duration d) {
    auto t = NewEWMATimer(nullptr, 1, "read", opts_, avg, clock_);
    clock_.Advance(d);
    EXPECT_EQ(t->Done(), d);
    return t->Exceeded();
  };
  // Fifty fast reads bring the average close to 100ms; the average is in nanosecond counts, which
  // is why it is compared with 700e6 below.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(run(100ms));
  // One slow read moves the average but not past the maximum.
  EXPECT_FALSE(run(2s));
  EXPECT_TRUE(events_->Got().empty());
  int slow = 1;
  while (!run(2s)) ++slow;
  EXPECT_GT(slow, 2);
  EXPECT_GT(avg->Value(), 700e6);
  auto ev = events_->Got();
  ASSERT_EQ(ev.size(), 1u);
  // The message carries the average, not the last duration.
  std::string want = "Action \"read\" completed after " +
                     text::FormatDuration(Duration(static_cast<int64_t>(avg->Value())));
  EXPECT_EQ(ev[0].Message, want);
}

TEST_F(TimerTest, StaleThenDone) {
  opts_.Stale = 5s;
  auto t = NewEWMATimer(nullptr, 3, "size read", opts_, nullptr, clock_);
  clock_.Advance(5s);
  // The stale event comes from the watcher task, so the test waits for it instead of reading at
  // once.
  ASSERT_TRUE(events_->WaitFor(1));
  auto ev = events_->Got();
  EXPECT_EQ(ev[0].Message, "Action \"size read\" stale after 5s");
  EXPECT_EQ(ev[0].Level, "warn");
  EXPECT_EQ(ev[0].Type, "Stale Action");
  clock_.Advance(1s);
  // The stale timer fired first and left the state at kFired, so Done marks the completion
  // exceeded with no maximum set and reports it as well.
  EXPECT_EQ(t->Done(), 6s);
  EXPECT_TRUE(t->Exceeded());
  ev = events_->Got();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Message, "Action \"size read\" completed after 6s");
  // The stale line is prefixed with the action name, the completion line with the event type.
  EXPECT_EQ(lines_->Count("[WARN]", "size read: Action \"size read\" stale after 5s"), 1);
  EXPECT_EQ(lines_->Count("[WARN]", "Stale Action: Action \"size read\" completed after 6s"), 1);
  t->Done();
  EXPECT_EQ(events_->Got().size(), 2u);
}

TEST_F(TimerTest, DoneBeforeStaleEndsTheWatch) {
  opts_.Stale = 5s;
  opts_.LevelStale = "crit";
  opts_.MsgStale = [](Duration d) { return "stuck for " + text::FormatDuration(d); };
  auto t = NewEWMATimer(nullptr, 3, "a", opts_, nullptr, clock_);
  clock_.Advance(4s);
  // Done at 4 s moves the state from pending to stopped and closes the stop signal, so the watcher
  // of "a" wakes and leaves without reporting.
  t->Done();
  EXPECT_FALSE(t->Exceeded());
  clock_.Advance(10s);
  // A stale timer that fired first is reported even when Done runs before its watcher wakes.
  auto u = NewEWMATimer(nullptr, 3, "b", opts_, nullptr, clock_);
  // The timer closes at exactly 5 s, and Done may run before the watcher wakes; both see the fired
  // state, so the watcher sends the crit stale event and Done sends a warn completion.
  clock_.Advance(5s);
  u->Done();
  EXPECT_TRUE(u->Exceeded());
  ASSERT_TRUE(events_->WaitFor(2));
  auto ev = events_->Got();
  ASSERT_EQ(ev.size(), 2u);
  int stale = 0;
  for (auto& e : ev) stale += e.Message == "stuck for 5s" && e.Level == "crit";
  EXPECT_EQ(stale, 1);
  EXPECT_EQ(lines_->Count("[ERROR]", "b: stuck for 5s"), 1);
  // A stale line for "a" would contain " a: "; none must appear.
  EXPECT_EQ(lines_->Count(" a: "), 0);
}

TEST_F(TimerTest, FailedEventSendIsLogged) {
  // Done still returns the duration when the send fails; sendEvent only logs the sink's error
  // text.
  events_->Fail(true);
  opts_.MaxExpected = 1ms;
  auto t = NewEWMATimer(nullptr, 1, "x", opts_, nullptr, clock_);
  clock_.Advance(1s);
  EXPECT_EQ(t->Done(), 1s);
  EXPECT_EQ(lines_->Count("[WARN]",
                          "failed to send 'Stale Action' event (Action \"x\" completed "
                          "after 1s): refused"),
            1);
}

// The context: empty options, a shared average, the process-wide client and host; without
// any sink the timer still works.
// Contexts start from the process-wide defaults: with the start-up's stale limit of 60 s a
// context timer goes stale after a minute.
TEST_F(TimerTest, ContextsStartFromTheDefaultOptions) {
  TimerOptions d;
  d.Stale = 60s;
  d.client = events_;
  SetDefaultOptions(d);
  EwmaContext ctx = NewDefaultEWMAContext(clock_);
  // The context copied the defaults when it was made, so clearing them later leaves its Stale at
  // 60 s while a new context gets zero.
  SetDefaultOptions({});
  EXPECT_EQ(ctx.Opts->Stale, 60s);
  EXPECT_EQ(NewDefaultEWMAContext(clock_).Opts->Stale, Duration::zero());
  auto t = ctx.Start("size read");
  // Waits until the fake clock holds the stale timer, so that the advances below reach it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(59s);
  EXPECT_TRUE(events_->Got().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(events_->WaitFor(1));
  // Sixty seconds are written as "1m0s".
  EXPECT_EQ(events_->Got()[0].Message, "Action \"size read\" stale after 1m0s");
  t->Done();
}

TEST_F(TimerTest, ContextStartsTimersWithTheApiClient) {
  auto api = tests::fakeapi::FakeApi::Start();
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE(tests::fakeapi::TrustForTransport(**api));
  api_client::SetApiURI((*api)->BaseURL());
  auto client = api_client::NewClient("tok");
  SetApiClient(client.get());
  SetHostID(99);

  // Earlier tests cleared the defaults, so a new context has no maximum, no stale watch and no
  // sink of its own.
  EwmaContext ctx = NewDefaultEWMAContext(clock_);
  EXPECT_EQ(ctx.Opts->MaxExpected, Duration::zero());
  EXPECT_EQ(ctx.Opts->Stale, Duration::zero());
  EXPECT_FALSE(ctx.Opts->client);
  ASSERT_TRUE(ctx.avg);
  // Start reads *Opts on each call, so edits to the shared options apply to the next timer.
  ctx.Opts->MaxExpected = 700ms;
  ctx.Opts->EvtTypeDone = "Size Metrics Aborted";
  auto t = ctx.Start("size");
  clock_.Advance(30s);
  t->Done();
  // The first 30 s sample is the whole average, well above 700ms, so the event goes through the
  // API client to the fake server.
  EXPECT_DOUBLE_EQ(ctx.avg->Value(), 30e9);
  ASSERT_TRUE((*api)->WaitForRequests(1));
  auto req = (*api)->Requests()[0];
  EXPECT_EQ(req.path, "/v2/events");
  ASSERT_TRUE(req.json);
  std::string body = req.json->dump();
  EXPECT_NE(body.find("\"host\":99"), std::string::npos) << body;
  EXPECT_NE(body.find("Size Metrics Aborted"), std::string::npos) << body;
  // Clears the process-wide client, so no later timer uses this one after it is destroyed.
  SetApiClient(nullptr);

  TimerOptions none;
  none.MaxExpected = 1ns;
  // With no client at all the DummyClient is used; Exceeded still turns true, since reporting does
  // not depend on the send succeeding.
  auto d = NewEWMATimer(nullptr, 1, "dummy", none, nullptr, clock_);
  clock_.Advance(1s);
  EXPECT_EQ(d->Done(), 1s);
  EXPECT_TRUE(d->Exceeded());
}

}  // namespace
}  // namespace qn::agents::action
