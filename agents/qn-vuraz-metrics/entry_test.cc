// The exit statuses of the real binary, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "agents/qn-vuraz-metrics/agent_process.h"
#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"
#include "base/clock/clock.h"
#include "base/testing/testing.h"
#include "tests/fakeapi/fakeapi.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

using testing::AgentBinary;
using testing::AgentProcess;
using tests::fakeapi::FakeApi;
using tests::fakeapi::JsonReply;
using tests::fakeapi::Request;
using tests::fakeapi::Response;
using namespace std::chrono_literals;

// How soon a termination signal must end a process that nothing holds up: well short of
// what would hold it otherwise (the connection loop's 5 s back-off, the handler's 5.5 s
// limit, the API client's one-minute time-out), with room for a loaded machine running a
// sanitizer build.
constexpr auto kPromptExit = 4s;

// The hook over queues whose stages never started (no ticker, tokens in place, no database
// attempt): clean unless the sniffer link fails to confirm its exit within the closer's limit.
TEST(ShutdownHook, CleanUnlessTheSnifferLinkNeverConfirms) {
  enum class Link { kNone, kConfirms, kNeverConfirms };
  for (Link link : {Link::kNone, Link::kConfirms, Link::kNeverConfirms}) {
    SCOPED_TRACE(static_cast<int>(link));
    FakeClock clock;
    queues q;
    q.exitedConnectToDB.Close();
    q.connectToSnifferCloser = metricagent::NewCtsCloser(clock);
    auto req = std::make_shared<Signal>();
    auto confirm = std::make_shared<Signal>();
    std::thread peer;
    if (link != Link::kNone) q.connectToSnifferCloser->Store(req, confirm);
    if (link == Link::kConfirms)
      peer = std::thread([&] {
        WaitAny({req.get()});
        confirm->Close();
      });
    signals::Stage stage;
    std::atomic<int> clean{-1};
    std::thread hook([&] { clean = shutdown(q, nullptr, stage) ? 1 : 0; });
    if (link == Link::kNeverConfirms) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      // The hook gets as far as the link and waits there.
      for (auto end = std::chrono::steady_clock::now() + 10s;
           stage.Text() != "connectionSevered" && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
      EXPECT_EQ(stage.Text(), "connectionSevered");
      EXPECT_EQ(clean.load(), -1);
      clock.Advance(metricagent::kCtsCloseLimit);
    }
    hook.join();
    if (peer.joinable()) peer.join();
    EXPECT_EQ(clean.load(), link == Link::kNeverConfirms ? 0 : 1);
    EXPECT_EQ(stage.Text(), "exitedConnectToDB");
    EXPECT_TRUE(q.querySamples.Closed());
  }
}

class ExitStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = FakeApi::Start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    // Credentials that lead nowhere: the agent keeps retrying (and holding its lock).
    dead_port_ = base::testing::FreePort();
    api_->SetHandler([this](const Request& r) {
      if (r.path == "/v2/hosts/42/credentials")
        return JsonReply(200,
                         "{\"jolokia\":\"http://127.0.0.1:" + std::to_string(dead_port_) + "\"}");
      return JsonReply(200, "{}");
    });
  }
  std::vector<std::string> base(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-log-type",       "stderr",    "-lock-dir",
                                  dir_.File("lock"), "-log-dir",  dir_.File("log"),
                                  "-skip-certs",     "-aggr-uri", "127.0.0.1:9"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::vector<std::string> withAPI(std::vector<std::string> more = {}) {
    auto a = base({"-host-id", "42", "-api-token", "tok", "-api-uri", api_->BaseURL()});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<FakeApi> api_;
  int dead_port_ = 0;
};

TEST_F(ExitStatus, Table) {
  struct tc {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;  // part of standard output
    std::string err;  // part of standard error
  };
  int closed = base::testing::FreePort();
  const std::vector<tc> cases = {
      {"version", {"-version"}, 0, "qn-vuraz-metrics version 1.7.921\n", ""},
      {"help", {"-help"}, 0, "-api-token", ""},
      {"help synopsis",
       {"-help"},
       0,
       "qn-vuraz-metrics is the monitoring agent of one Cassandra",
       ""},
      {"help-secret without host", {"-help-secret"}, 0, "-robust-rate", ""},
      {"license", {"-license"}, 0, "USAGE TERMS", ""},
      {"no host ID", base(), 1, "", "host-id flag required."},
      {"no API token", base({"-host-id", "42"}), 3, "", "api-token flag required."},
      {"bad proxy", base({"-host-id", "42", "-api-token", "t", "-proxy-uri", "foo://127.0.0.1:1"}),
       4, "", "bad proxy:"},
      {"no configuration",
       base({"-host-id", "42", "-api-token", "t", "-api-uri",
             "https://127.0.0.1:" + std::to_string(closed)}),
       7, "", "failed to get config from the API:"},
      {"api-uri without a scheme",
       base({"-host-id", "42", "-api-token", "t", "-fetch-config=false", "-api-uri", "://bad"}), 1,
       "", "invalid api-uri: "},
      {"api-uri of another scheme",
       base({"-host-id", "42", "-api-token", "t", "-fetch-config=false", "-api-uri",
             "ftp://u:hunter2@127.0.0.1/api"}),
       1, "", "invalid api-uri: unsupported protocol scheme \"ftp\""},
      {"api-uri without a host",
       base({"-host-id", "42", "-api-token", "t", "-fetch-config=false", "-api-uri", "https://"}),
       1, "", "invalid api-uri: "},
      {"config file is a directory", base({"-config-file", dir_.path()}), 1, "",
       "cannot read configuration file " + dir_.path() + ": is a directory"},
      {"bad log type", withAPI({"-log-type", "Syslog"}), 1, "",
       "illegal value for --log-type: Syslog"},
      {"bad host tag", withAPI({"-host-tags", "a b"}), 1, "",
       "Invalid host-tags value \"a b\" in [a b]"},
      {"bad comment pattern", withAPI({"-query-comment-pattern", "("}), 1, "",
       "Invalid query-comment-pattern regexp \"(\" : "},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess p(AgentBinary(), c.args, dir_.path());
    auto st = p.Wait(20s);
    ASSERT_TRUE(st) << "still running";
    EXPECT_EQ(*st, c.status) << p.Stderr();
    EXPECT_THAT(p.Stdout(), ::testing::HasSubstr(c.out));
    EXPECT_THAT(p.Stderr(), ::testing::HasSubstr(c.err));
    EXPECT_THAT(p.Stderr(), ::testing::Not(::testing::HasSubstr("hunter2")));
  }
}

// The build text is made at build time: it names the revision the tree is at now, not the
// one it was at when the build folder was configured (40 zeros outside a git checkout, as
// the build writes it).
TEST_F(ExitStatus, BuildTextEndsWithTheRevision) {
  AgentProcess p(AgentBinary(), {"-build-version"}, dir_.path());
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex("# Built [^\n]* [0-9a-f]{40}\n")))
      << p.Stdout();
  std::string rev(40, '0');
  if (auto head = base::testing::RunProgram(
          {"git", "-C", std::getenv("QN_SOURCE_DIR"), "rev-parse", "HEAD"});
      head && head->size() >= 40)
    rev = head->substr(0, 40);
  EXPECT_THAT(p.Stdout(), ::testing::EndsWith(" " + rev + "\n"));
}

TEST_F(ExitStatus, LicenseCarriesTheNoticesOfTheLinkedLibraries) {
  AgentProcess p(AgentBinary(), {"-license"}, dir_.path());
  ASSERT_EQ(p.Wait(10s), 0);
  std::string out = p.Stdout();
  for (const char* pkg : {"libssl3", "zlib1g", "libre2-9", "libfmt9", "nlohmann-json3-dev"})
    EXPECT_THAT(out, ::testing::HasSubstr(std::string("Debian package ") + pkg));
  EXPECT_GT(out.size(), 20000u);
}

TEST_F(ExitStatus, NoDatabaseWithConfigurationFetchingOff) {
  // The default credentials name 127.0.0.1:8778; this case needs nothing listening there.
  ASSERT_FALSE(base::testing::WaitForPort(8778, 100ms))
      << "something listens on 127.0.0.1:8778; this case needs the port free";
  AgentProcess p(AgentBinary(), withAPI({"-fetch-config=false"}), dir_.path());
  auto st = p.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 2) << p.Stderr();
  EXPECT_THAT(p.Stderr(), ::testing::HasSubstr("cannot connect to db @ {:***@:/} + {} : "));
  // Nothing was fetched from or reported to the API.
  for (const auto& r : api_->Requests()) {
    EXPECT_EQ(r.path.find("/config"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("/credentials"), std::string::npos) << r.path;
  }
}

