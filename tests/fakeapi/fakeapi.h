// A fake of the vendor's HTTP(S) API for tests: a loopback HTTP/1.1 server
// (base/testing's LoopbackServer), over TLS with a certificate of a test CA made in-process,
// that records every request (method, target, headers, raw body, the body un-gzipped when it
// says "Content-Encoding: gzip", and that body parsed as JSON with member order kept) and
// answers with scripted replies.
//
// Replies: each request takes the next reply pushed with Push; when none is queued, the
// handler set with SetHandler answers; without one, "200 OK" with an empty body.
//
// TrustForTransport makes the process-wide transport (xnet) trust the fake's CA, so that
// clients of the program reach it through the real transport.
//
// Thread contract: every method may be called from any thread while the server runs; the
// handler runs on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/testing/testing.h"
#include "base/text/text.h"

namespace qn::tests::fakeapi {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A CA with one server certificate for 127.0.0.1, ::1 and localhost signed by it, made
// in-process; the PEM files are written to dir.
struct TestCA {
  std::string ca_pem;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  [[nodiscard]] static Result<TestCA> Make(const std::string& dir);
};

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target before '?'
  std::string query;   // target after '?', "" when none
  Headers headers;
  std::string raw_body;
  std::string body;  // raw_body un-gzipped when it was gzip-encoded
  std::string gunzip_error;
  std::optional<text::Json> json;  // body parsed as JSON, when it parses
  std::string json_error;
  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string reason;  // "" gives the standard reason phrase
  Headers headers;
  std::string body;
  // Send no Content-Length and end the body by closing the connection.
  bool no_length = false;
};
// A JSON reply.
Response JsonReply(int status, const std::string& json);

class FakeApi {
 public:
  struct Options {
    bool tls = true;
  };
  [[nodiscard]] static Result<std::unique_ptr<FakeApi>> Start(Options opts);
  [[nodiscard]] static Result<std::unique_ptr<FakeApi>> Start() { return Start(Options{}); }
  ~FakeApi();

  // "https://127.0.0.1:PORT" (or http://).
  std::string BaseURL() const;
  uint16_t Port() const;
  // The CA file to trust ("" without TLS).
  std::string CAFile() const;
  const std::string& CAPem() const { return ca_.ca_pem; }

  void Push(Response r);
  void SetHandler(std::function<Response(const Request&)> h);

  std::vector<Request> Requests();
  size_t Count();
  void Clear();
  // Waits until at least n requests have been recorded (false after limit of real time).
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything received (raw and decoded bodies, targets, headers) as one text, for scans.
  std::string AllReceived();

  void Stop();

 private:
  FakeApi() = default;
  base::testing::HttpReply answer(const base::testing::HttpRequestSeen& seen);

  Options opts_;
  base::testing::TempDir dir_;
  TestCA ca_;
  std::unique_ptr<base::testing::LoopbackServer> server_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::deque<Response> script_;
  std::function<Response(const Request&)> handler_;
};

// Rebuilds the process-wide HTTP transport (no proxy) trusting the fake's test CA.
[[nodiscard]] Status TrustForTransport(const FakeApi& api);

// gunzip of data (errors as values).
[[nodiscard]] Result<std::string> Gunzip(std::string_view data);

}  // namespace qn::tests::fakeapi
