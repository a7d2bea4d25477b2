#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task/task.h"
#include "log/log.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::checkin {
namespace {

using tests::fakeapi::FakeApi;
using tests::fakeapi::JsonReply;
using tests::fakeapi::Response;

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::string All() {
    std::string s;
    for (auto& x : Lines()) s += x;
    return s;
  }
  size_t CountOf(std::string_view part) {
    size_t n = 0;
    for (auto& x : Lines()) n += x.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr int64_t kT0 = 1700000030;  // 10 s before a whole minute

Time at(int64_t unix) { return Time(std::chrono::seconds(unix)); }

TEST(State, ChangesAndTheirTexts) {
  struct Step {
    std::function<void(State&)> op;
    const char* stored;
    const char* event;
  };
  std::vector<Step> steps = {
      {[](State& s) { s.Ok(); }, "OK", ""},
      {[](State& s) { s.Warn("slow"); }, "Warn", "slow"},
      {[](State& s) { s.Error("down"); }, "Error", "down"},
      {[](State& s) { s.Unfinished("half"); }, "Unfinished", "half"},
      {[](State& s) { s.CondOk(true); }, "OK", ""},
      {[](State& s) { s.CondOk(false); }, "Error", ""},
      {[](State& s) { s.Warn("w"); }, "Warn", "w"},
      {[](State& s) { s.Exit(); }, "ExitedWarn", ""},
  };
  auto s = Start("state-table");
  EXPECT_EQ(s->Name(), "state-table");
  EXPECT_EQ(s->Get(), "Started");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  for (auto& st : steps) {
    st.op(*s);
    EXPECT_EQ(s->Get(), st.stored);
    for (auto& t : Tasks())
      if (t.Name == "state-table") {
        EXPECT_EQ(t.Event, st.event) << st.stored;
      }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Warn", "Error", "Unfinished", "OK", "Error",
                                            "Warn", "ExitedWarn"}));
  // The same name started again (a restart) overwrites the entry.
  auto again = Start("state-table");
  EXPECT_EQ(again->Get(), "Started");
}

TEST(State, ExitedIsStoredByPreviousStatus) {
  struct C {
    const char* prev;
    const char* want;
  } cases[] = {{nullptr, "ExitedOK"},    {"Started", "ExitedOK"},  {"OK", "ExitedOK"},
               {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"},   {"ExitedWarn", "ExitedWarn"},
               {"Error", "Exited"},      {"Unfinished", "Exited"}, {"Timeout", "Exited"},
               {"whatever", "Exited"}};
  int i = 0;
  for (auto& c : cases) {
    std::string name = "exit-case-" + std::to_string(i++);
    if (c.prev) Update(name, c.prev, "");
    EXPECT_EQ(Update(name, "Exited", ""), c.want) << (c.prev ? c.prev : "none");
    EXPECT_EQ(GetStatus(name), c.want);
  }
}

TEST(State, CrashInFlightIsSeenAsErrorThenExitedAndGoesOn) {
  auto s = Start("crashing-task");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  bool reached = false;
  try {
    ExitGuard g(s);
    throw Crash("boom");
  } catch (const Crash& c) {
    reached = c.message() == "boom";
  }
  EXPECT_TRUE(reached);
  EXPECT_EQ(seen, (std::vector<std::string>{"Error", "Exited"}));
  EXPECT_EQ(s->Get(), "Exited");
}

// A change on an exited handle inside the guard ends the task as a crash (the report and
// status 2), never as an abort: on a normal way out, and while another crash unwinds (that
// crash is the one reported).
TEST(StateDeathTest, ExitGuardOnAnExitedHandleIsReportedAsACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = Start("guard-twice");
        GoJoinable("guarded", [s] {
          ExitGuard g(s);
          s->Exit();
        }).join();
      },
      testing::ExitedWithCode(2), "panic: checkin Exited for exited guard-twice");
  EXPECT_EXIT(
      {
        auto s = Start("guard-unwinding");
        GoJoinable("guarded", [s] {
          ExitGuard g(s);
          s->Exit();
          throw Crash("boom in flight");
        }).join();
      },
      testing::ExitedWithCode(2), "panic: boom in flight");
}

