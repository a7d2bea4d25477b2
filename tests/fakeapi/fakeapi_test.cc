// The fake API seen from a plain libcurl client: TLS with the test CA, gzip bodies,
// keep-alive, chunked and 100-continue uploads, scripted replies.
#include "tests/fakeapi/fakeapi.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace qn::tests::fakeapi {
namespace {

std::string gzipOf(const std::string& s) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, s.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

struct CurlReply {
  CURLcode rc;
  long status = 0;
  std::string body;
};

CurlReply send(CURL* h, const std::string& url, const std::string& ca, const std::string& method,
               const std::string* body, curl_slist* hdrs) {
  CurlReply r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  r.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

TEST(FakeApi, RecordsGzipJsonOverTlsAndAnswersFromScript) {
  auto api = FakeApi::Start();
  ASSERT_TRUE(api) << api.error().message();
  auto& f = **api;
  f.Push(JsonReply(201, R"({"a":"b"})"));
  f.Push(Response{404});

  CURL* h = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, "Content-Encoding: gzip");
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  // Large enough for libcurl to ask "Expect: 100-continue".
  std::string json = R"({"z":1,"a":")" + std::string(5000, 'x') + R"("})";
  std::string gz = gzipOf(json);
  auto r1 = send(h, f.BaseURL() + "/v2/events?x=1", f.CAFile(), "POST", &gz, hdrs);
  ASSERT_EQ(r1.rc, CURLE_OK) << curl_easy_strerror(r1.rc);
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r1.body, R"({"a":"b"})");
  auto r2 = send(h, f.BaseURL() + "/v2/x", f.CAFile(), "GET", nullptr, nullptr);
  ASSERT_EQ(r2.rc, CURLE_OK);
  EXPECT_EQ(r2.status, 404);
  auto r3 = send(h, f.BaseURL() + "/v2/y", f.CAFile(), "PUT", &json, nullptr);
  EXPECT_EQ(r3.status, 200);  // script used up: default reply
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);

  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/events");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].raw_body, gz);
  ASSERT_TRUE(reqs[0].json);
  EXPECT_EQ(reqs[0].json->begin().key(), "z");  // member order kept
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_TRUE(reqs[1].body.empty());
  EXPECT_FALSE(reqs[1].json);
  EXPECT_EQ(reqs[2].body, json);
}

TEST(FakeApi, UntrustedWithoutTheTestCA) {
  auto api = FakeApi::Start();
  ASSERT_TRUE(api);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_CAINFO, "/dev/null");
  auto r = send(h, (*api)->BaseURL() + "/v2/x", "", "GET", nullptr, nullptr);
  EXPECT_NE(r.rc, CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ((*api)->Count(), 0u);
}

TEST(FakeApi, ChunkedUploadBadGzipAndHandler) {
  auto api = FakeApi::Start(FakeApi::Options{.tls = false});
  ASSERT_TRUE(api);
  auto& f = **api;
  f.SetHandler([](const Request& r) { return JsonReply(200, "{\"path\":\"" + r.path + "\"}"); });
  CURL* h = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
  hdrs = curl_slist_append(hdrs, "Content-Encoding: gzip");
  std::string notgz = "not gzip";
  auto r = send(h, f.BaseURL() + "/a/b", "", "POST", &notgz, hdrs);
  ASSERT_EQ(r.rc, CURLE_OK);
  EXPECT_EQ(r.body, R"({"path":"/a/b"})");
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw_body, notgz);
  EXPECT_FALSE(reqs[0].gunzip_error.empty());
  EXPECT_FALSE(reqs[0].json_error.empty());
}

TEST(Gunzip, TruncatedAndGarbage) {
  std::string gz = gzipOf("hello world");
  ASSERT_EQ(*Gunzip(gz), "hello world");
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() - 4)));
  EXPECT_FALSE(Gunzip("garbage"));
  EXPECT_FALSE(Gunzip(""));
}

}  // namespace
}  // namespace qn::tests::fakeapi
