#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <regex>
#include <thread>

#include "base/testing/testing.h"
#include "log/log.h"
#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

using namespace std::chrono_literals;

// Captures log lines while it lives.
class LogCapture : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool Has(const std::string& part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_sink_ = log::Writer().GetSink();
    old_level_ = log::GetLevel();
    log::Writer().SetSink(cap_);
    log::SetLevel(log::kDebug);
  }
  void TearDown() override {
    log::Writer().SetSink(old_sink_);
    log::SetLevel(old_level_);
  }
  std::shared_ptr<LogCapture> cap_ = std::make_shared<LogCapture>();
  std::shared_ptr<log::Sink> old_sink_;
  int old_level_ = 0;
};

int sockopt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST_F(DialTest, KeepAliveIsThreeQuartersOfTheDialTimeoutRoundedUp) {
  auto srv = base::testing::LoopbackServer::Start({});
  ASSERT_TRUE(srv);
  auto c = Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string((*srv)->port()), 30s, 0s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(sockopt((*c)->Fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt((*c)->Fd(), IPPROTO_TCP, TCP_KEEPIDLE), 23);  // 22.5 s
  EXPECT_EQ(sockopt((*c)->Fd(), IPPROTO_TCP, TCP_KEEPINTVL), 23);
  EXPECT_EQ(sockopt((*c)->Fd(), IPPROTO_TCP, TCP_NODELAY), 1);
  // A plain connection: not wrapped, not counted.
  EXPECT_EQ(dynamic_cast<toConn*>(c->get()), nullptr);
}

TEST_F(DialTest, FailuresAreLoggedAtDebug) {
  int port = base::testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto c = Dial(nullptr, "tcp", addr, 30s, 0s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(cap_->Has("[DEBUG] "));
  EXPECT_TRUE(cap_->Has("] Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr +
                        ": connect: connection refused"));
  proxy::Context ctx;
  c = Dial(&ctx, "tcp6", "127.0.0.1:80", 1500ms, 0s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(cap_->Has("Dial(true, tcp6, 127.0.0.1:80, 1.5s, 0s) failed: "))
      << cap_->Lines().back();
  c = Dial(nullptr, "udp", addr, 1s, 0s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial udp: unknown network udp");
}

TEST_F(DialTest, DialTimeout) {
  auto stuck = base::testing::StuckListener::Start();
  ASSERT_TRUE(stuck) << stuck.error().message();
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(nullptr, "tcp", (*stuck)->Addr(), 300ms, 0s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp " + (*stuck)->Addr() + ": i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // A cancel signal ends the wait as well.
  Signal cancel;
  cancel.Close();
  proxy::Context ctx{.cancel = &cancel};
  c = Dial(&ctx, "tcp", (*stuck)->Addr(), 30s, 0s);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("operation was canceled"), std::string::npos);
}

// Voluntary context switches of the calling thread so far: each sleep that ends is one.
long sleepsSoFar() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Waits (bounded) until a thread sleeps in a wait that the cancel signal can end.
[[nodiscard]] bool untilWaitingOn(const Signal& cancel) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!cancel.Waiting()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A cancel ends a wait of the dial the moment it closes, whether the dial waits for the
// connect or, through a SOCKS server, for the server's greeting; the waits run to limits of
// 30 s or none, so only the cancel's wake-up can end them.
TEST_F(DialTest, CancelEndsTheDialsWaitsAtOnce) {
  auto stuck = base::testing::StuckListener::Start();
  ASSERT_TRUE(stuck) << stuck.error().message();
  auto silent =
      base::testing::LoopbackServer::Start({.mode = base::testing::LoopbackServer::Mode::kSilent});
  ASSERT_TRUE(silent);
  const std::string socks_addr = "127.0.0.1:" + std::to_string((*silent)->port());
  const auto socks = std::make_shared<proxy::socks5>(
      socks_addr, std::nullopt, std::make_shared<timeoutCapableDialer>(30s, &RWTimeout()));
  struct Case {
    std::string what;
    std::function<Result<std::unique_ptr<Conn>>(const proxy::Context&)> dial;
    int accepted;  // connections the SOCKS server has taken once the dial is at its stage
    std::string want;
  } cases[] = {
      {"connect",
       [&](const proxy::Context& ctx) { return Dial(&ctx, "tcp", (*stuck)->Addr(), 30s, 0s); }, 0,
       "dial tcp " + (*stuck)->Addr() + ": operation was canceled"},
      {"SOCKS greeting",
       [&](const proxy::Context& ctx) { return socks->Dial(ctx, "tcp", "example.test:80"); }, 1,
       "proxy: failed to read greeting from SOCKS5 proxy at " + socks_addr + ": read tcp "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Signal cancel;
    Result<std::unique_ptr<Conn>> got = Err("not run");
    std::chrono::steady_clock::time_point ended;
    std::thread dialer([&] {
      got = c.dial(proxy::Context{.cancel = &cancel});
      ended = std::chrono::steady_clock::now();
    });
    // Once the server has the connection, the connect is over (a wait still under way
    // ends with the socket ready) and the next wait is the greeting's.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while ((*silent)->Accepted() < c.accepted && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    const bool waiting = untilWaitingOn(cancel);
    const auto closed_at = std::chrono::steady_clock::now();
    cancel.Close();
    dialer.join();
    EXPECT_TRUE(waiting) << "the dial never waited on its cancel signal";
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find("operation was canceled"), std::string::npos);
    EXPECT_LT(ended - closed_at, 1s);
  }
}

// Makes eventfd(2) fail with EMFILE on the calling thread from now on, as it does when the
// process is out of descriptors: a seccomp filter of this thread alone that refuses that one
// call, where using the descriptors up would starve everything else as well (the
// sanitizers' checks among it, which open pipes of their own).
[[nodiscard]] bool refuseEventfdOnThisThread() {
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) return false;
  const int probe = eventfd(0, EFD_CLOEXEC);
  if (probe >= 0) ::close(probe);
  return probe < 0 && errno == EMFILE;
}

// A read on a thread that got no wake-up descriptor is still one of its cancel signal's
// waiters while it waits (so the signal's owner may count on it as on any other), and the
// cancel still ends it.
TEST_F(DialTest, AWaitWithoutWakeUpDescriptorWaitsOnTheCancel) {
  auto silent =
      base::testing::LoopbackServer::Start({.mode = base::testing::LoopbackServer::Mode::kSilent});
  ASSERT_TRUE(silent);
  auto c = Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string((*silent)->port()), 30s, 0s);
  ASSERT_TRUE(c) << c.error().message();
  Signal cancel;
  (*c)->SetContext({.cancel = &cancel});
  bool refused = false;
  Result<size_t> got = Err("not run");
  std::thread reader([&] {
    refused = refuseEventfdOnThisThread();
    if (!refused) return;
    uint8_t b[1];
    got = (*c)->Read(b);
  });
  const bool waiting = untilWaitingOn(cancel);
  cancel.Close();
  reader.join();
  ASSERT_TRUE(refused) << "eventfd could not be refused to the reading thread";
  EXPECT_TRUE(waiting) << "the read never registered on its cancel signal";
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("operation was canceled"), std::string::npos)
      << got.error().message();
}

// A connect that waits with a cancel signal sleeps once, to its deadline: nothing wakes it
// to look at the signal in between.
TEST_F(DialTest, AnIdleConnectSleepsOnce) {
  auto stuck = base::testing::StuckListener::Start();
  ASSERT_TRUE(stuck) << stuck.error().message();
  Signal cancel;
  proxy::Context ctx{.cancel = &cancel};
  const long before = sleepsSoFar();
  auto c = Dial(&ctx, "tcp", (*stuck)->Addr(), 600ms, 0s);
  const long sleeps = sleepsSoFar() - before;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp " + (*stuck)->Addr() + ": i/o timeout");
  EXPECT_LE(sleeps, 3);
}

TEST_F(DialTest, TimedConnectionCountsLogsAndClosesOnTimeout) {
  auto srv =
      base::testing::LoopbackServer::Start({.mode = base::testing::LoopbackServer::Mode::kSilent});
  ASSERT_TRUE(srv);
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->port());
  const uint32_t made = ConnsMade(), open = ConnsOpen();
  auto c = Dial(nullptr, "tcp", addr, 30s, 1s);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_NE(dynamic_cast<toConn*>(c->get()), nullptr);
  EXPECT_EQ(ConnsMade(), made + 1);
  EXPECT_EQ(ConnsOpen(), open + 1);
  linger lg{};
  socklen_t len = sizeof lg;
  getsockopt((*c)->Fd(), SOL_SOCKET, SO_LINGER, &lg, &len);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 1);
  const std::regex head(
      R"(\{conn:\d+ \(\d{14}(\.\d{1,2})?\) addr:127\.0\.0\.1:\d+ tout:1s\} dial; \d+ open)");
  bool found = false;
  for (const auto& l : cap_->Lines()) found = found || std::regex_search(l, head);
  EXPECT_TRUE(found);

  // Nothing comes: the read ends at the deadline and the connection is closed.
  uint8_t buf[4];
  auto start = std::chrono::steady_clock::now();
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(ConnsOpen(), open);
  EXPECT_TRUE(cap_->Has("[INFO] "));
  EXPECT_TRUE(cap_->Has(" read timeout, closing; "));
  // Closing again (and releasing) counts nothing twice.
  (void)(*c)->Close();
  c->reset();
  EXPECT_EQ(ConnsOpen(), open);

  // Released without a close: closed and counted down once.
  auto d = Dial(nullptr, "tcp", addr, 30s, 5s);
  ASSERT_TRUE(d);
  EXPECT_EQ(ConnsOpen(), open + 1);
  d->reset();
  EXPECT_EQ(ConnsOpen(), open);
  EXPECT_TRUE(cap_->Has(" close; "));
}

