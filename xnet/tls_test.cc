// TLS trust and verification against a loopback HTTPS server with a CA made by openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "xnet/xnet.h"

namespace qn::xnet {
namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackServer;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    auto ca = base::testing::MakeTestCA(dir_->path(), {"localhost"}, {"127.0.0.1", "::1"});
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = new base::testing::TestCA(*ca);
    // A certificate of the same CA for another name only.
    auto dir2 = dir_->File("other");
    ASSERT_EQ(mkdir(dir2.c_str(), 0700), 0);
    auto other = base::testing::MakeTestCA(dir2, {"elsewhere.test"}, {});
    ASSERT_TRUE(other);
    other_ = new base::testing::TestCA(*other);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_;
    delete dir_;
  }
  void TearDown() override {
    SetTransportTestHooks({});
    (void)NetSetup("", false, false);
  }

  std::unique_ptr<LoopbackServer> serve(const base::testing::TestCA& ca,
                                        std::string host = "127.0.0.1") {
    auto s = LoopbackServer::Start(
        {.host = host,
         .cert_file = ca.cert_file,
         .key_file = ca.key_file,
         .handler = [](const HttpRequestSeen&) { return HttpReply{.body = "tls"}; }});
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  static base::testing::TempDir* dir_;
  static base::testing::TestCA* ca_;
  static base::testing::TestCA* other_;
};
base::testing::TempDir* TlsTest::dir_;
base::testing::TestCA* TlsTest::ca_;
base::testing::TestCA* TlsTest::other_;

TEST_F(TlsTest, UnknownCARefused) {
  ASSERT_TRUE(NetSetup("", false, false));
  auto srv = serve(*ca_);
  auto r = NewHttpClient()->Do({.url = srv->URL() + "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
}

TEST_F(TlsTest, TrustedRootAccepted) {
  SetTransportTestHooks({.trust_roots_pem = ca_->ca_cert_pem});
  ASSERT_TRUE(NetSetup("", false, false));
  auto srv = serve(*ca_);
  auto c = NewHttpClient();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto r = c->Do({.url = fmt::format("https://{}:{}/", host, srv->port())});
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->body, "tls");
  }
  auto six = serve(*ca_, "::1");
  auto r = c->Do({.url = six->URL() + "/"});
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(TlsTest, WrongHostNameRefusedUnlessSkipped) {
  SetTransportTestHooks({.trust_roots_pem = other_->ca_cert_pem});
  ASSERT_TRUE(NetSetup("", false, false));
  auto srv = serve(*other_);
  auto r = NewHttpClient()->Do({.url = srv->URL() + "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();

  SetTransportTestHooks({});
  ASSERT_TRUE(NetSetup("", false, true));
  r = NewHttpClient()->Do({.url = srv->URL() + "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "tls");
}

TEST_F(TlsTest, OverrideTrustsOnlyTheBuiltinBundle) {
  // The test CA stands for the system's roots: the built-in bundle replaces them.
  SetTransportTestHooks({.trust_roots_pem = ca_->ca_cert_pem});
  ASSERT_TRUE(NetSetup("", true, false));
  auto srv = serve(*ca_);
  auto r = NewHttpClient()->Do({.url = srv->URL() + "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  // With skip-certs as well, both stand: verification is off.
  ASSERT_TRUE(NetSetup("", true, true));
  r = NewHttpClient()->Do({.url = srv->URL() + "/"});
  ASSERT_TRUE(r) << r.error().message();
}

// A TLS connection that the client closes between requests ends with a close_notify: the
// one evicted from the pool (three idle connections to one server, over the two kept), the
// pool's others when a new transport drops it, and the last when the client goes.
TEST_F(TlsTest, ConnectionsClosedBetweenRequestsSendCloseNotify) {
  SetTransportTestHooks({.trust_roots_pem = ca_->ca_cert_pem});
  ASSERT_TRUE(NetSetup("", false, false));
  // The first three replies wait until all three requests are in: three connections at once.
  std::atomic<int> in{0};
  Signal all_in;
  auto srv = LoopbackServer::Start({.cert_file = ca_->cert_file,
                                    .key_file = ca_->key_file,
                                    .handler = [&](const HttpRequestSeen&) {
                                      if (++in == 3) all_in.Close();
                                      (void)all_in.WaitUntil(std::chrono::steady_clock::now() +
                                                             std::chrono::seconds(10));
                                      return HttpReply{.body = "tls"};
                                    }});
  ASSERT_TRUE(srv) << srv.error().message();
  const std::string url = (*srv)->URL() + "/";
  auto c = NewHttpClient();
  std::vector<std::thread> requests;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; i++) requests.emplace_back([&] { ok += c->Do({.url = url}).has_value(); });
  for (auto& t : requests) t.join();
  ASSERT_EQ(ok.load(), 3);
  EXPECT_EQ((*srv)->Accepted(), 3);
  ASSERT_TRUE((*srv)->WaitEnded(1));
  EXPECT_EQ((*srv)->EndedWithCloseNotify(), 1);

  ASSERT_TRUE(NetSetup("", false, false));
  auto r = c->Do({.url = url});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*srv)->WaitEnded(3));
  EXPECT_EQ((*srv)->EndedWithCloseNotify(), 3);

  c.reset();
  ASSERT_TRUE((*srv)->WaitEnded(4));
  EXPECT_EQ((*srv)->EndedWithCloseNotify(), 4);
}

// A TLS connection that fails in an exchange is closed without a close_notify (its TLS state
// may be broken), even one that served a reply before and so was clean between requests:
// a reply cut short (its length promises more than comes; the time-out ends it) and one
// that the client refuses.
TEST_F(TlsTest, ConnectionsDroppedAfterAFailedExchangeSendNoCloseNotify) {
  SetTransportTestHooks({.trust_roots_pem = ca_->ca_cert_pem});
  ASSERT_TRUE(NetSetup("", false, false));
  const struct {
    std::string what;
    HttpReply second;
  } cases[] = {
      {"reply cut short", {.headers = {{"Content-Length", "10"}}, .body = "short"}},
      {"reply refused", {.headers = {{"Content-Length", "ten"}}, .body = "short"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> seen{0};
    auto srv = LoopbackServer::Start({.cert_file = ca_->cert_file,
                                      .key_file = ca_->key_file,
                                      .handler = [&](const HttpRequestSeen&) {
                                        return seen++ == 0 ? HttpReply{.body = "tls"} : c.second;
                                      }});
    ASSERT_TRUE(srv) << srv.error().message();
    const std::string url = (*srv)->URL() + "/";
    auto client = NewHttpClient({.timeout = std::chrono::seconds(2)});
    auto r = client->Do({.url = url});
    ASSERT_TRUE(r) << r.error().message();
    r = client->Do({.url = url});
    ASSERT_FALSE(r);
    EXPECT_EQ((*srv)->Accepted(), 1) << "the failed exchange ran on the kept connection";
    ASSERT_TRUE((*srv)->WaitEnded(1));
    EXPECT_EQ((*srv)->EndedWithCloseNotify(), 0);
  }
}

TEST(BuiltinBundleTest, HoldsRootCertificates) {
  std::string_view b = BuiltinCABundle();
  size_t n = 0;
  for (size_t i = b.find("-----BEGIN CERTIFICATE-----"); i != std::string_view::npos;
       i = b.find("-----BEGIN CERTIFICATE-----", i + 1)) {
    n++;
  }
  EXPECT_GT(n, 100u);
}

}  // namespace
}  // namespace qn::xnet
