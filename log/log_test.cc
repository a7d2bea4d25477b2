#include "log/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/task/task.h"
#include "base/testing/testing.h"

namespace qn::log {
namespace {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    saved = Writer().GetSink();
    Writer().SetSink(sink);
    SetLevel(kInfo);
  }
  void TearDown() override {
    Writer().SetSink(saved);
    SetLevel(kInfo);
  }
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<Sink> saved;
};

TEST_F(LogTest, InfoLineCarriesDateTimeAndPid) {
  Printf("hello {}", 42);
  ASSERT_EQ(sink->lines.size(), 1u);
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[(\d+)\] hello 42\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sink->lines[0], m, re)) << sink->lines[0];
  EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST_F(LogTest, BelowInfoDropsPidAndInfoLines) {
  SetLevel(kWarn);
  Printf("quiet");
  Warn("careful ", 1, 2, " now");
  ASSERT_EQ(sink->lines.size(), 1u);
  std::regex re(R"(^\S+ \S+ \[WARN\] careful 1 2 now\n$)");
  EXPECT_TRUE(std::regex_match(sink->lines[0], re)) << sink->lines[0];
}

TEST_F(LogTest, SourceLevelAddsFileAndLine) {
  SetLevel(9);
  EXPECT_EQ(GetLevel(), kDebug);
  Debugln("a", 1);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("log_test.cc:"), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[0].find("[DEBUG] pid["), std::string::npos);
  EXPECT_NE(sink->lines[0].find("] a 1\n"), std::string::npos);
  SetLevel(kDebug);
  Debug("b");
  EXPECT_EQ(sink->lines[1].find("log_test.cc:"), std::string::npos);
}

TEST_F(LogTest, PanicRaisesEvenWhenNotWritten) {
  SetLevel(kDisabled);
  EXPECT_THROW(Panicf("bad {}", 1), qn::Crash);
  EXPECT_TRUE(sink->lines.empty());
}

TEST(LogDeath, FatalExitsWithOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(-1);
        Fatal("x");
      },
      testing::ExitedWithCode(1), "^$");
}

TEST_F(LogTest, ConcurrentLinesStayWholeInTheLogFile) {
  char tmpl[] = "/tmp/qn-log-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/a.log";
  ASSERT_TRUE(UseLogfile(path).has_value());
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  for (auto& t : ts) t.join();
  Writer().SetSink(sink);
  std::ifstream f(path);
  std::string line;
  int n = 0;
  std::regex re(R"(^\S+ \S+ \[INFO\] pid\[\d+\] thread \d line \d+ x{100}$)");
  while (std::getline(f, line)) {
    ++n;
    ASSERT_TRUE(std::regex_match(line, re)) << line;
  }
  EXPECT_EQ(n, 1600);
  std::filesystem::remove_all(dir);
}

// Standard error into a pipe: lines far longer than the pipe takes in one write stay whole
// when eight tasks log at once.
TEST_F(LogTest, ConcurrentLongLinesStayWholeOnADescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  Writer().SetSink(std::make_shared<FdSink>(fds[1]));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      const std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) Println("task", t, body);
    });
  for (auto& t : ts) t.join();
  Writer().SetSink(sink);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::istringstream in(got);
  std::string line;
  int n = 0;
  // std::regex recurses per character: only the head of each line goes through it.
  std::regex head(R"(^\S+ \S+ \[INFO\] pid\[\d+\] task (\d) $)");
  while (std::getline(in, line)) {
    ++n;
    ASSERT_GT(line.size(), 100000u) << line.substr(0, 80);
    const std::string start = line.substr(0, line.size() - 100000);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(start, m, head)) << start.substr(0, 80) << "... " << line.size();
    const char want = static_cast<char>('a' + std::stoi(m[1]));
    ASSERT_EQ(line.find_first_not_of(want, start.size()), std::string::npos) << start;
  }
  EXPECT_EQ(n, 160);
}

