// Send loops against in-test peers (a UDP socket, a failing Unix address) and a fake clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/task/task.h"
#include "core/aggregator/aggregator.h"
#include "core/aggregator/testpeer.h"
#include "robustly/robustly.h"

namespace qn::core::aggregator {
namespace {

using namespace std::chrono_literals;
using testpeer::CaptureLogger;
using testpeer::UdpPeer;
using testpeer::WaitUntil;

// Text of every line of a datagram (split at newlines).
std::vector<std::string> splitLines(const std::string& d) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= d.size()) {
    auto nl = d.find('\n', start);
    if (nl == std::string::npos) {
      if (start < d.size()) out.push_back(d.substr(start));
      break;
    }
    out.push_back(d.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Runs fn on its own thread; joins on scope exit.
struct Task {
  std::thread t;
  template <typename F>
  explicit Task(F fn) : t(std::move(fn)) {}
  ~Task() {
    if (t.joinable()) t.join();
  }
};

TEST(TextLoop, DatagramsHoldWholeLinesAndEndPastTheLimit) {
  UdpPeer peer;
  Chan<Sample> samples(400);
  Chan<int> done(1);
  CaptureLogger logger;
  Task loop([&] {
    SendToAggregator({.samples = samples,
                      .done = &done,
                      .address = peer.Address(),
                      .agent = "",
                      .logger = &logger});
  });
  // Eight lines of 102 bytes: after the fifth the buffer holds 4 * 103 + 102 = 514 bytes.
  Sample s{0, 1, {}};
  for (int i = 0; i < 8; ++i) s.Add(fmt::format("{}{}", i, std::string(97, 'n')), 1, 'g');
  Sample empty{0, 1, {}};
  ASSERT_EQ(samples.TrySend(empty), ChanStatus::kOk);
  ASSERT_EQ(samples.TrySend(s), ChanStatus::kOk);
  samples.Close();
  ASSERT_TRUE(done.Recv());

  auto d1 = peer.Recv();
  auto d2 = peer.Recv();
  ASSERT_TRUE(d1 && d2);
  EXPECT_FALSE(peer.Recv(100ms)) << "an empty sample sends nothing; eight lines make two datagrams";
  EXPECT_EQ(d1->size(), 514u);
  EXPECT_NE(d1->back(), '\n');
  EXPECT_EQ(d2->back(), '\n');
  auto l1 = splitLines(*d1), l2 = splitLines(*d2);
  ASSERT_EQ(l1.size(), 5u);
  ASSERT_EQ(l2.size(), 3u);
  EXPECT_EQ(l1[0], "0" + std::string(97, 'n') + " 1 g");
  EXPECT_EQ(l2[2], "7" + std::string(97, 'n') + " 1 g");
  EXPECT_TRUE(logger.Lines().empty());
}

TEST(TextLoop, SelfMetricAndHostInLines) {
  UdpPeer peer;
  Chan<Sample> samples(400);
  Task loop([&] {
    SendToAggregator({.samples = samples, .address = peer.Address(), .agent = "qn-vuraz-metrics"});
  });
  Sample s{42, 1, {}};
  s.Add("a.b", 3, 'd');
  s.Add("t", 1500, 't');
  ASSERT_EQ(samples.TrySend(s), ChanStatus::kOk);
  samples.Close();
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "42 a.b 3 d\n42 t 1.5us t\n42 agents.qn_vuraz_metrics.metrics_sent.count 2 c\n");
}

TEST(TextLoop, RefusesAStreamSink) {
  Chan<Sample> samples(400);
  Chan<int> done(1);
  try {
    SendToAggregator({.samples = samples, .done = &done, .address = "/tmp/qn-aggr-none.sock"});
    FAIL() << "no crash";
  } catch (const Crash& c) {
    EXPECT_EQ(c.message(), "plain over unix socket not yet supported");
  }
  EXPECT_EQ(done.Size(), 0u) << "a crash gives no done token";
}

TEST(Loops, SinkThatCannotBeMade) {
  Chan<Sample> samples(400);
  for (auto loop : {&SendToAggregator, &SendGobsToAggregator}) {
    try {
      loop({.samples = samples, .address = "no-port-here"});
      FAIL() << "no crash";
    } catch (const Crash& c) {
      EXPECT_EQ(c.message(), "unable to create client");
    }
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendGobsToAggregator(
                  {.samples = samples, .address = "no-port-here", .logger = &LineLogger()}),
              ::testing::ExitedWithCode(1),
              "unable to create client for no-port-here : address no-port-here: missing port");
}

// A crash in the loop, caught and the loop run again by the crash-restart runner, then the
// queue closed: every other sample arrives, and the one done token comes at the end.
TEST(Loops, CrashRestartThenShutdownDeliversEverySampleAndOneToken) {
  for (bool token_left : {false, true}) {
    SCOPED_TRACE(token_left ? "token not taken" : "token taken");
    UdpPeer peer;
    Chan<Sample> samples(400);
    Chan<int> done(1);
    if (token_left) {
      ASSERT_EQ(done.TrySend(1), ChanStatus::kOk);
    }
    int crashes_total = -1;
    std::atomic<int> runs{0};
    Task runner([&] {
      int caught = robustly::Run([&] {
        ++runs;
        SendToAggregator({.samples = samples, .done = &done, .address = peer.Address()});
      });
      crashes_total = caught;
    });
    auto sample = [](int tag, uint8_t type) {
      Sample s{0, 1, {}};
      s.Add(fmt::format("m{}", tag), tag, type);
      return s;
    };
    ASSERT_EQ(samples.TrySend(sample(1, 'g')), ChanStatus::kOk);
    ASSERT_EQ(samples.TrySend(sample(2, '?')), ChanStatus::kOk);  // crashes the encoder
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));     // crashed once, restarted
    if (!token_left) {
      EXPECT_EQ(done.Size(), 0u) << "a restarted loop left no stale token";
    }
    for (int i = 3; i <= 5; ++i) ASSERT_EQ(samples.TrySend(sample(i, 'c')), ChanStatus::kOk);
    samples.Close();
    runner.t.join();
    EXPECT_EQ(crashes_total, 1);
    EXPECT_EQ(done.Size(), 1u);
    std::vector<std::string> got;
    while (auto d = peer.Recv(200ms)) got.push_back(*d);
    EXPECT_EQ(got, (std::vector<std::string>{"m1 1 g\n", "m3 3 c\n", "m4 4 c\n", "m5 5 c\n"}));
  }
}

