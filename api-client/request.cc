/*
 * Builds, sends and reads one API request for Core, and keeps traffic counts. MakeRequest encodes
 * the body as gzip or plain bytes, forms the URL with URL and FormEncode, adds the configured
 * headers, and sends through the HTTP client under a cancel timer. It then turns redirects and
 * statuses above 299 into errors and hands a non-empty reply body to the caller's decoder.
 * Counting cores join a process-wide list at construction and leave it in the destructor, so the
 * free GetStats can sum them under g_cores_mu; each core's own counters sit under stats_mu_.
 */
#include "api-client/request.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "base/text/text.h"
#include "base/text/uri.h"
#include "log/log.h"

namespace qn::api_client {
namespace {

// Every core that counts traffic, for the process-wide totals.
std::mutex g_cores_mu;
// The vector is allocated once and never deleted, so it stays valid while other static objects are
// destroyed; every caller locks g_cores_mu around its use.
std::vector<Core*>& cores() {
  static auto* v = new std::vector<Core*>();
  return *v;
}

class processLogger final : public Logger {
 public:
  void Warnf(std::string_view line) override { log::Warn(std::string(line)); }
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the value of the first name that matches case-insensitively, so a repeated header yields
// its earliest value; an absent header and an empty value both give "".
std::string headerOf(const xnet::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFold(k, name)) return v;
  return "";
}

// The declared length of a reply: -1 when it declares none.
int64_t declaredLength(const xnet::HttpResponse& r) {
  std::string v = headerOf(r.headers, "Content-Length");
  if (v.empty()) return -1;
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Anything but a whole non-negative decimal counts as undeclared: "12abc" stops at 'a', so p
  // misses the end, and "-5" parses but fails n < 0; both give -1.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

// "Post", "Get": the method as the send error names it.
std::string opName(const std::string& method) {
  std::string op = method;
  // Lowercases every byte after the first and keeps the first as given: "POST" becomes "Post",
  // "get" stays "get".
  for (size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first 50 bytes of a body, every byte outside 32..126 shown as '.'.
std::string payloadSnippet(const std::string& body) {
  // A 70-byte body yields its first 50 bytes with each control or non-ASCII byte replaced; a
  // shorter body is kept whole.
  std::string s = body.substr(0, std::min<size_t>(body.size(), 50));
  for (char& c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) c = '.';
  }
  return s;
}

}  // namespace

Logger& ProcessLogger() {
  static processLogger l;
  return l;
}

std::string ApiResponse::GetHeader(std::string_view name) const { return headerOf(Header, name); }

std::string FirstSegment(const std::string& path) {
  // "/v2/x" gives "v2" and "/ping" gives "ping"; "/", "//x" and a path without a leading slash all
  // fall back to "_".
  if (path.size() > 1 && path[0] == '/') {
    size_t end = path.find('/', 1);
    std::string seg = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (!seg.empty()) return seg;
  }
  return "_";
}

xnet::Headers FixedHeaders(const std::string& token, const std::string& user_agent) {
  return {
      {"Accept", "application/json"}, {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},         {"Authorization", "Bearer " + token},
      {"User-Agent", user_agent},
  };
}

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits 15 + 16 ask zlib for a gzip wrapper instead of a zlib one; a level outside zlib's
  // range makes deflateInit2 fail and is reported here.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Errf("gzip: invalid compression level: {}", level);
  std::string out;
  // deflateBound plus 32 spare bytes sizes the buffer so one deflate call with Z_FINISH is
  // expected to end the stream; if it does not, rc is not Z_STREAM_END and an error is returned.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Err("gzip: compression failed");
  out.resize(n);
  return out;
}

std::string FormEncode(const std::map<std::string, std::string>& params) {
  auto esc = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      // Unreserved bytes pass through, a space becomes '+', and every other byte becomes %XX in
      // uppercase hex: "a b&c" gives "a+b%26c".
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  };
  std::string out;
  // std::map iterates in key order, so {b:2, a:1} always encodes as "a=1&b=2".
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += esc(k) + "=" + esc(v);
  }
  return out;
}

Status DecodeJson(const std::string& body, nlohmann::json& out) {
  try {
    out = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The parser ends its text with the token it stopped on ("; last read: '...'"), which
    // may be part of a secret in a credentials reply: errors are logged, so it is cut off.
    std::string_view m = e.what();
    if (size_t at = m.find("; last read:"); at != std::string_view::npos) m = m.substr(0, at);
    return Err(std::string(m));
  }
  return Ok();
}

// compression_level_ is initialised from opts_, which is declared, and so constructed, before it;
// an injected client is used as given, otherwise one is made with the configured timeout.
Core::Core(CoreOptions opts) : opts_(std::move(opts)), compression_level_(opts_.compression_level) {
  http_ = opts_.http;
  if (!http_) {
    xnet::ClientOptions co;
    co.timeout = opts_.timeout;
    http_ = xnet::NewHttpClient(co);
  }
  if (opts_.count_traffic) {
    std::lock_guard<std::mutex> l(g_cores_mu);
    cores().push_back(this);
  }
}

