// The request core shared by the vendor's HTTP clients (the API client here, the
// security-gateway client elsewhere): one fixed way to build, send and read a request.
//
// A request goes to "<base>/<version><path><query>" with the fixed headers, its JSON body
// gzip-compressed ("Content-Encoding: gzip"), through an HTTP client of the process-wide
// transport; a 3xx reply that points elsewhere is not followed but fails with the core's
// redirect text; a status above 299 is an error beside the reply; a JSON reply is decoded
// when the caller asks for one. Nothing is retried. In dry-run mode (read-only) every method
// but GET and HEAD is answered with a made-up "200 OK" and nothing is sent.
//
// Thread contract: MakeRequest may be called from any number of tasks at once; it holds no
// lock while a request is built, sent or read. The options are fixed at construction;
// SetReadOnly, SetCompressionLevel and SetLog may be called while the core is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/text/text.h"
#include "xnet/http.h"

namespace qn::api_client {

// The reply as the caller holds it: its body has already been read.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // the code and its reason, e.g. "404 Not Found"
  xnet::Headers Header;
  // The first value of a header (case-insensitive name), or "".
  std::string GetHeader(std::string_view name) const;
};

// What one request gives: the reply when one came, beside the error when one happened.
struct Reply {
  std::optional<ApiResponse> response;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
  // The error as a Status (for callers that rely on the error alone).
  Status status() const {
    if (error) return Err(*error);
    return Ok();
  }
};

// Where unexpected reply bodies are reported (one finished line each).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(std::string_view line) = 0;
};
// A Logger writing warnings through the process logger.
Logger& ProcessLogger();

// A request body: a record already encoded as JSON text, or any other content.
struct Body {
  std::string data;
  std::string content_type = "application/json";
  bool gzip = true;  // compress when the core compresses (always for JSON records)
};

// Decodes a reply body into the caller's result.
using Decoder = std::function<Status(const std::string& body)>;

// Traffic totals: (requests, body bytes, body bytes per first path segment).
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_per_segment;
};

struct CoreOptions {
  // Read each time a request is built.
  std::function<std::string()> base_uri;
  std::string version = "v2";
  // Fixed headers (the bearer token and the user agent among them).
  xnet::Headers headers;
  // The error text of a refused redirect.
  std::string redirect_text;
  // Count requests and body bytes per first path segment.
  bool count_traffic = true;
  // Add " [sending N bytes]" to the error of a status above 299.
  bool status_error_with_bytes = true;
  // JSON bodies compressed with gzip (off: sent as JSON text and a newline).
  bool gzip_enabled = true;
  int compression_level = -1;
  // Bound of one whole exchange.
  Duration timeout = std::chrono::seconds(60);
  // The HTTP client to send through; none: a new one of the process-wide transport.
  std::shared_ptr<xnet::HttpClient> http;
  // Clock of the cancel timer; none: the real clock.
  Clock* clock = nullptr;
};

class Core {
 public:
  explicit Core(CoreOptions opts);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One request. params are extra query parameters (form-encoded, keys sorted); body none
  // for no body; result none when no reply is expected.
  [[nodiscard]] Reply MakeRequest(const std::string& method, const std::string& path,
                                  const std::map<std::string, std::string>& params,
                                  const std::optional<Body>& body, const Decoder& result);

  void SetReadOnly(bool flag) { read_only_.store(flag); }
  bool ReadOnly() const { return read_only_.load(); }
  void SetCompressionLevel(int level) { compression_level_.store(level); }
  void SetLog(Logger* log) { log_.store(log); }
  Stats GetStats();

  // The URL of a path: "<base>/<version><path><query>".
  std::string URL(const std::string& path, const std::map<std::string, std::string>& params) const;

 private:
  void count(const std::string& path, uint64_t bytes);

  const CoreOptions opts_;
  std::shared_ptr<xnet::HttpClient> http_;
  std::atomic<bool> read_only_{false};
  std::atomic<int> compression_level_;
  std::atomic<Logger*> log_{nullptr};

  std::mutex stats_mu_;  // guards the two counters below
  std::map<std::string, uint64_t> bytes_sent_;
  uint64_t request_count_ = 0;
};

// Sums the traffic of every counting core alive in the process.
Stats GetStats();

// Helpers of the core, exposed for its twins and tests.
// The key a path's bytes are counted under: its first segment, or "_".
std::string FirstSegment(const std::string& path);
// The fixed headers of every request: JSON accepted, no caching, the bearer token and the
// user agent.
xnet::Headers FixedHeaders(const std::string& token, const std::string& user_agent);
// gzip of data at level (-1: the compressor's default).
[[nodiscard]] Result<std::string> Gzip(std::string_view data, int level);
// Standard form encoding of query parameters (keys sorted, values escaped).
std::string FormEncode(const std::map<std::string, std::string>& params);
// Decodes a JSON reply into a JSON value.
[[nodiscard]] Status DecodeJson(const std::string& body, nlohmann::json& out);

}  // namespace qn::api_client