// A stream sink whose writes all fail, counting writes and resets.
class failingSink final : public Client {
 public:
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return false; }
  void Reset() override { ++resets; }
  WriteResult Write(std::string_view b) override {
    WriteResult r{b.size() / 2, Error("write unix /x: broken pipe")};
    ++writes;
    return r;
  }
  std::atomic<int> writes{0}, resets{0};
};

// A stream loop over a sink whose every write fails, on a fake clock.
class FailingStreamLoop : public ::testing::Test {
 protected:
  FailingStreamLoop() { s_.Add("m", 1, 'g'); }
  // Sends one sample and waits for the loop to have reset the sink n times in all.
  void sendAndWait(int n) {
    ASSERT_EQ(samples.TrySend(s_), ChanStatus::kOk);
    ASSERT_TRUE(WaitUntil([&] { return sink.resets.load() == n; }));
  }

  FakeClock clock;
  Chan<Sample> samples{400};
  CaptureLogger logger;
  failingSink sink;
  Task loop{[this] { sendGobsToAggregatorStream(samples, &logger, sink, "x", clock); }};

 private:
  Sample s_{1, 1, {}};
};

// Failed writes: the sink is reset after each; the first error is logged at once, then one a
// minute, counted on the loop's clock.
TEST_F(FailingStreamLoop, FailedWritesResetTheSinkAndLogOnceAMinute) {
  sendAndWait(1);
  clock.Advance(30s);
  sendAndWait(2);
  clock.Advance(30s);  // exactly 60 s: still inside the minute
  sendAndWait(3);
  clock.Advance(1s);
  sendAndWait(4);
  samples.Close();
  loop.t.join();
  EXPECT_EQ(sink.writes.load(), 4);
  auto lines = logger.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // "m" (11 bytes) and "agents.x.metrics_sent.count" (37 bytes) after the 16-byte header.
  EXPECT_EQ(
      lines[0],
      "error sending gob (2 obs 64 bytes) to aggregator: sent 32 bytes- write unix /x: broken "
      "pipe");
  EXPECT_EQ(lines[1], lines[0]);
}

// The once-a-minute rule counts monotonic time: wall-clock steps either way neither open the
// gate early nor keep it shut.
TEST_F(FailingStreamLoop, ErrorGateIgnoresWallClockSteps) {
  sendAndWait(1);
  clock.StepWall(2h);
  sendAndWait(2);
  EXPECT_EQ(logger.Lines().size(), 1u) << "a step forward is not a minute passed";
  clock.StepWall(-3h);
  clock.Advance(61s);
  sendAndWait(3);
  EXPECT_EQ(logger.Lines().size(), 2u) << "a step back does not hold the next line";
  samples.Close();
}

