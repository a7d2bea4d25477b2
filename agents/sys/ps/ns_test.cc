// Real network namespaces (needs root): a listener inside a namespace made here is found by
// its bindings, and a request thread that joined reaches it while the host does not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "agents/sys/ps/ps.h"
#include "base/testing/testing.h"

namespace qn::agents::sys::ps {
namespace {

using namespace std::chrono_literals;

int sh(const std::string& cmd) { return system(cmd.c_str()); }

long stamp() {
  static long s = std::chrono::steady_clock::now().time_since_epoch().count() / 1000 % 1000000;
  return s;
}

bool connects(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

class NetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(geteuid(), 0u) << "this test needs root (network namespaces)";
    ASSERT_EQ(sh("command -v ip >/dev/null && command -v socat >/dev/null"), 0)
        << "ip (iproute2) and socat are required";
    for (int i = 0; i < 2; ++i) {
      // This runs as PID 1 of its own PID namespace: the suffix comes from the clock.
      ns[i] = "qn-test-" + std::to_string(stamp()) + "-" + std::to_string(i);
      ASSERT_EQ(sh("ip netns add " + ns[i]), 0) << "cannot make a network namespace";
      ASSERT_EQ(sh("ip netns exec " + ns[i] + " ip link set lo up"), 0);
    }
    Init();
    ASSERT_NE(NamespaceSupport(), 0u);
  }
  static void TearDownTestSuite() {
    for (auto& n : ns) sh("ip netns del " + n + " 2>/dev/null");
  }

  // Starts socat listening on 127.0.0.1:port inside namespace i with HOSTNAME set, and waits
  // until its binding shows (-1 when it never does).
  static pid_t startListener(int i, uint16_t port, const char* hostname) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(("/run/netns/" + ns[i]).c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(90);
      setenv("HOSTNAME", hostname, 1);
      std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
      execlp("socat", "socat", "-u", listen.c_str(), "OPEN:/dev/null", nullptr);
      _exit(91);
    }
    if (pid < 0) return -1;
    if (base::testing::Eventually([&] {
          auto b = getProcessBindingsNS(pid, true);
          return b && !b->Binds().empty();
        }))
      return pid;
    stop(pid);
    return -1;
  }
  static void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  static inline std::string ns[2];
};

TEST_F(NetnsTest, JoinsTheOneMatchingProcessForEachRequest) {
  const uint16_t port = static_cast<uint16_t>(20000 + stamp() % 20000);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  pid_t a = startListener(0, port, "0123456789ab");
  ASSERT_GT(a, 0) << "socat in " << ns[0] << " never listened on " << addr;
  pid_t b = startListener(1, port, "0123456789AB");
  if (b <= 0) stop(a);
  ASSERT_GT(b, 0) << "socat in " << ns[1] << " never listened on " << addr;
  auto got = getProcessBindingsNS(a, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "HN=0123456789ab@(" + addr + ")");
  auto wanted = ParseBindings("HN=0123456789ab@(" + addr + ")", false);

  // Two matching processes: a warning and no join. A wrong label never matches.
  EXPECT_FALSE(SetupNetNamespace(wanted));
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("HN=ffffffffffff@(" + addr + ")", false)));
  EXPECT_EQ(JoinedPID(), 0);
  stop(b);

  std::atomic<int> exits{-1};
  SetWatchdogTiming({.check = 50ms, .grace = 50ms, .clock = nullptr, .exit = [&](int c) { exits = c; }});
  ASSERT_TRUE(SetupNetNamespace(wanted));
  ASSERT_EQ(JoinedPID(), a);
  // Task threads stay in the host namespace, where nothing listens on the port.
  EXPECT_FALSE(connects(port));
  std::thread([&] {
    auto restore = SetDefaultNetNamespace();
    ASSERT_TRUE(restore.has_value()) << restore.error().message();
    EXPECT_TRUE(connects(port));
    (*restore)();
    EXPECT_FALSE(connects(port));
  }).join();
  // After a join the host namespace cannot be asked for any more.
  EXPECT_FALSE(SetupNetNamespace(std::nullopt));

  // The joined process goes away: the watchdog ends the agent with status 0.
  stop(a);
  EXPECT_TRUE(base::testing::Eventually([&] { return exits >= 0; })) << "the watchdog never ended the agent";
  EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace qn::agents::sys::ps