TEST(State, ChangeAfterExitIsACrash) {
  struct C {
    std::function<void(State&)> op;
    const char* text;
  } cases[] = {
      {[](State& s) { s.Ok(); }, "checkin OK for exited done-task"},
      {[](State& s) { s.Warn("x"); }, "checkin Warn for exited done-task"},
      {[](State& s) { s.Error("x"); }, "checkin Error for exited done-task"},
      {[](State& s) { s.Unfinished("x"); }, "checkin Unfinished for exited done-task"},
      {[](State& s) { s.Exit(); }, "checkin Exited for exited done-task"},
  };
  auto s = Start("done-task");
  s->Exit();
  EXPECT_EQ(s->Get(), "ExitedOK");
  for (auto& c : cases) {
    std::string msg;
    try {
      c.op(*s);
    } catch (const Crash& e) {
      msg = e.message();
    }
    EXPECT_EQ(msg, c.text);
  }
  s->Subscribe(nullptr);  // the lock was released on the way out
  EXPECT_EQ(s->Get(), "ExitedOK");
}

class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock(&clock_);
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    ASSERT_TRUE(tests::fakeapi::TrustForTransport(*api_));
    api_client::SetApiURI(api_->BaseURL());
    client_ = api_client::NewClient("tok-test");
    sink_ = std::make_shared<CaptureSink>();
    saved_ = log::Writer().GetSink();
    log::Writer().SetSink(sink_);
    log::SetLevel(log::kDebug);
    checkin::Setup("qn-vuraz-metrics", "1.2.3", "qn-vuraz-metrics 1.2.3 0123abcd", client_.get());
  }
  void TearDown() override {
    log::SetLevel(log::kInfo);
    log::Writer().SetSink(saved_);
    SetClock(nullptr);
  }

  // Runs SendLoop for host over the ticks given (Unix seconds, in order) and gives the tick
  // seconds that produced a check-in. The clock stands at each tick's second while it is
  // handled: a tick from the epoch, which the loop always skips once it has sent, is handed
  // over before the clock moves, so the previous tick has been dealt with by then.
  std::vector<int64_t> run(uint64_t host, const std::vector<int64_t>& ticks) {
    FakeClock clock(at(ticks.front()));
    SetClock(&clock);
    Chan<Time> ch(0);  // a hand-over queue: a send waits until the loop is in Recv
    // The first tick the loop says it will act on: every tick before it must be one that
    // sends nothing (the ticker spares the loop those), every one from it on one that sends.
    std::atomic<Time::rep> limit{Time{}.time_since_epoch().count()};
    std::thread loop(
        [&] { SendLoop(host, ch, [&](Time t) { limit = t.time_since_epoch().count(); }); });
    std::vector<int64_t> sent;
    for (int64_t t : ticks) {
      clock.Advance(at(t) - clock.Now());
      size_t before = api_->Count();
      const bool spare = at(t).time_since_epoch().count() < limit;
      EXPECT_EQ(ch.Send(at(t)), ChanStatus::kOk);
      EXPECT_EQ(ch.Send(Time{}), ChanStatus::kOk);  // taken once tick t has been dealt with
      if (api_->Count() > before) sent.push_back(t);
      EXPECT_EQ(spare, api_->Count() == before) << "tick " << t;
    }
    ch.Close();
    loop.join();
    SetClock(&clock_);
    return sent;
  }

  std::vector<int64_t> every(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t t = from; t <= to; ++t) v.push_back(t);
    return v;
  }

  FakeClock clock_{at(kT0)};
  std::unique_ptr<FakeApi> api_;
  std::unique_ptr<api_client::Client> client_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> saved_;
};

