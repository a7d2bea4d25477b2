// Address choice: probing with the one 4 s window on a fake clock, the loop chosen, the
// check-in state, and the fatal exit when no address works.
#include "agents/common/aggregator/aggregator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agents/checkin/checkin.h"
#include "base/task/task.h"
#include "core/aggregator/aggregator.h"
#include "log/log.h"

namespace qn::agents::common::aggregator {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;

// Moves the fake clock to each timer as soon as one is pending: time runs as fast as the
// code under test waits.
class TimeRunner {
 public:
  // The thread holds a reference to the clock, so the runner must be destroyed before the clock.
  explicit TimeRunner(FakeClock& c)
      : t_([this, &c] {
          // When no timer is pending it polls every 200 µs. A pending Sleep(300ms) therefore ends
          // almost at once in real time while fake time records the full schedule.
          while (!stop_) {
            if (c.PendingTimers() > 0)
              c.AdvanceToNextTimer();
            else
              std::this_thread::sleep_for(200us);
          }
        }) {}
  ~TimeRunner() {
    // Setting the flag before the join lets the loop end on its next pass.
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Keeps the lines of the line writer with the fake time at which each was written.
class Lines final : public log::Sink {
 public:
  explicit Lines(FakeClock& c) : clock_(c) {}
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    // Each line is stamped with fake time, so the tests can check when a decision was made against
    // the retry schedule.
    lines_.push_back({std::string(line), clock_.Now()});
  }
  struct Line {
    std::string text;
    Time at;
  };
  std::vector<Line> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

struct SinkGuard {
  // This member initialiser runs before the constructor body, so the previous sink is saved before
  // it is replaced and is restored on destruction.
  std::shared_ptr<log::Sink> old = log::Writer().GetSink();
  explicit SinkGuard(std::shared_ptr<log::Sink> s) { log::Writer().SetSink(std::move(s)); }
  ~SinkGuard() { log::Writer().SetSink(old); }
};

// The text of a line after the writer's "yyyy/mm/dd hh:mm:ss " header.
std::string body(const std::string& line) {
  // The "yyyy/mm/dd hh:mm:ss " header is exactly 20 characters; a shorter line is kept whole.
  std::string s = line.size() > 20 ? line.substr(20) : line;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Binding to loopback port 0 lets the kernel choose a free port, which getsockname then reads
// back.
int udpPeer(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(SendToAggregator, DeadUnixPathThenUdpTakesUdpAfterTheWindow) {
  FakeClock clock;
  const Time start = clock.Now();
  auto lines = std::make_shared<Lines>(clock);
  SinkGuard guard(lines);
  uint16_t port;
  int peer = udpPeer(port);
  std::string udp = fmt::format("127.0.0.1:{}", port);
  Chan<Sample> samples(400);
  Chan<int> done(1);
  {
    // Scoping the runner and the task thread ends both before the recorded lines are read.
    TimeRunner runner(clock);
    std::thread task([&] {
      SendToAggregator({"/nonexistent/qn-aggr/ipc.gob", udp}, true, "qn-vuraz-metrics", samples,
                       &done, clock);
    });
    Sample s{1, 5, {}};
    s.Add("m", 1, 'g');
    ASSERT_EQ(samples.Send(s), ChanStatus::kOk);
    samples.Close();
    ASSERT_TRUE(done.Recv());
    task.join();
  }
  auto got = lines->Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      body(got[0].text),
      "Ignoring aggregator URI /nonexistent/qn-aggr/ipc.gob: UnixClient.Write: cannot connect");
  // Tries at 0, 0.3 s, ... 3.9 s and 4.2 s, the first at or past 4 s.
  EXPECT_EQ(got[0].at - start, 4200ms);
  EXPECT_EQ(body(got[1].text), "Using aggregator URI " + udp);
  EXPECT_EQ(got[1].at - start, 4200ms) << "a later address gets its first try at once";

  // The probe's empty datagram, then the sample in one BINARY message.
  pollfd pfd{peer, POLLIN, 0};
  char buf[600];
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0);
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 16 + 11 + 10 + 42);
  close(peer);
  // The state went straight from Started to Exited, and that is stored as ExitedOK.
  EXPECT_EQ(checkin::GetStatus(kStateName), "ExitedOK");
}

TEST(SendToAggregator, DummyAddressRunsTheTextLoop) {
  FakeClock clock;
  auto lines = std::make_shared<Lines>(clock);
  SinkGuard guard(lines);
  Chan<Sample> samples(400);
  Sample s{0, 5, {}};
  s.Add("m", 2, 'g');
  ASSERT_EQ(samples.Send(s), ChanStatus::kOk);
  samples.Close();
  // No TimeRunner is needed: the dummy address passes its first probe, so nothing sleeps. A null
  // done queue is accepted.
  SendToAggregator({std::string(core::aggregator::kDummyAddress)}, false, "", samples, nullptr,
                   clock);
  // The text loop writes each sample as "name value type" followed by a newline.
  EXPECT_EQ(core::aggregator::TakeDummyBuffer(), "m 2 g\n");
  ASSERT_EQ(lines->Get().size(), 1u);
  EXPECT_EQ(body(lines->Get()[0].text), "Using aggregator URI STA_test_dummy");
}

TEST(SendToAggregator, TextOverAWorkingUnixSocketIsACrash) {
  char tmpl[] = "/tmp/qn-aggr-XXXXXX";
  // A listening Unix socket accepts the probe's connection, so the address is chosen and the text
  // loop is what raises the crash.
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/ipc.gob";
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 8), 0);
  FakeClock clock;
  Chan<Sample> samples(400);
  Chan<int> done(1);
  try {
    SendToAggregator({path}, false, "a", samples, &done, clock);
    FAIL() << "no crash";
  } catch (const Crash& c) {
    EXPECT_EQ(c.message(), "plain over unix socket not yet supported");
  }
  // The crash passes through the guard, which reports Error and then Exited, and Exited is what
  // gets stored.
  EXPECT_EQ(checkin::GetStatus(kStateName), "Exited");
  // The crash leaves before anything is sent on done.
  EXPECT_EQ(done.Size(), 0u);
  close(l);
  std::filesystem::remove_all(dir);
}

TEST(SendToAggregatorDeathTest, NoAddressWorks) {
  // The threadsafe style re-runs the test binary in the child, so the background runner thread
  // starts fresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern needs both "Ignoring" lines in address order before the FATAL line. "no-port"
  // fails to parse on each try until the window closes.
  EXPECT_EXIT(
      {
        FakeClock clock;
        TimeRunner runner(clock);
        Chan<Sample> samples(400);
        SendToAggregator({"/nonexistent/qn-aggr/ipc.gob", "no-port"}, true, "a", samples, nullptr,
                         clock);
      },
      ::testing::ExitedWithCode(1),
      "Ignoring aggregator URI /nonexistent/qn-aggr/ipc.gob: UnixClient.Write: cannot connect\n"
      ".*Ignoring aggregator URI no-port: address no-port: missing port in address\n"
      ".*\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
}

}  // namespace
}  // namespace qn::agents::common::aggregator