// The 29 ms cadence survives a wall-clock step back: the next tick is still 29 ms away.
TEST(PacketLoop, CadenceRunsOnTheMonotonicClock) {
  FakeClock clock(Time(std::chrono::seconds(1'700'000'000)) + 1ms);
  UdpPeer peer;
  Chan<Sample> samples(400);
  Task loop([&] {
    SendGobsToAggregator(
        {.samples = samples, .address = peer.Address(), .agent = "a", .clock = &clock});
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the start-up phase sleep
  clock.AdvanceToNextTimer();
  ASSERT_TRUE(clock.WaitForTimers(1));  // the first tick
  clock.StepWall(-3s);
  clock.AdvanceToNextTimer();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() >= 1; }));
    const MonoTime before = clock.Mono();
    clock.AdvanceToNextTimer();
    EXPECT_LE(clock.Mono() - before, 29ms) << "tick " << i;
  }
  samples.Close();
}

// The paced loop over a real UDP socket with a fake clock: the clock stands still inside the
// first 725 ms of a second, so samples of that second are held until the queue closes.
TEST(PacketLoop, HeldSamplesGoInOrderBeforeTheDoneToken) {
  FakeClock clock(Time(std::chrono::seconds(1'700'000'000)) + 100ms);
  const Ts now_s = 1'700'000'000;
  UdpPeer peer;
  Chan<Sample> samples(400);
  Chan<int> done(1);
  Task loop([&] {
    SendGobsToAggregator({.samples = samples,
                          .done = &done,
                          .address = peer.Address(),
                          .agent = "a",
                          .clock = &clock});
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the start-up phase sleep
  clock.Advance(29ms);                  // past it; no tick fires while the clock stands
  auto sample = [](Ts ts, int tag) {
    Sample s{7, ts, {}};
    s.Add(fmt::format("m{}", tag), tag, 'g');
    return s;
  };
  ASSERT_EQ(samples.TrySend(sample(now_s, 1)), ChanStatus::kOk);
  ASSERT_EQ(samples.TrySend(sample(now_s, 2)), ChanStatus::kOk);
  ASSERT_EQ(samples.TrySend(sample(now_s - 1, 3)), ChanStatus::kOk);  // an earlier second
  ASSERT_EQ(samples.TrySend(sample(now_s, 4)), ChanStatus::kOk);
  auto first = peer.Recv();
  ASSERT_TRUE(first);
  auto m = testpeer::Decode(*first);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].ts, now_s - 1);
  EXPECT_EQ((*m)[0].points[0].name, "m3");
  EXPECT_FALSE(peer.Recv(100ms)) << "samples of the current second are held";

  samples.Close();
  ASSERT_TRUE(done.Recv());
  std::vector<std::string> order;
  while (auto d = peer.Recv(100ms)) {
    auto msgs = testpeer::Decode(*d);
    ASSERT_TRUE(msgs) << msgs.error().message();
    for (auto& msg : *msgs) {
      EXPECT_EQ(msg.host, 7u);
      EXPECT_EQ(msg.ts, now_s);
      EXPECT_LE(msg.length, kPacketLimit);
      order.push_back(msg.points[0].name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2", "m4"}));
}

// Ticks spread the held samples: with the clock moved tick by tick through the window, all
// samples of the second have gone by 725 ms, each at most once.
TEST(PacketLoop, TicksReleaseHeldSamplesWithinTheWindow) {
  FakeClock clock(Time(std::chrono::seconds(1'700'000'000)) + 1ms);
  const Ts now_s = 1'700'000'000;
  UdpPeer peer;
  Chan<Sample> samples(400);
  Task loop([&] {
    SendGobsToAggregator(
        {.samples = samples, .address = peer.Address(), .agent = "a", .clock = &clock});
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the start-up phase sleep
  clock.Advance(29ms);
  for (int i = 0; i < 20; ++i) {
    Sample s{7, now_s, {}};
    for (int p = 0; p < 9; ++p) s.Add(fmt::format("s{:02}.p{}", i, p), i, 'g');
    ASSERT_EQ(samples.TrySend(std::move(s)), ChanStatus::kOk);
  }
  ASSERT_TRUE(WaitUntil([&] { return samples.Size() == 0; }));
  std::vector<std::string> order;
  auto drain = [&] {
    while (auto d = peer.Recv(5ms)) {
      auto msgs = testpeer::Decode(*d);
      ASSERT_TRUE(msgs);
      for (auto& msg : *msgs)
        if (msg.points[0].name.starts_with("s")) order.push_back(msg.points[0].name.substr(0, 3));
    }
  };
  // Tick by tick to 700 ms: some go on each tick after the first 29 ms, not all at once.
  std::size_t after_first_release = 0;
  while (clock.Now() < Time(std::chrono::seconds(now_s)) + 700ms) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.AdvanceToNextTimer();
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() >= 1; }));
    drain();
    if (after_first_release == 0) after_first_release = order.size();
  }
  EXPECT_GT(after_first_release, 0u);
  EXPECT_LT(after_first_release, 20u);
  clock.Advance(60ms);  // past 725 ms: the rest goes
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() >= 1; }));
  drain();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], fmt::format("s{:02}", i));
  samples.Close();
}

// ---- Batches of messages on the socket sinks ----

// A bound and listening Unix stream socket in a fresh folder, both gone at the end.
struct UnixSocketFolder {
  UnixSocketFolder(const char* name, int backlog) {
    std::string tmpl = std::string("/tmp/qn-aggr-") + name + "-XXXXXX";
    dir = mkdtemp(tmpl.data());
    path = dir + "/aggr.sock";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
  }
  ~UnixSocketFolder() {
    Close();
    std::filesystem::remove_all(dir);
  }
  // Ends the listener (a thread blocked in accept on it returns).
  void Close() {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    fd = -1;
  }
  std::string dir, path;
  int fd = -1;
  sockaddr_un addr{};
};

// A Unix stream listener in a fresh folder that keeps what each connection wrote. With a
// cut, the first connection is closed after that many bytes were read.
class UnixListener {
 public:
  explicit UnixListener(std::size_t cut = 0) : cut_(cut) {
    char tmpl[] = "/tmp/qn-aggr-batch-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/aggr.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    reader_ = std::thread([this] { run(); });
  }
  ~UnixListener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    reader_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& Path() const { return path_; }
  // What each connection wrote once it has ended, in the order they came.
  std::vector<std::string> Conns() {
    std::lock_guard<std::mutex> l(mu_);
    return conns_;
  }
  bool WaitConns(std::size_t n) {
    return WaitUntil([&] { return Conns().size() >= n; });
  }

 private:
  void run() {
    for (bool first = true;; first = false) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[65536];
      for (;;) {
        std::size_t want = sizeof buf;
        if (first && cut_ > 0) want = std::min(want, cut_ - got.size());
        if (want == 0) break;
        ssize_t n = read(c, buf, want);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      close(c);
      std::lock_guard<std::mutex> l(mu_);
      conns_.push_back(std::move(got));
    }
  }

  std::size_t cut_;
  std::string dir_, path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> conns_;
  std::thread reader_;
};

std::vector<std::string> messagesOf(std::size_t n, std::size_t max) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(std::string(i * 7919 % (max + 1), static_cast<char>('a' + i % 26)));
  return out;
}
std::vector<std::string_view> viewsOf(const std::vector<std::string>& m) {
  return {m.begin(), m.end()};
}

// Batches of more messages than one system call takes arrive exactly as one Write per
// message would send them: the same datagrams in order, the same stream bytes (several
// times the socket's buffer, so the kernel takes them in parts), the same test buffer.
TEST(Sinks, BatchesArriveAsTheirOwnWritesWould) {
  {
    UdpPeer peer;
    auto sink = UDPClient("udp", peer.Address());
    ASSERT_TRUE(sink) << sink.error().message();
    auto msgs = messagesOf(150, kPacketLimit);
    BatchResult r = (*sink)->WriteMessages(viewsOf(msgs));
    EXPECT_EQ(r.sent, msgs.size());
    EXPECT_FALSE(r.failed.err);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      auto d = peer.Recv();
      ASSERT_TRUE(d) << "datagram " << i;
      EXPECT_EQ(*d, msgs[i]) << "datagram " << i;
    }
    EXPECT_FALSE(peer.Recv(50ms));
  }
  {
    UnixListener peer;
    ClientPtr sink = UnixClient(peer.Path());
    auto msgs = messagesOf(300, kStreamLimit);
    std::string want;
    for (const auto& m : msgs) want += m;
    BatchResult r = sink->WriteMessages(viewsOf(msgs));
    EXPECT_EQ(r.sent, msgs.size());
    EXPECT_FALSE(r.failed.err);
    r = sink->WriteMessages(viewsOf(msgs));  // the same connection goes on
    EXPECT_EQ(r.sent, msgs.size());
    (void)sink->Close();
    ASSERT_TRUE(peer.WaitConns(1));
    ASSERT_EQ(peer.Conns().size(), 1u);
    EXPECT_TRUE(peer.Conns()[0] == want + want) << "the stream differs";
  }
  {
    auto msgs = messagesOf(10, 30);
    msgs.push_back("ends in a line end\n");
    auto one = NewClient("udp", kDummyAddress);
    ASSERT_TRUE(one);
    for (const auto& m : msgs) (void)(*one)->Write(m);
    std::string by_write = TakeDummyBuffer();
    EXPECT_EQ((*one)->WriteMessages(viewsOf(msgs)).sent, msgs.size());
    EXPECT_EQ(TakeDummyBuffer(), by_write);
  }
}

// A stream that breaks inside a batch: the messages before the break went, the one it broke
// in is reported with the bytes of it written, the connection is dropped, and the rest go on
// the next connection.
TEST(Sinks, StreamBatchStopsInTheMessageItBrokeIn) {
  UnixListener peer(1000);  // the first connection is closed after 1000 bytes
  ClientPtr sink = UnixClient(peer.Path());
  const std::vector<std::string> msgs = {std::string(100, 'a'), std::string(4 << 20, 'b'),
                                         std::string(100, 'c')};
  BatchResult r = sink->WriteMessages(viewsOf(msgs));
  EXPECT_EQ(r.sent, 1u);
  ASSERT_TRUE(r.failed.err);
  EXPECT_EQ(r.failed.err->message().rfind("write unix " + peer.Path() + ": ", 0), 0u)
      << r.failed.err->message();
  EXPECT_GE(r.failed.written, 900u) << "the peer read that much of it";
  EXPECT_LT(r.failed.written, msgs[1].size());
  r = sink->WriteMessages(std::vector<std::string_view>{msgs[2]});
  EXPECT_EQ(r.sent, 1u);
  (void)sink->Close();
  ASSERT_TRUE(peer.WaitConns(2));
  auto conns = peer.Conns();
  EXPECT_EQ(conns[0], msgs[0] + std::string(900, 'b'));
  EXPECT_EQ(conns[1], msgs[2]);
}

// The thread's current system call, from /proc (-1 when it runs in user space).
long currentSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first) || first == "running") return -1;
  return std::stol(first);
}
bool inPoll(pid_t tid) {
  const long n = currentSyscall(tid);
#ifdef SYS_poll
  if (n == SYS_poll) return true;
#endif
  return n == SYS_ppoll;
}