// A connection whose reads and writes fail with a given error.
class FailingConn final : public Conn {
 public:
  explicit FailingConn(Error e) : e_(std::move(e)) {}
  Result<size_t> Read(std::span<uint8_t>) override { return std::unexpected(e_); }
  Status Write(std::span<const uint8_t>) override { return std::unexpected(e_); }
  Status Close() override {
    closes++;
    return Ok();
  }
  int Fd() const override { return -1; }
  void SetContext(const proxy::Context&) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  int closes = 0;

 private:
  Error e_;
};

// The timed wrapper closes its connection on a time-out, which it tells by the error's
// kind: a failure whose text only reads like one (a peer's words) leaves it open.
TEST_F(DialTest, TimedConnectionTellsATimeOutByItsKind) {
  struct Case {
    std::string name;
    Error error;
    bool closes;
  } cases[] = {
      {"deadline passed", Error("i/o timeout", proxy::kDeadlineCode).Wrap("read tcp a->b"), true},
      {"deadline passed, other words", Error("deadline", proxy::kDeadlineCode), true},
      {"a peer's text", Error("socks connect: server said \"i/o timeout\""), false},
      {"reset", Error("read tcp a->b: connection reset by peer"), false},
  };
  for (const auto& c : cases) {
    for (bool read : {true, false}) {
      SCOPED_TRACE(c.name + (read ? " (read)" : " (write)"));
      auto inner = std::make_unique<FailingConn>(c.error);
      FailingConn* seen = inner.get();
      {
        toConn conn(std::move(inner), "{conn:test}", 1s);
        uint8_t b[1] = {0};
        if (read) {
          EXPECT_FALSE(conn.Read(b));
        } else {
          EXPECT_FALSE(conn.Write(b));
        }
        EXPECT_EQ(seen->closes, c.closes ? 1 : 0);
        EXPECT_EQ(cap_->Has(read ? " read timeout" : " write timeout"), c.closes);
      }
      cap_ = std::make_shared<LogCapture>();
      log::Writer().SetSink(cap_);
    }
  }
}

}  // namespace
}  // namespace qn::xnet