TEST_F(ExitStatus, SecondInstanceAndSupervisorChildren) {
  AgentProcess first(AgentBinary(), withAPI(), dir_.path());
  ASSERT_TRUE(first.WaitForStderr("starting (binding", 20s)) << first.Stderr();
  AgentProcess second(AgentBinary(), withAPI(), dir_.path());
  auto st = second.Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 5);
  EXPECT_THAT(second.Stderr(), ::testing::HasSubstr("another instance appears to be running\n"));
  // A supervisor's child takes no lock: it runs beside the first.
  AgentProcess child(AgentBinary(), withAPI(), dir_.path(), {"__QN_SUPERVISOR=1"});
  EXPECT_TRUE(child.WaitForStderr("starting (binding", 20s)) << child.Stderr();
  EXPECT_FALSE(child.Wait(0ms));
  for (AgentProcess* p : {&first, &child}) {
    p->Signal(SIGTERM);
    auto s = p->Wait(10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, 0) << p->Stderr();
  }
}

TEST_F(ExitStatus, SigtermWhileConnectingEndsCleanly) {
  AgentProcess p(AgentBinary(), withAPI(), dir_.path());
  ASSERT_TRUE(p.WaitForStderr("starting (binding", 20s)) << p.Stderr();
  // Let the connection loop ask for credentials, make its first attempt and sit in its
  // back-off.
  auto asked = [&] {
    for (const auto& r : api_->Requests())
      if (r.path == "/v2/hosts/42/credentials") return true;
    return false;
  };
  ASSERT_TRUE(base::testing::Eventually(asked)) << p.Stderr();
  auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptExit);
  EXPECT_EQ(*st, 0);
  EXPECT_THAT(p.Stderr(), ::testing::HasSubstr(
                              "qn-vuraz-metrics version 1.7.921 exiting on terminated [event:sent] "
                              "[extra:clean]"));
}

// An API that takes the request and never answers holds start-up in the configuration fetch
// (the client's time-out is a minute); a termination signal still ends the process at once,
// with no shutdown event since no start-up event was sent.
TEST_F(ExitStatus, SigtermWhileTheApiIsSilentEndsAtOnce) {
  auto release = std::make_shared<Signal>();
  api_->SetHandler([release](const Request&) {
    release->Wait();
    return JsonReply(503, "{}");
  });
  AgentProcess p(AgentBinary(), withAPI(), dir_.path());
  ASSERT_TRUE(api_->WaitForRequests(1));
  ASSERT_EQ(api_->Requests()[0].path, "/v2/hosts/42/agents/qn-vuraz-metrics/config");
  auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  release->Close();
  ASSERT_TRUE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptExit);
  EXPECT_EQ(*st, 0) << p.Stderr();
  EXPECT_THAT(
      p.Stderr(),
      ::testing::HasSubstr("qn-vuraz-metrics version 1.7.921 exiting on terminated [event:none] "));
  EXPECT_EQ(api_->Requests().size(), 1u) << "no shutdown event";
}

// An API that holds the start-up event without answering may already have recorded it: a
// termination signal then sends the shutdown event as well, and the process still ends
// within the handler's 5.5 s, without waiting for the start-up event's reply.
TEST_F(ExitStatus, SigtermWhileTheStartupEventIsPendingSendsTheShutdownEvent) {
  auto isEvent = [](const Request& r, const char* type) {
    return r.path == "/v2/events" && r.json && r.json->contains("type") &&
           r.json->at("type") == type;
  };
  auto held = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  // Lets the held request go however the test ends, before the fake API is stopped.
  struct Releaser {
    std::shared_ptr<Signal> s;
    ~Releaser() { s->Close(); }
  } releaser{release};
  api_->SetHandler([=](const Request& r) {
    if (isEvent(r, "Agent Startup")) {
      held->Close();
      (void)release->WaitUntil(std::chrono::steady_clock::now() + 60s);
      return JsonReply(503, "{}");
    }
    return JsonReply(200, "{}");
  });
  AgentProcess p(AgentBinary(), withAPI(), dir_.path());
  ASSERT_TRUE(held->WaitUntil(std::chrono::steady_clock::now() + 20s)) << p.Stderr();
  auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st) << p.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5500ms);
  EXPECT_EQ(*st, 0) << p.Stderr();
  EXPECT_THAT(
      p.Stderr(),
      ::testing::HasSubstr("qn-vuraz-metrics version 1.7.921 exiting on terminated [event:sent]"));
  int shutdowns = 0;
  for (const Request& r : api_->Requests()) shutdowns += isEvent(r, "Agent Shutdown");
  EXPECT_EQ(shutdowns, 1) << p.Stderr();
}