// The Logger record: every form forwards, and in source mode the position is the caller's.
TEST_F(LogTest, LoggerRecordForwardsWithTheCallersPosition) {
  SetLevel(kSource);
  Logger lg;
  const int line = __LINE__ + 1;
  lg.Print("a", 1, 2, "b");
  lg.Println("a", 1);
  lg.Printf("x={}", 3);
  lg.Warn(1, 2);
  lg.Warnln("w");
  lg.Warnf("{}!", "w");
  lg.Debug("d");
  lg.Debugln("d", 4);
  lg.Debugf("d{}", 5);
  const std::vector<std::string> want = {
      "[INFO] pid[",  "a1 2b\n", "[INFO] pid[",  "a 1\n", "[INFO] pid[",  "x=3\n",
      "[WARN] pid[",  "1 2\n",   "[WARN] pid[",  "w\n",   "[WARN] pid[",  "w!\n",
      "[DEBUG] pid[", "d\n",     "[DEBUG] pid[", "d 4\n", "[DEBUG] pid[", "d5\n"};
  ASSERT_EQ(sink->lines.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    const std::string& l = sink->lines[i];
    EXPECT_NE(l.find(" log_test.cc:" + std::to_string(line + static_cast<int>(i)) + ": "),
              std::string::npos)
        << l;
    EXPECT_NE(l.find(want[2 * i]), std::string::npos) << l;
    EXPECT_TRUE(l.ends_with("] " + want[2 * i + 1])) << l;
  }
  bool raised = false;
  try {
    lg.Panicf("p{}", 6);
  } catch (const Crash& c) {
    raised = c.message() == "p6";
  }
  EXPECT_TRUE(raised);
  try {
    lg.Panicln("p", 7);
  } catch (const Crash& c) {
    EXPECT_EQ(c.message(), "p 7\n");
  }
}

TEST_F(LogTest, UseLogfileFailureLeavesOutputAlone) {
  EXPECT_FALSE(UseLogfile("/nonexistent-dir/x/a.log").has_value());
  Print("still here");
  EXPECT_EQ(sink->lines.size(), 1u);
}

// A real syslog peer: socat receiving datagrams on a private socket.
TEST_F(LogTest, SyslogRecordHasPriorityTagAndNoDate) {
  ASSERT_EQ(system("command -v socat >/dev/null"), 0) << "socat is required for this test";
  char tmpl[] = "/tmp/qn-syslog-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sock = dir + "/log.sock", out = dir + "/out";
  std::string cmd = "socat -u UNIX-RECV:" + sock + " OPEN:" + out + ",creat,append & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  std::error_code ec;  // socat removes its socket as it goes
  if (!base::testing::Eventually([&] { return std::filesystem::exists(sock); })) {
    kill(pid, SIGTERM);
    std::filesystem::remove_all(dir, ec);
    FAIL() << "socat never made its socket " << sock;
  }
  SetSyslogPath(sock);
  auto flags = Writer().GetFlags();
  ASSERT_TRUE(UseSyslog("qn-vuraz-metrics_42").has_value());
  SetLevel(kSource);
  Printf("hello syslog");
  std::string got;
  EXPECT_TRUE(base::testing::Eventually([&] {
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
    return !got.empty();
  })) << "socat received no line";
  Writer().SetSink(sink);
  Writer().SetFlags(flags);
  kill(pid, SIGTERM);
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::filesystem::remove_all(dir, ec);
  std::regex re(
      R"(^<6>\w{3} [ \d]\d \d{2}:\d{2}:\d{2} qn-vuraz-metrics_42\[\d+\]: log_test\.cc:\d+: \[INFO\] pid\[\d+\] hello syslog$)");
  EXPECT_TRUE(std::regex_match(got, re)) << got;
}

// A daemon that stops reading (its queue full) must not stall every task that logs.
TEST(Syslog, StalledDaemonDoesNotBlockLogging) {
  char tmpl[] = "/tmp/qn-syslog-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/log.sock";
  int peer = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // never read
  auto sink = SyslogSink::Dial(path, "x", 6);
  ASSERT_TRUE(sink.has_value());
  struct Done {
    std::atomic<bool> done{false};
  };
  auto d = std::make_shared<Done>();
  std::thread([s = *sink, d] {
    for (int i = 0; i < 200; ++i) s->Write("a line that nobody reads\n");
    d->done = true;
  }).detach();
  bool finished = false;
  for (int i = 0; i < 1000 && !finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finished = d->done;
  }
  EXPECT_TRUE(finished) << "writes to a stalled syslog daemon block";
  if (finished) {
    close(peer);
    std::filesystem::remove_all(dir);
  }  // else the writer stays blocked on the peer: leave both behind
}