// A peer that accepts and never reads: a write that finds the socket full waits for room at
// most its limit and fails as timed out, having written what the socket took; the next
// write connects again; and Close from another task ends a write that waits, at once.
TEST(Sinks, UnixWriteToAPeerThatNeverReadsEndsAtItsLimitOrOnClose) {
  UnixSocketFolder listener("stuck", 8);
  const std::string& path = listener.path;
  const int lfd = listener.fd;
  std::vector<int> accepted;
  std::mutex mu;
  std::thread acceptor([&] {
    for (;;) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu);
      accepted.push_back(c);  // kept open, never read
    }
  });
  const std::string big(16 << 20, 'x');  // far more than the socket buffers hold

  ClientPtr sink = UnixClient(path, 200ms);
  auto t0 = std::chrono::steady_clock::now();
  WriteResult r = sink->Write(big);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "write unix " + path + ": i/o timeout");
  EXPECT_GT(r.written, 0u);
  EXPECT_LT(r.written, big.size());
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  // The batch form the same way, on a new connection.
  const std::vector<std::string_view> msgs = {std::string_view(big).substr(0, 100), big};
  BatchResult b = sink->WriteMessages(msgs);
  EXPECT_EQ(b.sent, 1u);
  ASSERT_TRUE(b.failed.err);
  EXPECT_EQ(b.failed.err->message(), "write unix " + path + ": i/o timeout");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return accepted.size() == 2;
  }));

  // A write with a limit far away, ended by Close once it waits in poll.
  ClientPtr patient = UnixClient(path, 1h);
  std::atomic<pid_t> tid{0};
  WriteResult w;
  std::thread writer([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    w = patient->Write(big);
  });
  EXPECT_TRUE(WaitUntil([&] { return tid.load() != 0 && inPoll(tid.load()); }));
  t0 = std::chrono::steady_clock::now();
  (void)patient->Close();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->message(), "write unix " + path + ": use of closed network connection");
  EXPECT_GT(w.written, 0u);
  EXPECT_EQ(patient->Write("x").err->message(), "UnixClient.Write: closed");

  listener.Close();
  acceptor.join();
  for (int c : accepted) close(c);
}

