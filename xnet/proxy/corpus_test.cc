// Replays the fuzz corpus: SOCKS server replies (testdata/socks/*.bin, each the whole byte
// stream a server sends) and proxy settings texts (testdata/text.txt, one a line). Nothing
// may crash or hang; every outcome is a value.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "xnet/proxy/proxy.h"

namespace qn::xnet::proxy {
namespace {

std::string dataDir() {
  const char* src = std::getenv("QN_SOURCE_DIR");
  return std::string(src ? src : "../..") + "/xnet/proxy/testdata";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Answers one connection with `reply` after the client's first bytes, then drains.
void replayServer(int lfd, const std::string& reply) {
  int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  char buf[512];
  pollfd p{c, POLLIN, 0};
  if (::poll(&p, 1, 1000) > 0) (void)!::read(c, buf, sizeof buf);
  if (!reply.empty()) (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  while (::poll(&p, 1, 300) > 0 && ::read(c, buf, sizeof buf) > 0) {
  }
  ::close(c);
}

TEST(CorpusTest, SocksReplies) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir() + "/socks")) {
    const std::string reply = slurp(entry.path());
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread srv(replayServer, lfd, reply);
    socks5 d("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), Auth{"u", "p"}, Direct());
    auto start = std::chrono::steady_clock::now();
    auto r = d.Dial({.deadline = start + std::chrono::seconds(2)}, "tcp", "example.test:443");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << entry.path();
    if (r) r->reset();
    srv.join();
    ::close(lfd);
    n++;
  }
  EXPECT_GT(n, 10u);
}

TEST(CorpusTest, SettingsTexts) {
  std::ifstream f(dataDir() + "/text.txt");
  std::string line;
  size_t n = 0;
  while (std::getline(f, line)) {
    n++;
    if (auto u = ParseURL(line)) {
      (void)u->Hostname();
      (void)u->Port();
      (void)u->Redacted();
      (void)FromURL(&*u, Direct());
    }
    (void)SplitHostPort(line);
    (void)ParseCIDR(line);
    if (auto ip = ParseIP(line)) (void)ip->String();
    PerHost p(Direct(), Direct());
    p.AddFromString(line);
    (void)p.dialerForRequest(line);
  }
  EXPECT_GT(n, 20u);
}

}  // namespace
}  // namespace qn::xnet::proxy