TEST_F(CheckinTest, SetupTakesTheCommitFromTheBuildText) {
  struct C {
    const char* build;
    const char* sha;
  } cases[] = {{"qn 1.0 0123abcd", "0123abcd"},
               {"nobalnk", ""},
               {" lead", ""},
               {"a b", "b"},
               {"a ", ""},
               {"", ""}};
  for (auto& c : cases) {
    checkin::Setup("a", "v", c.build, client_.get());
    EXPECT_EQ(GetAgentStatus().Sha, c.sha) << c.build;
  }
  auto st = GetAgentStatus();
  EXPECT_EQ(st.Pid, getpid());
  EXPECT_EQ(st.Started, kT0);
  EXPECT_EQ(st.Ts, kT0);
  EXPECT_EQ(st.Version, "v");
}

TEST_F(CheckinTest, SendCarriesTheRecordAndEveryTask) {
  auto s = Start("sendtask");
  s->Warn("slow disk");
  clock_.Advance(std::chrono::seconds(5));
  Send(7);
  ASSERT_EQ(api_->Count(), 1u);
  auto r = api_->Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v2/hosts/7/agents/qn-vuraz-metrics/checkin");
  ASSERT_TRUE(r.json);
  const auto& j = *r.json;
  EXPECT_EQ(j["pid"], getpid());
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["sha"], "0123abcd");
  EXPECT_EQ(j["started"], kT0);
  EXPECT_EQ(j["ts"], kT0 + 5);
  bool found = false;
  for (const auto& t : j["tasks"]) {
    if (t["name"] != "sendtask") continue;
    found = true;
    EXPECT_EQ(t, text::Json::parse(
                     R"({"name":"sendtask","status":"Warn","event":"slow disk","ts":1700000030})"));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(GetAgentStatus().Ts, kT0 + 5);
  EXPECT_EQ(sink_->CountOf("checkin OK"), 1u);
}

TEST_F(CheckinTest, RepliesAreLoggedAndNeverRetried) {
  api_->Push(JsonReply(201, "{}"));
  Send(7);
  EXPECT_EQ(sink_->CountOf("checkin failed with http status 201 201 Created"), 1u) << sink_->All();
  api_->Push(Response{500});
  Send(7);
  ASSERT_EQ(api_->Count(), 2u);
  std::string want = "[WARN] pid[" + std::to_string(getpid()) +
                     "] checkin failed: HTTP Status Code: 500 Internal Server Error [sending " +
                     std::to_string(api_->Requests()[1].raw_body.size()) + " bytes]";
  EXPECT_EQ(sink_->CountOf(want), 1u) << sink_->All();
  // A failure inside the loop waits for the next scheduled second like a success.
  api_->Push(Response{500});
  EXPECT_EQ(run(7, every(kT0, kT0 + 20)), std::vector<int64_t>{kT0});
}

TEST_F(CheckinTest, LoopSendsAtOnceThenAtTheHostSecondOfTheNextMinute) {
  // Host-specific seconds of the minutes that follow (the first four bytes of the MD5 of
  // the minute plus the host's low 32 bits, modulo 60): host 7 takes :25, :09, :31 of the
  // minutes starting 1700000040, 1700000100, 1700000160; host 8 takes :12, :44, :10.
  EXPECT_EQ(run(7, every(kT0, kT0 + 170)),
            (std::vector<int64_t>{kT0, 1700000065, 1700000109, 1700000191}));
  EXPECT_EQ(run(8, every(kT0, kT0 + 170)),
            (std::vector<int64_t>{kT0, 1700000052, 1700000144, 1700000170}));
  EXPECT_NE(sink_->CountOf("\tCheckin done! Go again at 2023-11-14 "), 0u) << sink_->All();
}

TEST_F(CheckinTest, LoopEdges) {
  // Ticks that stop for several minutes: the first one after the pause sends at once.
  EXPECT_EQ(run(7, {kT0, kT0 + 1, kT0 + 400, kT0 + 401}), (std::vector<int64_t>{kT0, kT0 + 400}));
  // A check-in ending on a whole minute whose host second is :00 sends again at the next tick.
  EXPECT_EQ(NextCheckinSecond(1700000400, 2), 1700000400u);
  EXPECT_EQ(run(2, {1700000400, 1700000401, 1700000402}),
            (std::vector<int64_t>{1700000400, 1700000401}));
}