// A batch of several samples to a peer that reads slowly: each sample's messages have the
// whole write limit, counted from when the sample before them went, as when each sample was
// its own write; the same messages as one group run out of it, and a peer that stops reading
// still ends the write at the limit.
TEST(Sinks, UnixBatchGivesEachSampleItsOwnWriteLimit) {
  UnixSocketFolder listener("slow", 8);
  const std::string& path = listener.path;
  const int lfd = listener.fd;

  constexpr std::size_t kMsg = 1 << 20;  // far more than the socket buffers hold
  const std::string big(kMsg, 'x');
  const std::vector<std::string_view> msgs(4, big);
  const std::vector<std::size_t> per_sample = {1, 2, 3};
  constexpr auto kLimit = 1s;
  constexpr auto kPause = 400ms;  // under the limit, and all four pauses well over it
  struct Case {
    const char* what;
    bool grouped;
    int reads;  // messages the peer reads, pausing after each; then it stops reading
    std::size_t fewest, most;  // messages sent
  } cases[] = {
      {"each sample its own limit", true, 4, 4, 4},
      // Three on time; fewer when the peer is slow to start reading on a loaded machine.
      {"the batch as one group", false, 4, 0, 3},
      {"a peer that stops reading after the first sample", true, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> done{false};
    std::thread peer([&] {
      const int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> buf(64 << 10);
      for (int m = 0; m < c.reads; ++m) {
        for (std::size_t got = 0; got < kMsg;) {
          const ssize_t n = read(fd, buf.data(), std::min(buf.size(), kMsg - got));
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(kPause);
      }
      while (!done.load()) std::this_thread::sleep_for(10ms);  // open, never read again
      close(fd);
    });
    ClientPtr sink = UnixClient(path, kLimit);
    const auto t0 = std::chrono::steady_clock::now();
    BatchResult r = c.grouped ? sink->WriteGroups(msgs, per_sample) : sink->WriteMessages(msgs);
    const auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    peer.join();
    EXPECT_GE(r.sent, c.fewest);
    EXPECT_LE(r.sent, c.most);
    if (c.most == msgs.size()) {
      EXPECT_FALSE(r.failed.err);
      EXPECT_GE(took, kLimit);  // the batch took longer than one limit, and still went
    } else {
      ASSERT_TRUE(r.failed.err);
      EXPECT_EQ(r.failed.err->message(), "write unix " + path + ": i/o timeout");
      EXPECT_LT(took, 10s);
    }
  }
}

// A peer whose accept queue is full and who never accepts: the connect does not wait for
// it, so a write fails at once as unable to connect (a blocking connect would hold the
// sample loop for ever); once the queue has room the next write connects and goes.
TEST(Sinks, UnixWriteToAPeerThatNeverAcceptsFailsAtOnce) {
  UnixSocketFolder listener("busy", 0);
  const std::string& path = listener.path;
  const int lfd = listener.fd;
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&listener.addr), sizeof listener.addr) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());

  // The writes run on a thread of their own, so a connect that waits fails the test rather
  // than hanging it; the thread owns what it uses in case it is left behind.
  std::shared_ptr<Client> sink = UnixClient(path, 1h);
  auto done = std::make_shared<std::promise<std::pair<WriteResult, BatchResult>>>();
  auto returned = done->get_future();
  std::thread([sink, done] {
    const std::vector<std::string_view> msgs = {"a", "b"};
    WriteResult w = sink->Write("x");
    done->set_value({std::move(w), sink->WriteMessages(msgs)});
  }).detach();
  ASSERT_EQ(returned.wait_for(10s), std::future_status::ready) << "the write waits for the peer";
  auto [w, b] = returned.get();
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->message(), "UnixClient.Write: cannot connect");
  EXPECT_EQ(b.sent, 0u);
  ASSERT_TRUE(b.failed.err);
  EXPECT_EQ(b.failed.err->message(), "UnixClient.Write: cannot connect");

  for (int fd : queued) {
    int c = accept(lfd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    close(c);
    close(fd);
  }
  w = sink->Write("x");
  EXPECT_FALSE(w.err) << w.err->message();
  int c = accept(lfd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  char got = 0;
  EXPECT_EQ(read(c, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  (void)sink->Close();
  close(c);
}

// A datagram the kernel refuses (longer than UDP can carry) stops the batch there with its
// error; the datagrams before it went, and the next batch goes on after it.
TEST(Sinks, DatagramBatchStopsAtTheDatagramRefused) {
  UdpPeer peer;
  auto sink = UDPClient("udp4", peer.Address());
  ASSERT_TRUE(sink) << sink.error().message();
  const std::vector<std::string> msgs = {"a", "b", std::string(70000, 'x'), "c"};
  const auto views = viewsOf(msgs);
  BatchResult r = (*sink)->WriteMessages(views);
  EXPECT_EQ(r.sent, 2u);
  ASSERT_TRUE(r.failed.err);
  EXPECT_EQ(r.failed.err->message(), "write udp " + peer.Address() + ": Message too long");
  EXPECT_EQ(r.failed.written, 0u);
  r = (*sink)->WriteMessages(std::span(views).subspan(3));
  EXPECT_EQ(r.sent, 1u);
  for (const char* want : {"a", "b", "c"}) {
    auto d = peer.Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, want);
  }
}

// A stream sink that fails the second of every three writes, keeping what the others wrote.
class secondFails final : public Client {
 public:
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return false; }
  void Reset() override { ++resets; }
  WriteResult Write(std::string_view b) override {
    std::lock_guard<std::mutex> l(mu);
    if (++writes % 3 == 2) return {b.size() / 2, Error("write unix /x: broken pipe")};
    written.emplace_back(b);
    return {b.size(), std::nullopt};
  }
  std::mutex mu;
  int writes = 0;
  std::atomic<int> resets{0};
  std::vector<std::string> written;
};

// A message that fails inside a sample is reported with its own record count and size, the
// sink is reset once, and the message after it still goes.
TEST(StreamLoop, AFailedMessageIsReportedAndTheRestOfTheSampleGoes) {
  FakeClock clock;
  Chan<Sample> samples(400);
  CaptureLogger logger;
  secondFails sink;
  Sample s{1, 2, {}};
  for (int i = 0; i < 350; ++i)
    s.Add(fmt::format("metric.{:03}.{}", i, std::string(40, 'n')), i, 'g');
  std::vector<ObservationView> views;
  const std::string self = SelfMetricName("x");
  flattenSample(s, self, views);
  Binbatch want(kStreamLimit);
  ASSERT_TRUE(want.Fill(views));
  ASSERT_EQ(want.Messages().size(), 3u);
  ASSERT_EQ(samples.TrySend(s), ChanStatus::kOk);
  samples.Close();
  sendGobsToAggregatorStream(samples, &logger, sink, "x", clock);
  EXPECT_EQ(sink.writes, 3);
  EXPECT_EQ(sink.resets.load(), 1);
  ASSERT_EQ(sink.written.size(), 2u);
  EXPECT_EQ(sink.written[0], want.Messages()[0]);
  EXPECT_EQ(sink.written[1], want.Messages()[2]);
  EXPECT_EQ(logger.Lines(),
            std::vector<std::string>{fmt::format(
                "error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- write unix "
                "/x: broken pipe",
                want.Records(1), want.Messages()[1].size(), want.Messages()[1].size() / 2)});
}

// A stream sink that keeps every batch it is given, with the group ends of each batch given
// in groups, and fails the message at fail_at (counted over all batches) once.
class batchRecorder final : public Client {
 public:
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return false; }
  void Reset() override { ++resets; }
  WriteResult Write(std::string_view) override { return {0, Error("unused")}; }
  BatchResult WriteGroups(std::span<const std::string_view> msgs,
                          std::span<const std::size_t> ends) override {
    group_ends.emplace_back(ends.begin(), ends.end());
    return WriteMessages(msgs);
  }
  BatchResult WriteMessages(std::span<const std::string_view> msgs) override {
    batches.emplace_back();
    for (std::size_t i = 0; i < msgs.size(); ++i, ++seen) {
      if (seen == fail_at) {
        ++seen;
        return {i, {msgs[i].size() / 2, Error("write unix /x: broken pipe")}};
      }
      batches.back().emplace_back(msgs[i]);
    }
    return {msgs.size(), {}};
  }
  std::size_t fail_at = SIZE_MAX;
  std::size_t seen = 0;
  int resets = 0;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::vector<std::size_t>> group_ends;
};