// A stream syslog daemon with the smallest accept queue, which accepts only when told to.
class StreamDaemon {
 public:
  StreamDaemon() {
    char tmpl[] = "/tmp/qn-syslog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/log.sock";
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, path_.c_str(), sizeof addr_.sun_path - 1);
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ =
        bind(lfd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0 && listen(lfd_, 0) == 0;
  }
  ~StreamDaemon() {
    for (int fd : fillers_) close(fd);
    close(lfd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  // Queues connections that nobody accepts until the queue takes no more; false if none went
  // in.
  bool Fill() {
    if (!listening_) return false;
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) {
        close(fd);
        return !fillers_.empty();
      }
      fillers_.push_back(fd);
    }
  }
  // Accepts and drops what Fill queued, leaving room again.
  bool Drain() {
    for (int fd : fillers_) {
      int c = Accept();
      if (c < 0) return false;
      close(c);
      close(fd);
    }
    fillers_.clear();
    return true;
  }
  // The next queued connection, waiting at most 10 s for one; -1 if none came.
  int Accept() {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    return accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  std::string dir_, path_;
  sockaddr_un addr_{};
  int lfd_ = -1;
  bool listening_ = false;
  std::vector<int> fillers_;
};

// Runs f on a thread of its own and waits at most `limit` for it to return: false when it is
// still running, and the thread is left behind (so f must own what it uses).
template <typename F>
bool ReturnsWithin(std::chrono::milliseconds limit, F f) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([f = std::move(f), done]() mutable {
    f();
    done->set_value();
  }).detach();
  return returned.wait_for(limit) == std::future_status::ready;
}

// One newline-ended record from a stream connection, waiting at most 10 s for each part.
std::string ReadRecord(int fd) {
  std::string got;
  char c = 0;
  for (pollfd p{fd, POLLIN, 0}; got.empty() || got.back() != '\n'; got += c) {
    if (poll(&p, 1, 10000) != 1 || read(fd, &c, 1) != 1) break;
  }
  return got;
}

// A stream daemon whose accept queue is full when the sink is set up (the daemon is behind,
// as at start-up) is retried every kDialRetryEvery for kDialPatience: one that catches up is
// connected to, one that never does is an error with the connect's reason. Neither holds the
// caller past the patience.
TEST(Syslog, DialRetriesADaemonWhoseAcceptQueueIsFullForAWhile) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<Duration> drain_after;
    std::string want;
  };
  const Case cases[] = {
      {"catches up", 100ms, "connected"},
      {"never accepts", std::nullopt,
       "Unix syslog delivery error: Resource temporarily unavailable"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamDaemon d;
    ASSERT_TRUE(d.Fill());
    auto clock = std::make_shared<FakeClock>();
    auto result = std::make_shared<std::promise<std::string>>();
    auto got = result->get_future();
    std::thread([path = d.Path(), clock, result] {
      auto sink = SyslogSink::Dial(path, "x", 6, clock.get());
      result->set_value(sink ? "connected" : sink.error().message());
    }).detach();
    // Time moves one retry at a time, each once Dial waits for it; a Dial that waits in the
    // connect itself sets no timer and runs out the real-time bound.
    Duration waited{0};
    const MonoTime give_up = RealClock().Mono() + 10s;
    while (got.wait_for(1ms) != std::future_status::ready) {
      ASSERT_LT(RealClock().Mono(), give_up) << "Dial waits in the connect";
      if (clock->PendingTimers() == 0) continue;
      if (tc.drain_after && waited == *tc.drain_after) {
        ASSERT_TRUE(d.Drain());
      }
      clock->Advance(SyslogSink::kDialRetryEvery);
      waited += SyslogSink::kDialRetryEvery;
    }
    EXPECT_EQ(got.get(), tc.want);
    EXPECT_LE(waited, SyslogSink::kDialPatience + SyslogSink::kDialRetryEvery);
    if (!tc.drain_after) {
      EXPECT_GE(waited, SyslogSink::kDialPatience) << "gave up at once";
    }
  }
}

// Write never waits for a connect: once a stream daemon has dropped the sink's connection, a
// reconnect that meets a full accept queue drops the record at once, and a later record
// reconnects and arrives whole when there is room.
TEST(Syslog, WriteDropsARecordThatMeetsAFullAcceptQueueAndALaterOneReconnects) {
  using namespace std::chrono_literals;
  StreamDaemon d;
  auto sink = SyslogSink::Dial(d.Path(), "x", 6);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  int first = d.Accept();
  ASSERT_GE(first, 0);
  close(first);
  ASSERT_TRUE(d.Fill());
  ASSERT_TRUE(ReturnsWithin(10s, [s = *sink] { s->Write("dropped\n"); }))
      << "Write waits for a daemon that does not accept";
  ASSERT_TRUE(d.Drain());
  ASSERT_TRUE(ReturnsWithin(10s, [s = *sink] { s->Write("after\n"); }));
  int c = d.Accept();
  ASSERT_GE(c, 0);
  const std::string got = ReadRecord(c);
  close(c);
  std::regex re(R"(^<6>\w{3} [ \d]\d \d{2}:\d{2}:\d{2} x\[\d+\]: after\n$)");
  EXPECT_TRUE(std::regex_match(got, re)) << got;
}

TEST(Syslog, MissingDaemonIsAnError) {
  SetSyslogPath("/tmp/qn-no-such-syslog.sock");
  auto st = UseSyslog("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("syslog"), std::string::npos);
  SetSyslogPath("/dev/log");
}

// A sink whose writes go by a script, one entry a write: "" takes the line, any other entry
// fails the write with that text as its error. Past the script every write is taken.
class ScriptedSink final : public Sink {
 public:
  explicit ScriptedSink(std::vector<std::string> script) : script_(std::move(script)) {}
  void Write(std::string_view line) override { (void)TryWrite(line); }
  Status TryWrite(std::string_view line) override {
    const std::string reason = next_ < script_.size() ? script_[next_] : "";
    ++next_;
    if (!reason.empty()) return Err(reason);
    lines.emplace_back(line.substr(0, line.size() - 1));
    return Ok();
  }
  std::vector<std::string> lines;

 private:
  std::vector<std::string> script_;
  size_t next_ = 0;
};

TEST(LostLines, CountedAndReportedBeforeTheNextLineWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> script;  // one entry per write, count lines included
    int lines;                        // "L0", "L1", ... logged in turn
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing fails: no count line", {}, 2, {"L0", "L1"}},
      {"a run of failures is one count, before the next line",
       {"", "no room", "no room", "", ""},
       4,
       {"L0", "2 log lines lost: no room", "L3"}},
      {"the reason is the last failure's",
       {"", "File too large", "No space left on device", "", ""},
       4,
       {"L0", "2 log lines lost: No space left on device", "L3"}},
      {"a count line that fails loses its line too, and waits for the next",
       {"no room", "still no room", "", ""},
       3,
       {"2 log lines lost: still no room", "L2"}},
      {"the count starts afresh once written",
       {"first", "", "", "second", "", ""},
       4,
       {"1 log line lost: first", "L1", "1 log line lost: second", "L3"}},
  };
  LineWriter& w = Writer();
  const std::shared_ptr<Sink> saved = w.GetSink();
  const LineWriter::Flags flags = w.GetFlags();
  w.SetFlags({.date = false, .time = false, .source = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<ScriptedSink>(c.script);
    w.SetSink(sink);
    for (int i = 0; i < c.lines; ++i) w.Output("L" + std::to_string(i));
    EXPECT_EQ(sink->lines, c.want);
  }
  w.SetSink(saved);
  w.SetFlags(flags);
}

// A sink that takes every line, except that the write of a line holding "stuck" does not
// return until Release (a pipe nobody drains, a file on a hung network file system).
class StuckSink final : public Sink {
 public:
  ~StuckSink() override { Release(); }
  void Write(std::string_view line) override { (void)TryWrite(line); }
  Status TryWrite(std::string_view line) override {
    if (line.find("stuck") != std::string_view::npos) {
      entered_.Close();
      (void)RealClock().WaitAnyUntil({&release_}, RealClock().Mono() + std::chrono::minutes(1));
    }
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line.substr(0, line.size() - 1));
    return Ok();
  }
  bool WaitEntered() {
    return RealClock().WaitAnyUntil({&entered_}, RealClock().Mono() + std::chrono::seconds(10)) ==
           0;
  }
  void Release() { release_.Close(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  Signal entered_, release_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs w.Output(msg) on a task of its own; false when it has not returned within 10 s (the
// sink is then released, so that the task can end).
bool outputReturns(LineWriter& w, StuckSink& sink, const std::string& msg) {
  auto f = std::async(std::launch::async, [&w, msg] { w.Output(msg); });
  if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  sink.Release();
  return false;
}

// Once the stuck write has returned, logs `msg` until a line gets through (the writer task
// may not have seen the write return yet); the lines the sink took after the stuck one, and
// how many tries of msg were dropped.
std::pair<std::vector<std::string>, int> afterRelease(LineWriter& w, StuckSink& sink,
                                                      const std::string& msg) {
  sink.Release();
  int dropped = 0;
  const MonoTime end = RealClock().Mono() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> lines = sink.Lines();
    if (!lines.empty() && lines.back() == msg)
      return {{lines.begin() + 1, lines.end()}, dropped - 1};
    if (RealClock().Mono() >= end) return {lines, -1};
    w.Output(msg);
    ++dropped;
  }
}

// The process-wide writer on a sink stuck in a write: the stuck line's task waits its bounded
// time and goes on, the lines after it go at once, and once the sink takes lines again the
// next one is preceded by the count of those lost.
TEST(StuckSink, ALineWaitsABoundedTimeAndTheLostAreCounted) {
  LineWriter& w = Writer();
  const std::shared_ptr<Sink> saved = w.GetSink();
  const LineWriter::Flags flags = w.GetFlags();
  auto sink = std::make_shared<StuckSink>();
  struct Restore {
    LineWriter& w;
    std::shared_ptr<Sink> saved;
    LineWriter::Flags flags;
    StuckSink& sink;
    ~Restore() {
      sink.Release();
      w.SetSink(saved);
      w.SetFlags(flags);
    }
  } restore{w, saved, flags, *sink};
  w.SetFlags({.date = false, .time = false, .source = false});
  w.SetSink(sink);
  ASSERT_TRUE(outputReturns(w, *sink, "L0 stuck")) << "a line waited for ever on its sink";
  ASSERT_TRUE(sink->WaitEntered());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(outputReturns(w, *sink, "L" + std::to_string(i)));
  auto [lines, dropped] = afterRelease(w, *sink, "L4");
  ASSERT_GE(dropped, 0) << "no line got through after the sink took lines again";
  const std::vector<std::string> want = {
      "L0 stuck", fmt::format("{} log lines lost: the output took no line within 1s", 3 + dropped),
      "L4"};
  EXPECT_EQ(sink->Lines(), want);
}

// Points w at sink, lines bare, and starts a task whose line "L0 stuck" the sink holds.
std::future<void> startStuck(LineWriter& w, const std::shared_ptr<StuckSink>& sink) {
  w.SetFlags({.date = false, .time = false, .source = false});
  w.SetSink(sink);
  return std::async(std::launch::async, [&w] { w.Output("L0 stuck"); });
}

// Declared after a test's tasks on a fake clock: on an early return, releases the sink and
// moves the clock far on before the tasks are waited for.
struct Unblock {
  FakeClock& clock;
  StuckSink& sink;
  ~Unblock() {
    sink.Release();
    clock.Advance(std::chrono::hours(1));
  }
};

// With the wait timed by a clock that moves only when told to: the stuck line and the one
// queued behind it give up together when their time has passed, and until the stuck write
// returns no line waits at all (one that did would never return here).
TEST(StuckSink, UntilTheStuckWriteReturnsNoLineWaits) {
  FakeClock clock;
  LineWriter w(clock);
  auto sink = std::make_shared<StuckSink>();
  auto stuck = startStuck(w, sink);
  ASSERT_TRUE(sink->WaitEntered());
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto queued = std::async(std::launch::async, [&w] { w.Output("L1"); });
  Unblock unblock{clock, *sink};
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(LineWriter::kLineWait);
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(outputReturns(w, *sink, "L2"));
  auto [lines, dropped] = afterRelease(w, *sink, "L3");
  ASSERT_GE(dropped, 0);
  const std::vector<std::string> want = {
      fmt::format("{} log lines lost: the output took no line within 1s", 2 + dropped), "L3"};
  EXPECT_EQ(lines, want);
}

// The output switched while a write to the old one stays stuck (standard error a full pipe
// when the log file is set up): the new output gets its lines, the first after the count of
// those lost meanwhile. Switched back while that write is still stuck, the old output's
// lines are dropped (not written beside the stuck one) until it returns.
TEST(StuckSink, ANewOutputGetsItsLinesWhileTheOldOneStaysStuck) {
  FakeClock clock;
  LineWriter w(clock);
  auto old_sink = std::make_shared<StuckSink>();
  auto stuck = startStuck(w, old_sink);
  Unblock unblock{clock, *old_sink};
  ASSERT_TRUE(old_sink->WaitEntered());
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(LineWriter::kLineWait);
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(outputReturns(w, *old_sink, "L1"));  // dropped at once: the write is stuck

  auto new_sink = std::make_shared<CaptureSink>();
  w.SetSink(new_sink);
  // The wait of a line is timed by the fake clock, which stands still: each returns once its
  // line is written or dropped.
  ASSERT_TRUE(outputReturns(w, *old_sink, "L2"));
  ASSERT_TRUE(outputReturns(w, *old_sink, "L3"));
  {
    std::lock_guard<std::mutex> l(new_sink->mu);
    const std::vector<std::string> want = {"1 log line lost: the output took no line within 1s\n",
                                           "L2\n", "L3\n"};
    EXPECT_EQ(new_sink->lines, want);
  }

  w.SetSink(old_sink);
  ASSERT_TRUE(outputReturns(w, *old_sink, "L4"));
  EXPECT_EQ(old_sink->Lines(), std::vector<std::string>{});
  auto [lines, dropped] = afterRelease(w, *old_sink, "L5");
  ASSERT_GE(dropped, 0) << "no line got through after the old output took lines again";
  EXPECT_EQ(old_sink->Lines().front(), "L0 stuck");
  std::string count = LostLinesText(1 + dropped, "the output took no line within 1s");
  count.pop_back();
  const std::vector<std::string> want = {count, "L5"};
  EXPECT_EQ(lines, want);
}

// A datagram syslog daemon that stops reading: the records that fit in its queue arrive, the
// ones met by the full queue are dropped and counted, and once it reads again the count goes
// to it, with the reason, before the next line.
TEST(LostLines, StalledSyslogDaemonGetsTheCountOnceItReadsAgain) {
  base::testing::TempDir dir;
  const std::string path = dir.File("log.sock");
  int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } close_peer{peer};
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto sink = SyslogSink::Dial(path, "x", 6);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  // The messages of every record waiting in the daemon's queue.
  auto drain = [peer] {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      std::string rec(buf, static_cast<size_t>(n));
      const size_t at = rec.find("]: ");
      out.push_back(at == std::string::npos ? rec : rec.substr(at + 3));
    }
  };

  LineWriter& w = Writer();
  const std::shared_ptr<Sink> saved = w.GetSink();
  const LineWriter::Flags flags = w.GetFlags();
  w.SetFlags({.date = false, .time = false, .source = false});
  w.SetSink(*sink);
  constexpr int kLines = 300;  // far more than a datagram queue holds
  for (int i = 0; i < kLines; ++i) w.Output("L" + std::to_string(i));
  const std::vector<std::string> before = drain();
  w.Output("after");
  const std::vector<std::string> after = drain();
  w.SetSink(saved);
  w.SetFlags(flags);

  ASSERT_GT(before.size(), 0u);
  ASSERT_LT(before.size(), static_cast<size_t>(kLines)) << "the daemon's queue never filled";
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], "L" + std::to_string(i));
  const std::vector<std::string> want = {
      fmt::format("{} log lines lost: syslog: the daemon takes no records", kLines - before.size()),
      "after"};
  EXPECT_EQ(after, want);
}

