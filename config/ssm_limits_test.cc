// The time limits of the parameter-store client's calls, each against loopback peers that
// never do their part: one whose accept queue is full (the connect limit), one that reads
// the request and never answers, one that sends the reply's head and a little of its body
// and then stalls (the overall limit). The limit under test is short; every other one is
// long enough that a call held by the wrong limit shows in the time it takes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/testing.h"
#include "config/ssm.h"

namespace qn::config {
namespace {

using namespace std::chrono_literals;

// Takes each connection, reads the request's head, sends `reply` ("" for nothing) and then
// keeps the connection open without another byte until destroyed.
class StallingPeer {
 public:
  explicit StallingPeer(std::string reply) : reply_(std::move(reply)) {
    auto l = base::testing::ListenLoopback(8, port_);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    fd_ = l.value_or(-1);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int c : held_) ::shutdown(c, SHUT_RDWR);  // ends a read of a request head
    }
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        held_.push_back(c);
      }
      std::string in;
      char buf[4096];
      ssize_t n = 0;
      while (in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        in.append(buf, static_cast<size_t>(n));
      if (n > 0 || in.find("\r\n\r\n") != std::string::npos)
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_ until the thread has ended
  std::thread thread_;
};

TEST(SsmLimits, EachCallEndsAtItsOwnLimitWithItsError) {
  base::testing::TempDir dir;
  const std::string token_file = dir.File("web-identity-token");
  std::ofstream(token_file) << "header.payload.signature\n";

  auto stuck = base::testing::StuckListener::Start();
  ASSERT_TRUE(stuck) << stuck.error().message();
  const std::string stuck_url = "http://" + (*stuck)->Addr();
  StallingPeer silent("");
  StallingPeer stalled("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"Parameters\":[");
  const std::string kDial = "dial tcp " + (*stuck)->Addr() + ": i/o timeout";
  const std::string kHeaders =
      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  const std::string kBody =
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  const std::string kArn = "arn:aws:iam::123456789012:role/agent";

  // One kind of call, reached through the credential chain up to it.
  struct Kind {
    std::string name;
    CallLimits SsmOptions::*limits;
    std::function<std::vector<std::string>(const std::string& url)> env;
    std::string method, path;
    std::function<std::string(const std::string& call_error)> error;
  };
  const std::string what = "GetParametersByPath /p/: ";
  auto base = [&](std::vector<std::string> more) {
    std::vector<std::string> env = {"AWS_REGION=us-east-1", "HOME=/nonexistent",
                                    "AWS_MAX_ATTEMPTS=1",
                                    // never reached: the credentials fail first
                                    "AWS_ENDPOINT_URL_SSM=" + silent.URL()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  const Kind kinds[] = {
      {"GetParametersByPath", &SsmOptions::ssm,
       [&](const std::string& url) {
         return base({"AWS_ACCESS_KEY_ID=AKIDTEST", "AWS_SECRET_ACCESS_KEY=secret",
                      "AWS_EC2_METADATA_DISABLED=true", "AWS_ENDPOINT_URL_SSM=" + url});
       },
       "POST", "/", [&](const std::string& e) { return what + e; }},
      {"STS web identity", &SsmOptions::sts,
       [&](const std::string& url) {
         return base({"AWS_WEB_IDENTITY_TOKEN_FILE=" + token_file, "AWS_ROLE_ARN=" + kArn,
                      "AWS_EC2_METADATA_DISABLED=true", "AWS_ENDPOINT_URL_STS=" + url});
       },
       "POST", "/",
       [&](const std::string& e) { return what + "AssumeRoleWithWebIdentity " + kArn + ": " + e; }},
      {"container endpoint", &SsmOptions::container,
       [&](const std::string& url) {
         return base({"AWS_EC2_METADATA_DISABLED=true",
                      "AWS_CONTAINER_CREDENTIALS_FULL_URI=" + url + "/creds"});
       },
       "GET", "/creds", [&](const std::string& e) { return what + "container credentials: " + e; }},
      {"instance metadata", &SsmOptions::metadata,
       [&](const std::string& url) { return base({"AWS_EC2_METADATA_SERVICE_ENDPOINT=" + url}); },
       "PUT", "/latest/api/token",
       [&](const std::string& e) {
         return what +
                "no credentials found in the environment, the shared files, the container "
                "endpoint or the instance metadata service (" +
                e + ")";
       }},
  };
  struct Peer {
    std::string name, url;
    CallLimits limits;  // of the kind under test
    std::string reason;
  };
  const Peer peers[] = {
      {"never accepts", stuck_url, {40ms, 2s}, kDial},
      {"never answers", silent.URL(), {2s, 40ms}, kHeaders},
      {"stalls in the body", stalled.URL(), {2s, 40ms}, kBody},
  };
  for (const auto& k : kinds) {
    for (const auto& p : peers) {
      SCOPED_TRACE(k.name + ", " + p.name);
      SsmOptions opts{
          .ssm = {2s, 2s}, .sts = {2s, 2s}, .container = {2s, 2s}, .metadata = {2s, 2s}};
      opts.*k.limits = p.limits;
      auto client = SsmClient::FromEnvironment(k.env(p.url), RealClock(), opts);
      ASSERT_TRUE(client) << client.error().message();
      const auto start = std::chrono::steady_clock::now();
      auto r = (*client)->GetParametersByPath("/p/");
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.error(k.method + " " + p.url + k.path + ": " + p.reason));
      EXPECT_GE(took, std::min(p.limits.connect, p.limits.overall));
      // Well short of the 2 s of every other limit.
      EXPECT_LT(took, 1s);
    }
  }
}

}  // namespace
}  // namespace qn::config