// Samples queued together go in one batch, each sample's messages whole and in queue order,
// exactly as one sample at a time would write them, each sample a group of its own. A message
// that fails is reported with its own count and size; the messages after it, the next
// sample's too, still go, in groups counted from the first of them. A sample with a
// point left out (a debug line while it is encoded) waits for the batch before it to be
// written, so that the lines come in the order one sample at a time gives.
TEST(StreamLoop, SamplesQueuedTogetherGoInOneBatchInOrder) {
  std::vector<Sample> in;
  for (uint32_t t = 1; t <= 3; ++t) {
    Sample s{7, t, {}};
    const int points = t == 2 ? 700 : 3;  // the second needs several messages
    for (int i = 0; i < points; ++i)
      s.Add(fmt::format("m.{:03}.{}", i, std::string(30, 'p')), i, 'g');
    in.push_back(std::move(s));
  }
  Sample long_name{7, 4, {}};
  long_name.Add(std::string(300, 'l'), 1, 'g');
  long_name.Add("short", 2, 'g');
  // Each sample's own messages, as they would go one sample at a time.
  const std::string self = SelfMetricName("x");
  auto messagesOf = [&](const Sample& s) {
    std::vector<ObservationView> views;
    flattenSample(s, self, views);
    dropLongNames(views);
    Binbatch b(kStreamLimit);
    EXPECT_TRUE(b.Fill(views));
    return std::vector<std::string>(b.Messages().begin(), b.Messages().end());
  };
  std::vector<std::string> want;
  for (const auto& s : in)
    for (auto& m : messagesOf(s)) want.push_back(std::move(m));
  ASSERT_GT(want.size(), 4u);
  // The second sample's messages; the first and the last have one each.
  const std::size_t n2 = messagesOf(in[1]).size();
  ASSERT_EQ(want.size(), n2 + 2);

  struct Case {
    const char* what;
    std::size_t fail_at;
    bool long_name;
    // The group ends of each batch: the samples' ends counted from the batch's first
    // message, the end of its last left out.
    std::vector<std::vector<std::size_t>> ends;
  } cases[] = {{"all go", SIZE_MAX, false, {{1, 1 + n2}}},
               {"the first sample's message fails", 0, false, {{1, 1 + n2}, {n2}}},
               {"a message inside the second fails", 2, false, {{1, 1 + n2}, {n2 - 2}}},
               {"a point left out in the last", SIZE_MAX, true, {{1, 1 + n2}, {}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chan<Sample> samples(400);
    for (const auto& s : in) ASSERT_EQ(samples.TrySend(s), ChanStatus::kOk);
    if (c.long_name) {
      ASSERT_EQ(samples.TrySend(long_name), ChanStatus::kOk);
    }
    samples.Close();
    CaptureLogger logger;
    batchRecorder sink;
    sink.fail_at = c.fail_at;
    FakeClock clock;
    sendGobsToAggregatorStream(samples, &logger, sink, "x", clock);

    std::vector<std::string> expect = want, got;
    std::vector<std::string> lines;
    if (c.fail_at != SIZE_MAX) {
      const std::string& failed = want[c.fail_at];
      const std::size_t records =
          (static_cast<uint8_t>(failed[2]) << 8) | static_cast<uint8_t>(failed[3]);
      lines.push_back(fmt::format(
          "error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- write unix /x: "
          "broken pipe",
          records, failed.size(), failed.size() / 2));
      expect.erase(expect.begin() + static_cast<long>(c.fail_at));
    }
    EXPECT_EQ(sink.resets, c.fail_at == SIZE_MAX ? 0 : 1);
    // One batch, and one more after a failure (the rest of the batch after the failed one).
    std::size_t batches = (c.fail_at == SIZE_MAX ? 1 : 2) + (c.long_name ? 1 : 0);
    EXPECT_EQ(sink.batches.size(), batches);
    EXPECT_EQ(sink.group_ends, c.ends);
    if (c.long_name) {
      EXPECT_EQ(sink.batches.back(), messagesOf(long_name));
      for (auto& m : messagesOf(long_name)) expect.push_back(std::move(m));
    }
    for (const auto& b : sink.batches) got.insert(got.end(), b.begin(), b.end());
    EXPECT_EQ(got, expect);
    EXPECT_EQ(logger.Lines(), lines);
  }
}

// A batch holds at most one tick's samples (four) and 64 KiB of messages: samples queued
// beyond either go in the next batch, and a sample larger than 64 KiB goes alone. Every
// sample's messages still go whole and in queue order, each sample a group of its own.
TEST(StreamLoop, ABatchHoldsOneTicksSamplesWithinItsBytes) {
  const std::string self = SelfMetricName("x");
  auto sample = [](uint32_t t, int points) {
    Sample s{7, t, {}};
    for (int i = 0; i < points; ++i)
      s.Add(fmt::format("m.{:04}.{}", i, std::string(30, 'p')), i, 'g');
    return s;
  };
  auto messagesOf = [&](const Sample& s) {
    std::vector<ObservationView> views;
    flattenSample(s, self, views);
    Binbatch b(kStreamLimit);
    EXPECT_TRUE(b.Fill(views));
    return std::vector<std::string>(b.Messages().begin(), b.Messages().end());
  };
  auto bytesOf = [&](const Sample& s) {
    std::size_t n = 0;
    for (const auto& m : messagesOf(s)) n += m.size();
    return n;
  };
  constexpr int kSmall = 3, kHalf = 800, kHuge = 2000;
  ASSERT_GT(2 * bytesOf(sample(1, kHalf)), std::size_t{64 << 10});
  ASSERT_LT(bytesOf(sample(1, kHalf)), std::size_t{64 << 10});
  ASSERT_GT(bytesOf(sample(1, kHuge)), std::size_t{64 << 10});
  struct Case {
    const char* what;
    std::vector<int> points;                // of each sample queued
    std::vector<std::vector<int>> batches;  // the samples (1-based) of each batch
  } cases[] = {
      {"six small samples",
       {kSmall, kSmall, kSmall, kSmall, kSmall, kSmall},
       {{1, 2, 3, 4}, {5, 6}}},
      {"two that pass 64 KiB together", {kHalf, kHalf, kSmall}, {{1}, {2, 3}}},
      {"one larger than 64 KiB among small ones",
       {kSmall, kHuge, kSmall, kSmall},
       {{1}, {2}, {3, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Sample> in;
    Chan<Sample> samples(400);
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      in.push_back(sample(static_cast<uint32_t>(i + 1), c.points[i]));
      ASSERT_EQ(samples.TrySend(in.back()), ChanStatus::kOk);
    }
    samples.Close();
    CaptureLogger logger;
    batchRecorder sink;
    FakeClock clock;
    sendGobsToAggregatorStream(samples, &logger, sink, "x", clock);
    std::vector<std::vector<std::string>> want;
    std::vector<std::vector<std::size_t>> want_ends;  // each sample's end but the last
    for (const auto& b : c.batches) {
      want.emplace_back();
      want_ends.emplace_back();
      for (int i : b) {
        if (!want.back().empty()) want_ends.back().push_back(want.back().size());
        for (auto& m : messagesOf(in[static_cast<std::size_t>(i - 1)]))
          want.back().push_back(std::move(m));
      }
    }
    EXPECT_EQ(sink.batches, want);
    EXPECT_EQ(sink.group_ends, want_ends);
    EXPECT_TRUE(logger.Lines().empty());
  }
}

// The stream loop over a real socket whose reader goes away inside a sample of many
// messages: the message it broke in is reported, and the messages after it arrive whole on
// the next connection, exactly the rest of the sample.
TEST(StreamLoop, ABreakInsideASampleGoesOnWithTheNextMessageOnANewConnection) {
  UnixListener peer(100000);
  Chan<Sample> samples(400);
  CaptureLogger logger;
  Sample s{4, 9, {}};
  for (int i = 0; i < 20000; ++i) s.Add(fmt::format("m.{:05}.{}", i, std::string(50, 't')), i, 'd');
  ASSERT_EQ(samples.TrySend(s), ChanStatus::kOk);
  samples.Close();
  {
    ClientPtr sink = UnixClient(peer.Path());
    sendGobsToAggregatorStream(samples, &logger, *sink, "", RealClock());
    (void)sink->Close();
  }
  ASSERT_TRUE(peer.WaitConns(2));
  auto lines = logger.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(") to aggregator: sent "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bytes- write unix " + peer.Path() + ": "), std::string::npos)
      << lines[0];
  auto rest = testpeer::Decode(peer.Conns()[1]);
  ASSERT_TRUE(rest) << rest.error().message();
  std::vector<testpeer::Point> got;
  for (const auto& m : *rest) got.insert(got.end(), m.points.begin(), m.points.end());
  auto all = testpeer::Expected(s, "");
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), all.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.end() - static_cast<long>(got.size())))
      << "the next connection holds the sample's last points";
}

// A TEXT datagram the kernel refuses inside a sample goes unreported; the sample's other
// datagrams still go.
TEST(TextLoop, ARefusedDatagramInsideASampleLeavesTheRest) {
  UdpPeer peer;
  Chan<Sample> samples(400);
  CaptureLogger logger;
  Task loop([&] {
    SendToAggregator({.samples = samples, .address = peer.Address(), .logger = &logger});
  });
  Sample s{0, 1, {}};
  s.Add(std::string(70000, 'a'), 1, 'g');  // first in name order: a datagram of its own
  s.Add("b", 2, 'g');
  s.Add("c", 3, 'g');
  ASSERT_EQ(samples.TrySend(s), ChanStatus::kOk);
  samples.Close();
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "b 2 g\nc 3 g\n");
  loop.t.join();  // every datagram the loop sent is waiting at the peer now
  EXPECT_FALSE(peer.Recv(50ms));
  EXPECT_TRUE(logger.Lines().empty());
}

}  // namespace
}  // namespace qn::core::aggregator
