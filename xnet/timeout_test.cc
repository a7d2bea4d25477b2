// The transport's fixed time-outs, each against a loopback peer that never does its part:
// 30 s to connect, 15 s for the TLS handshake, 30 s for the response headers. The three run
// at once, so the test takes about 30 s.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.h"
#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

using namespace std::chrono_literals;
using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackServer;

struct Outcome {
  std::string error;
  std::chrono::steady_clock::duration took{};
};

Outcome run(const std::string& url) {
  auto start = std::chrono::steady_clock::now();
  auto r = NewHttpClient()->Do({.url = url});
  return {r ? "no error" : r.error().message(), std::chrono::steady_clock::now() - start};
}

TEST(TimeoutTest, DialHandshakeAndHeaders) {
  ASSERT_TRUE(NetSetup("", false, false));
  auto stuck = base::testing::StuckListener::Start();
  ASSERT_TRUE(stuck) << stuck.error().message();
  // Accepts, never speaks TLS.
  auto silent = LoopbackServer::Start({.mode = LoopbackServer::Mode::kSilent});
  ASSERT_TRUE(silent);
  // Reads the request, never answers.
  Signal release;
  auto mute = LoopbackServer::Start({.handler = [&](const HttpRequestSeen&) {
    release.Wait();
    return HttpReply{};
  }});
  ASSERT_TRUE(mute);

  Outcome dial, tls, header;
  std::thread a([&] { dial = run("http://" + (*stuck)->Addr() + "/"); });
  std::thread b([&] { tls = run(fmt::format("https://127.0.0.1:{}/", (*silent)->port())); });
  std::thread c([&] { header = run((*mute)->URL() + "/"); });
  a.join();
  b.join();
  c.join();
  release.Close();

  EXPECT_NE(dial.error.find("dial tcp " + (*stuck)->Addr() + ": i/o timeout"), std::string::npos)
      << dial.error;
  EXPECT_GE(dial.took, 30s);
  EXPECT_LT(dial.took, 33s);
  EXPECT_NE(tls.error.find("net/http: TLS handshake timeout"), std::string::npos) << tls.error;
  EXPECT_GE(tls.took, 15s);
  EXPECT_LT(tls.took, 17s);
  EXPECT_NE(header.error.find("net/http: timeout awaiting response headers"), std::string::npos)
      << header.error;
  EXPECT_GE(header.took, 30s);
  EXPECT_LT(header.took, 32s);
}

}  // namespace
}  // namespace qn::xnet
