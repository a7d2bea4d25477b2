// The real binary's sniffer link against sniffers that stall: one that connects and never
// sends, one that sends half a message and stops. The agent runs without a database (its
// bridge address leads nowhere), which is enough for the link and the query-sample sender.
#include "tests/sniffer/sniffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "agents/qn-vuraz-metrics/agent_process.h"
#include "base/testing/testing.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

using testing::AgentBinary;
using testing::AgentProcess;
using tests::fakeapi::FakeApi;
using tests::fakeapi::JsonReply;
using tests::fakeapi::Request;
using namespace std::chrono_literals;

// A client of the agent's sample socket that writes what it is given and nothing more.
class Staller {
 public:
  ~Staller() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] Status Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Errf("socket: {}", std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return Errf("connect {}: {}", path, std::strerror(errno));
    return Ok();
  }
  [[nodiscard]] Status Send(const std::string& bytes) {
    if (!bytes.empty() &&
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return Errf("send: {}", std::strerror(errno));
    return Ok();
  }
  // Whether the agent ended the connection (end of stream) within limit.
  bool ClosedByAgent(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  int fd_ = -1;
};

TEST(SnifferLink, StallingSniffersNeitherBlockTheLinkNorTheShutdown) {
  auto stream = tests::sniffer::Stream("realistic");
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string first = tests::sniffer::Messages(*stream).at(0);
  ASSERT_GT(first.size(), 2u);
  struct Case {
    const char* name;
    std::string bytes;    // what the staller sends before it stops
    std::string warning;  // logged when the agent drops the staller
  } cases[] = {
      {"connects and never sends", "", "error reading sample: EOF\n"},
      {"sends half a message", first.substr(0, first.size() / 2),
       "error reading sample: gob: unexpected EOF after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    const int dead_port = base::testing::FreePort();
    (*api)->SetHandler([&](const Request& r) {
      if (r.path == "/v2/hosts/42/credentials")
        return JsonReply(200,
                         "{\"jolokia\":\"http://127.0.0.1:" + std::to_string(dead_port) + "\"}");
      return JsonReply(200, "{}");
    });
    base::testing::TempDir dir;
    AgentProcess agent(
        AgentBinary(),
        {"-log-type", "stderr", "-lock-dir", dir.File("lock"), "-log-dir", dir.File("log"),
         "-run-dir", dir.File("run"), "-skip-certs", "-aggr-uri", "127.0.0.1:9", "-host-id", "42",
         "-api-token", "tok", "-api-uri", (*api)->BaseURL(), "-dyn-sample-text"},
        dir.path());
    const std::string sock = dir.File("run/qn-vuraz-metrics_42/ipc");
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(sock); })) << agent.Stderr();
    auto posted = [&] {
      size_t n = 0;
      for (const auto& r : (*api)->Requests())
        if (r.path == "/v2/queries/samples" && r.json && r.json->is_array()) n += r.json->size();
      return n;
    };

    // A staller holds the link; the next sniffer replaces it and every one of its samples
    // reaches the API.
    Staller first_staller;
    ASSERT_TRUE(first_staller.Connect(sock));
    ASSERT_TRUE(first_staller.Send(c.bytes));
    auto argv = tests::sniffer::SendArgv(sock, "realistic", 20, 60);
    ASSERT_TRUE(argv) << argv.error().message();
    auto sniffer = base::testing::Process::Start(*argv);
    ASSERT_TRUE(sniffer) << sniffer.error().message();
    EXPECT_TRUE(first_staller.ClosedByAgent(10s)) << "the staller was not replaced";
    EXPECT_TRUE(base::testing::Eventually([&] { return posted() >= 20; })) << agent.Stderr();
    EXPECT_EQ(posted(), 20u);
    EXPECT_THAT(agent.Stderr(), ::testing::HasSubstr(c.warning));

    // A staller that still holds the link at SIGTERM: the shutdown is clean and in time, and
    // nothing more was posted.
    Staller last_staller;
    ASSERT_TRUE(last_staller.Connect(sock));
    ASSERT_TRUE(last_staller.Send(c.bytes));
    // Not a wait for a result: at least one sender tick passes with the staller connected.
    std::this_thread::sleep_for(1500ms);
    const auto sent = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    auto st = agent.Wait(10s);
    ASSERT_TRUE(st) << agent.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5500ms);
    EXPECT_EQ(*st, 0);
    EXPECT_EQ(posted(), 20u);
    const std::string err = agent.Stderr();
    EXPECT_THAT(err, ::testing::HasSubstr("exiting on terminated [event:sent] [extra:clean]"));
    EXPECT_EQ(err.find("sniffer link did not confirm"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