// The lines of a log file with their date and time ("yyyy/mm/dd hh:mm:ss ") taken off.
std::vector<std::string> linesAfterStamp(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

// A log file that cannot grow: a child process lowers its file-size limit to a little past
// the file's end (SIGXFSZ ignored, so a write past the limit fails with EFBIG), logs five
// lines, lifts the limit and logs two more.
TEST(LostLines, FileSizeLimitReachedThenLifted) {
  struct Case {
    std::string name;
    off_t room;  // bytes the file may still grow by
    std::vector<std::string> want;
  };
  const std::string kCount = "5 log lines lost: write {}: File too large";
  const std::vector<Case> cases = {
      {"no room: all five are lost",
       0,
       {"[WARN] before", kCount, "[WARN] after 1", "[WARN] after 2"}},
      // The first line stops after "yyyy/mm/dd hh:mm:ss [WARN] whi".
      {"room for part of a line: that line is ended and counted too",
       30,
       {"[WARN] before", "[WARN] whi", kCount, "[WARN] after 1", "[WARN] after 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    const std::string path = dir.File("agent.log");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      SetLevel(kWarn);
      if (!UseLogfile(path)) _exit(2);
      Warnln("before");
      struct stat st;
      rlimit was;
      if (stat(path.c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &was) != 0) _exit(3);
      rlimit full = was;
      full.rlim_cur = static_cast<rlim_t>(st.st_size + c.room);
      if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(4);
      for (int i = 0; i < 5; ++i) Warnln("while full", i);
      if (setrlimit(RLIMIT_FSIZE, &was) != 0) _exit(5);
      Warnln("after", 1);
      Warnln("after", 2);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> want = c.want;
    for (auto& l : want)
      if (l == kCount) l = fmt::format(fmt::runtime(kCount), path);
    EXPECT_EQ(linesAfterStamp(path), want);
  }
}

}  // namespace
}  // namespace qn::log