// True once the agent's main thread (pid, after its exec) blocks SIGTERM: the entry routine
// has begun and a termination signal is the signal task's to take (before, its default
// action ends the process).
bool waitUntilSigtermBlocked(pid_t pid, std::chrono::milliseconds limit) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    std::error_code ec;
    if (!std::filesystem::equivalent(proc + "/exe", AgentBinary(), ec)) continue;
    std::istringstream in(testing::ReadAll(proc + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("SigBlk:") &&
          (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))))
        return true;
  }
  return false;
}

// A termination signal at any moment of start-up ends the process through the shutdown hook,
// which then runs beside the start-up still under way: sent a while after the entry routine
// began, or by the API while it holds the agent's k-th request (configuration, check-in,
// start-up event, credentials, the connection loop's retries). Under ThreadSanitizer a race
// between the two fails the test.
TEST_F(ExitStatus, SigtermAtAnyMomentOfStartUp) {
  struct moment {
    std::chrono::milliseconds after_entry;  // when request is 0
    int request;
  };
  std::vector<moment> moments;
  for (auto d : {0ms, 2ms, 10ms, 30ms, 60ms}) moments.push_back({d, 0});
  for (int k = 1; k <= 8; ++k) moments.push_back({0ms, k});
  for (const moment& m : moments) {
    SCOPED_TRACE(m.request ? "at request " + std::to_string(m.request)
                           : std::to_string(m.after_entry.count()) + " ms into the entry routine");
    auto pid = std::make_shared<std::atomic<pid_t>>(0);
    auto seen = std::make_shared<std::atomic<int>>(0);
    api_->SetHandler([this, pid, seen, k = m.request](const Request& r) {
      if (++*seen == k) {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             pid->load() == 0 && std::chrono::steady_clock::now() < end;)
          std::this_thread::sleep_for(1ms);
        if (pid->load() > 0) kill(pid->load(), SIGTERM);
      }
      if (r.path == "/v2/hosts/42/credentials")
        return JsonReply(200,
                         "{\"jolokia\":\"http://127.0.0.1:" + std::to_string(dead_port_) + "\"}");
      return JsonReply(200, "{}");
    });
    AgentProcess p(AgentBinary(), withAPI(), dir_.path());
    pid->store(p.pid());
    if (m.request == 0) {
      ASSERT_TRUE(waitUntilSigtermBlocked(p.pid(), 20s)) << p.Stderr();
      std::this_thread::sleep_for(m.after_entry);
      p.Signal(SIGTERM);
    } else {
      ASSERT_TRUE(api_->WaitForRequests(m.request, 20s)) << p.Stderr();
    }
    auto st = p.Wait(10s);
    ASSERT_TRUE(st) << p.Stderr();
    EXPECT_EQ(*st, 0) << p.Stderr();
    EXPECT_THAT(p.Stderr(), ::testing::HasSubstr("exiting on terminated [event:"));
    api_->Clear();
  }
}

