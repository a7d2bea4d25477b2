// The fake API seen through the program's own transport: TLS with the test CA, gzip
// bodies, keep-alive, scripted replies and a handler.
#include "tests/fakeapi/fakeapi.h"

#include <gtest/gtest.h>

#include "xnet/http.h"
#include "xnet/test_util.h"

namespace qn::tests::fakeapi {
namespace {

// Two scripted replies meet three requests: the first two take them in push order, and the third
// finds the script empty and gets the default 200.
TEST(FakeApi, RecordsGzipJsonOverTlsAndAnswersFromScript) {
  auto api = FakeApi::Start();
  ASSERT_TRUE(api) << api.error().message();
  auto& f = **api;
  // Trust is set before the client is made, so the client's transport accepts the fake's
  // certificate.
  ASSERT_TRUE(TrustForTransport(f));
  f.Push(JsonReply(201, R"({"a":"b"})"));
  f.Push(Response{404});

  auto c = xnet::NewHttpClient();
  // Key "z" comes before "a", so a parser that sorted members would start with "a" and the
  // member-order check would fail.
  std::string json = R"({"z":1,"a":")" + std::string(5000, 'x') + R"("})";
  std::string gz = xnet::testing::GzipMember(json);
  auto r1 = c->Do({.method = "POST",
                   .url = f.BaseURL() + "/v2/events?x=1",
                   .headers = {{"Content-Encoding", "gzip"}},
                   .body = gz});
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->status, 201);
  // The standard reason phrase arrives with the code, as a Response with an empty reason gives.
  EXPECT_EQ(r1->status_text, "201 Created");
  EXPECT_EQ(r1->body, R"({"a":"b"})");
  auto r2 = c->Do({.method = "GET", .url = f.BaseURL() + "/v2/x"});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status_text, "404 Not Found");
  auto r3 = c->Do({.method = "PUT", .url = f.BaseURL() + "/v2/y", .body = json});
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);  // script used up: the default reply

  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/events");
  EXPECT_EQ(reqs[0].query, "x=1");
  // The recorded raw body is the compressed bytes as sent; body holds them decoded.
  EXPECT_EQ(reqs[0].raw_body, gz);
  EXPECT_EQ(reqs[0].body, json);
  ASSERT_TRUE(reqs[0].json);
  EXPECT_EQ(reqs[0].json->begin().key(), "z");  // member order kept
  EXPECT_EQ(reqs[1].method, "GET");
  // The GET sent no body, so no JSON was recorded.
  EXPECT_FALSE(reqs[1].json);
  EXPECT_EQ(reqs[2].body, json);
  EXPECT_NE(f.AllReceived().find("POST /v2/events?x=1"), std::string::npos);
}

// Resetting the transport's test hooks and setting the network up again drops the trust in the
// fake's CA, so the handshake fails and nothing is recorded.
TEST(FakeApi, UntrustedWithoutTheTestCA) {
  auto api = FakeApi::Start();
  ASSERT_TRUE(api);
  xnet::SetTransportTestHooks({});
  ASSERT_TRUE(xnet::NetSetup("", false, false));
  auto r = xnet::NewHttpClient()->Do({.url = (*api)->BaseURL() + "/v2/x"});
  EXPECT_FALSE(r);
  EXPECT_EQ((*api)->Count(), 0u);
}

TEST(FakeApi, BadGzipHandlerAndReplyWithoutLength) {
  auto api = FakeApi::Start(FakeApi::Options{.tls = false});
  ASSERT_TRUE(api);
  auto& f = **api;
  // With no script queued, the handler answers; no_length makes the fake end the body by closing
  // the connection, so the reply carries no Content-Length.
  f.SetHandler([](const Request& r) {
    Response out = JsonReply(200, "{\"path\":\"" + r.path + "\"}");
    out.no_length = true;
    return out;
  });
  auto r = xnet::NewHttpClient()->Do({.method = "POST",
                                      .url = f.BaseURL() + "/a/b",
                                      .headers = {{"Content-Encoding", "gzip"}},
                                      .body = "not gzip"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"path":"/a/b"})");
  EXPECT_EQ(r->Header("Content-Length"), "");
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw_body, "not gzip");
  // "not gzip" fails to un-gzip, so gunzip_error is set, and json_error too because no JSON could
  // be parsed.
  EXPECT_FALSE(reqs[0].gunzip_error.empty());
  EXPECT_FALSE(reqs[0].json_error.empty());
}

TEST(Gunzip, TruncatedAndGarbage) {
  std::string gz = xnet::testing::GzipMember("hello world");
  ASSERT_EQ(*Gunzip(gz), "hello world");
  // A gzip member ends with an eight-byte trailer, CRC-32 then input size; dropping the last four
  // bytes cuts the size, and Gunzip returns an error.
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() - 4)));
  EXPECT_FALSE(Gunzip("garbage"));
  EXPECT_FALSE(Gunzip(""));
}

}  // namespace
}  // namespace qn::tests::fakeapi