// Removes this core under the lock, so the free GetStats never reaches it once the destructor has
// run.
Core::~Core() {
  if (opts_.count_traffic) {
    std::lock_guard<std::mutex> l(g_cores_mu);
    auto& v = cores();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
}

std::string Core::URL(const std::string& path,
                      const std::map<std::string, std::string>& params) const {
  std::string base = opts_.base_uri ? opts_.base_uri() : std::string();
  std::string query = params.empty() ? "" : "?" + FormEncode(params);
  return fmt::format("{}/{}{}{}", base, opts_.version, path, query);
}

void Core::count(const std::string& path, uint64_t bytes) {
  std::lock_guard<std::mutex> l(stats_mu_);
  ++request_count_;
  // Every call counts a request, but only a non-empty body adds bytes, so requests without a body
  // never create a segment key.
  if (bytes != 0) bytes_sent_[FirstSegment(path)] += bytes;
}

Stats Core::GetStats() {
  std::lock_guard<std::mutex> l(stats_mu_);
  Stats s;
  s.requests = request_count_;
  s.bytes_per_segment = bytes_sent_;
  for (const auto& [k, v] : bytes_sent_) s.bytes += v;
  return s;
}

Stats GetStats() {
  // g_cores_mu is held across each core's GetStats, so no core can leave the list mid-sum; the
  // lock order is g_cores_mu, then stats_mu_.
  std::lock_guard<std::mutex> l(g_cores_mu);
  Stats total;
  for (Core* c : cores()) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_per_segment) total.bytes_per_segment[k] += v;
  }
  return total;
}

Reply Core::MakeRequest(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& params,
                        const std::optional<Body>& body, const Decoder& result) {
  Reply out;
  // 1. Dry run: nothing leaves the process and nothing is counted.
  if (read_only_.load() && method != "GET" && method != "HEAD") {
    // The made-up reply has no headers and no body; neither the decoder nor the counter runs.
    out.response = ApiResponse{200, "200 OK", {}};
    return out;
  }

  // 2. Body.
  xnet::HttpRequest req;
  req.method = method;
  std::string content_type;
  bool compressed = false;
  if (body) {
    content_type = body->content_type;
    if (opts_.gzip_enabled && body->gzip) {
      auto z = Gzip(body->data, compression_level_.load());
      if (!z) {
        out.error = z.error();
        return out;
      }
      req.body = std::move(*z);
      compressed = true;
    } else if (!opts_.gzip_enabled && body->gzip) {
      req.body = body->data + "\n";
    } else {
      req.body = body->data;
    }
  }
  // The size as sent (compressed when gzip applied); it is counted and quoted in status errors.
  // The early returns for gzip failure or a missing scheme skip counting.
  uint64_t bytes = req.body.size();

  // 3. URL.
  req.url = URL(path, params);
  if (req.url.find("://") == std::string::npos) {
    out.error = Error(fmt::format("parse {}: missing protocol scheme", text::Quote(req.url)));
    return out;
  }

  // 4. Headers.
  req.headers = opts_.headers;
  if (body) {
    req.headers.emplace_back("Content-Type", content_type);
    if (compressed) req.headers.emplace_back("Content-Encoding", "gzip");
  }

  // 5. Send, bounded by the cancel timer as well as by the client's own time limit.
  Clock& clock = opts_.clock ? *opts_.clock : RealClock();
  // The timer is dropped as soon as Do returns, whichever way the call ended.
  auto cancel = clock.After(opts_.timeout);
  auto sent = http_->Do(req, cancel.get());
  cancel.reset();

  std::string reply_body;
  int64_t declared = -1;
  if (!sent) {
    // The transport's error already names the method and the URL.
    out.error = sent.error();
  } else {
    out.response = ApiResponse{sent->status, sent->status_text, sent->headers};
    reply_body = std::move(sent->body);
    declared = declaredLength(*sent);
    // A redirect status fails only with a non-empty Location; the message joins opName, the quoted
    // URL with its password masked, and redirect_text, and the response stays set beside it.
    if (isRedirect(sent->status) && !sent->Header("Location").empty()) {
      out.error = Error(fmt::format("{} {}: {}", opName(method),
                                    text::Quote(text::MaskURIPassword(req.url, "xxxxx")),
                                    opts_.redirect_text));
    }
  }

  // 8. Status.
  if (!out.error && out.response && out.response->StatusCode > 299) {
    // Only the first error is kept: a transport or redirect error is never replaced by a status
    // one.
    out.error = opts_.status_error_with_bytes
                    ? Error(fmt::format("HTTP Status Code: {} [sending {} bytes]",
                                        out.response->Status, bytes))
                    : Error(fmt::format("HTTP Status Code: {}", out.response->Status));
  }

  // 9. Decoding.
  bool decoded = false;
  // Decoding is skipped for HEAD, without a decoder, without a reply, and when Content-Length is
  // 0; a length of -1 (absent or unreadable) still decodes.
  if (out.response && result && declared != 0 && method != "HEAD") {
    decoded = true;
    if (reply_body.empty()) {
      // An empty body is "EOF" only when a positive length was declared and nothing failed before;
      // an undeclared empty body is accepted without calling the decoder.
      if (!out.error && declared > 0) out.error = Error("EOF");
    } else if (auto st = result(reply_body); !st && !out.error) {
      out.error = st.error();
    }
  }

  // 10. Counting.
  if (opts_.count_traffic) count(path, bytes);

  // 11. A body nobody asked for is worth a warning when the request went well.
  Logger* log = log_.load();
  // Needs a logger set through SetLog, no error, and a body that was not handed to a decoder.
  if (!out.error && !decoded && log && !reply_body.empty()) {
    log->Warnf(fmt::format("{} {} unexpected payload[{}] {}", method, path, reply_body.size(),
                           text::Quote(payloadSnippet(reply_body))));
  }
  return out;
}

}  // namespace qn::api_client