// Standard error a pipe that is full and that nobody reads (a supervisor's pipe, a stuck
// journal): the log drops the lines it cannot write, and the agent still ends in time.
class FullStderr : public ExitStatus {
 protected:
  void TearDown() override { closePipe(); }
  void closePipe() {
    for (int& fd : fds_)
      if (fd >= 0) close(std::exchange(fd, -1));
  }
  // A new pipe, filled to the last byte.
  void fillPipe() {
    closePipe();
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    while (write(fds_[1], block.data(), block.size()) > 0) {
    }
    while (write(fds_[1], "f", 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(fds_[1], F_SETFL, 0), 0);  // the agent writes to it as it finds it
  }
  // Starts the agent with standard error on the full pipe, keeping no write end here.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> args) {
    fillPipe();
    auto p = std::make_unique<AgentProcess>(AgentBinary(), args, dir_.path(),
                                            std::vector<std::string>{}, fds_[1]);
    close(fds_[1]);
    fds_[1] = -1;
    return p;
  }
  bool asked(const std::string& path) {
    for (const auto& r : api_->Requests())
      if (r.path == path) return true;
    return false;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(FullStderr, SigtermEndsTheAgentInTime) {
  struct moment {
    std::string name;
    std::string request;  // the API request after which the signal is sent
  };
  const std::vector<moment> moments = {
      {"during start-up", "/v2/hosts/42/agents/qn-vuraz-metrics/config"},
      {"while connecting", "/v2/hosts/42/credentials"},
  };
  for (const moment& m : moments) {
    SCOPED_TRACE(m.name);
    api_->Clear();
    auto p = start(withAPI());
    ASSERT_TRUE(waitUntilSigtermBlocked(p->pid(), 20s));
    ASSERT_TRUE(base::testing::Eventually([&] { return asked(m.request); }));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(7s), 0) << "still running 7 s after SIGTERM";
  }
}

// An option refused while the command line is read: its FATAL line cannot be written, and
// the process still ends with its status.
TEST_F(FullStderr, RefusedConfigurationEndsWithItsStatus) {
  auto p = start(withAPI({"-aggr-uri", ","}));
  EXPECT_EQ(p->Wait(5s), 1) << "still running 5 s after it started";
}

// Once somebody reads the pipe again, the lines lost while it was full are counted before
// the next line.
TEST_F(FullStderr, DrainedLaterShowsTheLinesLost) {
  auto p = start(withAPI());
  ASSERT_TRUE(base::testing::Eventually([&] { return asked("/v2/hosts/42/credentials"); }));
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(7s), 0);
  p.reset();  // the pipe's last write end goes with the process
  reader.join();
  got.erase(0, std::min(got.size(), got.find_first_not_of('f')));  // the filler
  EXPECT_EQ(testing::SanitizerReport(got), "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      got, m,
      std::regex(R"(\d{2}:\d{2}:\d{2} \d+ log lines? lost: the output took no line within 1s\n)")))
      << got;
  const size_t lost = static_cast<size_t>(m.position(0));
  const size_t exit_line = got.find("exiting on terminated [event:");
  EXPECT_NE(exit_line, std::string::npos);
  EXPECT_GT(exit_line, lost);
}

// A warning written before the log file is set up (a refused value in the API's
// configuration) sticks in the full pipe: the log file still gets the lines after it.
TEST_F(FullStderr, LogFileGetsItsLinesWhileAnEarlierLineStaysStuck) {
  api_->SetHandler([this](const Request& r) {
    if (r.path == "/v2/hosts/42/agents/qn-vuraz-metrics/config")
      return JsonReply(200, "{\"log-max-size\":\"many\"}");
    if (r.path == "/v2/hosts/42/credentials")
      return JsonReply(200,
                       "{\"jolokia\":\"http://127.0.0.1:" + std::to_string(dead_port_) + "\"}");
    return JsonReply(200, "{}");
  });
  std::filesystem::create_directories(dir_.File("log"));
  const std::string log_file = dir_.File("log") + "/qn-vuraz-metrics_42.log";
  auto p = start(withAPI({"-log-type", "file"}));
  EXPECT_TRUE(base::testing::Eventually([&] {
    return testing::ReadAll(log_file).find(" starting (binding ") != std::string::npos;
  })) << "the log file got no line: "
      << testing::ReadAll(log_file);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(7s), 0);
  EXPECT_THAT(testing::ReadAll(log_file), ::testing::HasSubstr("exiting on terminated [event:"));
}

TEST_F(ExitStatus, CrashInTheEntryRoutine) {
  std::string helper = std::string(std::getenv("QN_BINARY_DIR")) +
                       "/agents/qn-vuraz-metrics/qn_agents_qn_vuraz_metrics_crash_helper";
  AgentProcess p(helper, withAPI(), dir_.path());
  auto st = p.Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 125);
  EXPECT_THAT(p.Stderr(), ::testing::HasSubstr("PANIC:"));
}

// A password in the API URI never reaches the log: the start line shows it masked.
TEST_F(ExitStatus, ApiURIPasswordIsMaskedInTheLog) {
  constexpr char kPassword[] = "uri-pw-9f3k";
  std::string uri = api_->BaseURL();
  uri.replace(uri.find("://"), 3, std::string("://mon:") + kPassword + "@");
  AgentProcess p(AgentBinary(), base({"-host-id", "42", "-api-token", "tok", "-api-uri", uri}),
                 dir_.path());
  ASSERT_TRUE(p.WaitForStderr("starting (binding", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  std::string masked = api_->BaseURL();
  masked.replace(masked.find("://"), 3, "://mon:xxxxx@");
  EXPECT_THAT(p.Stderr(), ::testing::HasSubstr("and " + masked + "\n")) << p.Stderr();
  EXPECT_EQ(p.Stderr().find(kPassword), std::string::npos) << p.Stderr();
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics
