#include "agents/common/link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "agents/checkin/checkin.h"
#include "base/task/task.h"
#include "base/testing/testing.h"
#include "robustly/robustly.h"

namespace qn::agents::common {
namespace {

using namespace std::chrono_literals;

// How long a test waits for an event another thread brings about: long enough for a loaded
// machine (a wait ends as soon as its event comes). A link that blocks where it should not
// (an exit waiting on an accept or a connect that never ends) is still caught.
constexpr std::chrono::milliseconds kEventLimit = 20s;

using base::testing::DialUnix;
using base::testing::Eventually;

bool closedInTime(const Signal& s) {
  return s.WaitUntil(std::chrono::steady_clock::now() + kEventLimit);
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-link-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/run/sub/ipc";
    name = std::string("link-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir, path, name;
};

// Reads lines of one byte each and counts them; returns what `code` says at end of stream.
struct Reader {
  std::atomic<int> bytes{0}, runs{0}, ends{0};
  CommFunc fn(CommFuncExitcode code) {
    return [this, code](const std::shared_ptr<UnixConn>& c, const Signal&) -> CommFuncExitcode {
      ++runs;
      char b;
      for (;;) {
        auto n = c->Read(&b, 1);
        if (!n || *n == 0) break;
        ++bytes;
      }
      ++ends;
      return code;
    };
  }
};

TEST_F(LinkTest, NoHandlerStartsNothing) {
  auto l = ConnectAgents(path, name, false, nullptr, {});
  EXPECT_TRUE(l.exit_confirm->Closed());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LinkTest, NewClientReplacesTheOldOneAndExitIsConfirmed) {
  Reader r;
  auto l = ConnectAgents(path, name, false, nullptr, {r.fn(0)});
  int a = DialUnix(path);
  ASSERT_GE(a, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(write(a, "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return r.bytes == 1; }));
  EXPECT_EQ(checkin::GetStatus(name), "OK");
  int b = DialUnix(path);
  ASSERT_GE(b, 0);
  // The first connection is closed by the link and its handler ends; the handler runs again.
  ASSERT_TRUE(Eventually([&] { return r.runs == 2; }));
  EXPECT_EQ(r.ends, 1);
  char c;
  EXPECT_EQ(read(a, &c, 1), 0);
  ASSERT_EQ(write(b, "yz", 2), 2);
  ASSERT_TRUE(Eventually([&] { return r.bytes == 3; }));
  // Exit while the handler is blocked in a read.
  l.exit_request->Close();
  EXPECT_TRUE(closedInTime(*l.exit_confirm));
  EXPECT_EQ(r.ends, 2);
  EXPECT_TRUE(Eventually([&] { return checkin::GetStatus(name) == "ExitedOK"; }));
  EXPECT_FALSE(std::filesystem::exists(path));
  close(a);
  close(b);
}

TEST_F(LinkTest, PeerClosingMidReadWaitsForTheNextClient) {
  Reader r;
  auto l = ConnectAgents(path, name, false, nullptr, {r.fn(0)});
  int a = DialUnix(path);
  ASSERT_EQ(write(a, "x", 1), 1);
  close(a);
  ASSERT_TRUE(Eventually([&] { return r.ends == 1; }));
  int b = DialUnix(path);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(Eventually([&] { return r.runs == 2; }));
  l.exit_request->Close();
  EXPECT_TRUE(closedInTime(*l.exit_confirm));
  close(b);
}

TEST_F(LinkTest, ReturnCodesRetireOrEndTheLink) {
  for (CommFuncExitcode code : {1, 7}) {
    SCOPED_TRACE(code);
    std::string p = path + std::to_string(code);
    Reader r;
    auto l = ConnectAgents(p, name + std::to_string(code), false, nullptr, {r.fn(code)});
    int a = DialUnix(p);
    ASSERT_GE(a, 0);
    close(a);
    // The only handler retired (1) or asked for the end (7): the link ends by itself.
    EXPECT_TRUE(closedInTime(*l.exit_confirm));
    EXPECT_TRUE(
        Eventually([&] { return checkin::GetStatus(name + std::to_string(code)) == "ExitedOK"; }));
    EXPECT_FALSE(std::filesystem::exists(p));
  }
}

// A socket whose mode cannot be restricted is never served; the link ends and confirms its
// exit without waiting for the owner's limit.
TEST_F(LinkTest, RefusedSocketModeEndsTheLinkAndConfirms) {
  detail::SetChmod([](const char*, mode_t) {
    errno = EPERM;
    return -1;
  });
  Reader r;
  auto l = ConnectAgents(path, name, false, nullptr, {r.fn(0)});
  EXPECT_TRUE(closedInTime(*l.exit_confirm));
  detail::SetChmod(nullptr);
  EXPECT_EQ(r.runs, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Eventually([&] { return checkin::GetStatus(name) == "ExitedOK"; }));
}

// The link task crashes once and the runner restarts it: the restarted run serves clients
// and nothing of the crashed run (its watcher) closes the new listener or confirms the exit;
// the owner's exit request is then confirmed promptly.
TEST_F(LinkTest, RestartAfterACrashStartsAfresh) {
  std::atomic<int> run_count{0};
  detail::SetRunHook([&] {
    if (run_count++ == 0) throw Crash("link task crashed");
  });
  Reader r;
  Starter starter = [](std::function<void()> body) {
    Go("agentLink",
       [body] { robustly::Run(body, {.RateLimit = 1000, .Logger = [](std::string_view) {}}); });
  };
  auto l = ConnectAgents(path, name, false, starter, {r.fn(0)});
  ASSERT_TRUE(Eventually([&] { return run_count.load() == 2; }));
  for (int i = 1; i <= 3; ++i) {
    int a = DialUnix(path);
    ASSERT_GE(a, 0);
    ASSERT_EQ(write(a, "x", 1), 1);
    ASSERT_TRUE(Eventually([&] { return r.bytes == i; }));
    close(a);
    ASSERT_TRUE(Eventually([&] { return r.ends == i; }));
  }
  EXPECT_FALSE(l.exit_confirm->Closed());
  l.exit_request->Close();
  EXPECT_TRUE(closedInTime(*l.exit_confirm));
  detail::SetRunHook(nullptr);
  EXPECT_EQ(run_count.load(), 2);
}

TEST_F(LinkTest, ExitWhileWaitingInAcceptIsPrompt) {
  Reader r;
  auto l = ConnectAgents(path, name, false, nullptr, {r.fn(0)});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  l.exit_request->Close();
  EXPECT_TRUE(closedInTime(*l.exit_confirm));
  EXPECT_EQ(r.runs, 0);
}

TEST_F(LinkTest, ActiveLinkDialsAndRetriesWithErrorState) {
  Reader r;
  std::string p = dir + "/peer.sock";
  auto l = ConnectAgents(p, name, true, nullptr, {r.fn(0)});
  ASSERT_TRUE(Eventually([&] { return checkin::GetStatus(name) == "Error"; }));
  // A peer appears: the link connects and runs the handler.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  int c = accept(s, nullptr, nullptr);
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(c, "ab", 2), 2);
  ASSERT_TRUE(Eventually([&] { return r.bytes == 2; }));
  EXPECT_EQ(checkin::GetStatus(name), "OK");
  l.exit_request->Close();
  EXPECT_TRUE(closedInTime(*l.exit_confirm));
  close(c);
  close(s);
}

TEST_F(LinkTest, ActiveLinkToAPeerThatNeverAcceptsStillEndsPromptly) {
  // A peer whose accept queue is full and who never accepts: a blocking connect to it would
  // wait for ever.
  std::string p = dir + "/busy.sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  Reader r;
  auto l = ConnectAgents(p, name, true, nullptr, {r.fn(0)});
  EXPECT_TRUE(Eventually([&] { return checkin::GetStatus(name) == "Error"; }));
  l.exit_request->Close();
  EXPECT_TRUE(closedInTime(*l.exit_confirm));
  EXPECT_EQ(r.runs, 0);
  close(s);  // releases a connect that may still be waiting
  for (int fd : queued) close(fd);
}

TEST(LinkDeath, SocketPathWithoutDirectoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests leave timer threads behind
  for (const char* p : {"ipc", "/ipc", "./ipc", "//ipc", "a/../ipc", "/tmp/../ipc"}) {
    EXPECT_EXIT(
        {
          ConnectAgents(p, "", false, nullptr,
                        {[](auto&, auto&) -> CommFuncExitcode { return 0; }});
          // The link's task ends the process; this only keeps the statement from returning
          // first (it never waits the whole time unless the path is accepted).
          std::this_thread::sleep_for(kEventLimit);
        },
        testing::ExitedWithCode(1), std::string("invalid socket path ") + p);
  }
}

}  // namespace
}  // namespace qn::agents::common

#include "agents/common/resolver.h"

namespace qn::agents::common {
namespace {

TEST(Resolver, ResolvesOfferedNamesAndForgetsEveryHalfHour) {
  // The resolver's tasks may still be on their way out when the test ends.
  static FakeClock& clock = *new FakeClock();
  static Resolver& r = *new Resolver(clock);
  auto stop = std::make_shared<Signal>();
  r.Start(stop);
  ASSERT_TRUE(r.Offer("localhost"));
  std::string addr;
  ASSERT_TRUE(Eventually([&] { return r.Lookup("localhost", addr); }));
  EXPECT_TRUE(addr == "127.0.0.1" || addr == "::1") << addr;
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(1800));
  EXPECT_TRUE(Eventually([&] { return !r.Lookup("localhost", addr); }));
  stop->Close();
  std::string h, p;
  EXPECT_TRUE(SplitHostPortText("[::1]:9042", h, p));
  EXPECT_EQ(h, "[::1]");
  EXPECT_EQ(p, "9042");
  EXPECT_FALSE(SplitHostPortText("host:", h, p));
  EXPECT_TRUE(LocalAddressNames().count("'%'"));
}

}  // namespace
}  // namespace qn::agents::common