TEST_F(CheckinTest, NextSecondStaysInTheNextMinute) {
  for (uint32_t now : {1700000040u, 1700000041u, 1700000099u}) {
    uint32_t base = now % 60 == 0 ? now : now - now % 60 + 60;
    for (uint64_t host : {1ull, 7ull, 0xffffffff00000007ull, 123456789ull}) {
      uint32_t n = NextCheckinSecond(now, host);
      EXPECT_GE(n, base);
      EXPECT_LT(n, base + 60);
      EXPECT_EQ(n, NextCheckinSecond(base, host));  // the same for every second of the minute
    }
  }
  EXPECT_EQ(NextCheckinSecond(1700000041, 7), NextCheckinSecond(1700000041, 0x1234567800000007));
}

TEST_F(CheckinTest, LifecycleEvents) {
  SendStartupEvent(*client_, 7, "qn-vuraz-metrics", "1.2.3");
  api_->Push(Response{503});
  SendStartupEvent(*client_, 7, "qn-vuraz-metrics", "1.2.3");
  SendShutdownEvent(*client_, 7, "qn-vuraz-metrics 1.2.3 stopped: signal received (terminated)");
  api_->Push(Response{503});
  SendShutdownEvent(*client_, 7, "bye");
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const auto& up = *reqs[0].json;
  EXPECT_EQ(reqs[0].target, "/v2/events");
  EXPECT_EQ(up["start"], kT0);
  EXPECT_EQ(up["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(up["uuid"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(up["uuid"], (*reqs[1].json)["uuid"]);
  EXPECT_EQ(up["host"], 7);
  EXPECT_EQ(up["type"], "Agent Startup");
  EXPECT_EQ(up["group"], "system");
  EXPECT_EQ(up["level"], "info");
  EXPECT_EQ(up["message"], "qn-vuraz-metrics starting version 1.2.3");
  const auto& down = *reqs[2].json;
  EXPECT_EQ(down["type"], "Agent Shutdown");
  EXPECT_EQ(down["message"], "qn-vuraz-metrics 1.2.3 stopped: signal received (terminated)");
  EXPECT_EQ(sink_->CountOf("[INFO] pid[" + std::to_string(getpid()) +
                           "] sent agent startup event to API"),
            1u);
  EXPECT_EQ(sink_->CountOf("could not send agent startup event to API"), 1u);
  EXPECT_EQ(sink_->CountOf("sending shutdown event"), 2u);
  EXPECT_EQ(
      sink_->CountOf("could not send shutdown event: HTTP Status Code: 503 Service Unavailable"),
      1u)
      << sink_->All();
}

TEST_F(CheckinTest, WatchdogMarksASilentTask) {
  Chan<std::string> seen(16);
  auto s = StartWithTimeout("watched", std::chrono::seconds(10));
  s->Subscribe([&](const std::string& st) { (void)seen.TrySend(st); });
  auto next = [&] { return RealClock().RecvFor(seen, std::chrono::seconds(10)); };

  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(next(), "Timeout");
  EXPECT_EQ(s->Get(), "Timeout");

  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(2));
  s->Ok();
  EXPECT_EQ(next(), "OK");
  clock_.Advance(std::chrono::seconds(8));  // 8 s of silence: not yet
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(s->Get(), "OK");
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(next(), "Timeout");
  // One warning within the minute.
  EXPECT_EQ(sink_->CountOf("checkin timeout for watched"), 1u) << sink_->All();

  s->Exit();
  EXPECT_EQ(next(), "Exited");
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(10));  // the watchdog sees the exit and ends
  EXPECT_FALSE(RealClock().RecvFor(seen, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace qn::agents::checkin
