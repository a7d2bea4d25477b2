// Loopback test peers of the parameter-store client: a small HTTP/1.1 server, and on it a
// Systems Manager fake that answers GetParametersByPath in the AWS JSON 1.1 protocol and
// checks the Signature Version 4 signature of every request with its own code.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qn::config::testing {

// A request as the server parsed it: method and target from the request line, headers in arrival
// order with their names as sent, and the body read up to Content-Length.
struct HttpRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names case-insensitively and returns the value of the first matching header, or ""
  // when there is none, so a missing header and an empty one read the same.
  std::string Header(std::string name) const {
    auto low = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (const auto& [n, v] : headers)
      if (low(n) == low(name)) return v;
    return "";
  }
};

// What a handler answers; serve() adds Content-Length and Connection: close itself.
struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/x-amz-json-1.1";
};

// Serves one request per connection on 127.0.0.1 until destroyed.
class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back
  // into port_. The serving thread starts last, once fd_ and the stop pipe exist.
  explicit HttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A byte written to stop_[1] makes poll in loop() report stop_[0], which is how the destructor
    // wakes the thread.
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }
  // Writing the stop byte before join is what ends loop(). The descriptors are closed only after
  // the thread has exited, so it never polls a closed one.
  ~HttpServer() {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Counts requests whose head and body were fully read. The count is raised before the handler
  // runs, so it includes requests the handler rejects.
  int Requests() const { return requests_.load(); }

 private:
  // Connections are served one at a time on this thread, so a slow client delays the next one. The
  // 10-second poll timeout only restarts the wait. The stop pipe is checked before accept, so
  // shutdown wins even when a connection is waiting.
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  // Reads until the blank line that ends the head, then reads the body up to Content-Length. A
  // peer that closes early gets no reply. Bytes read past the head become the start of the body.
  void serve(int c) {
    std::string in;
    char buf[8192];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    HttpRequest req;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "POST / HTTP/1.1", sp1 is 4 and sp2 is 6, so the target is "/", the text between the
    // first and the last space.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string l = head.substr(pos, e - pos);
      size_t colon = l.find(':');
      if (colon != std::string::npos) {
        // Only spaces after the colon are skipped; any trailing whitespace stays in the value.
        size_t vs = l.find_first_not_of(' ', colon + 1);
        req.headers.emplace_back(l.substr(0, colon), vs == std::string::npos ? "" : l.substr(vs));
      }
      pos = e + 2;
    }
    // atol gives 0 for a missing or non-numeric Content-Length, so such a request is served with
    // whatever body arrived along with the head.
    size_t want = static_cast<size_t>(std::atol(req.Header("Content-Length").c_str()));
    req.body = in.substr(head_end + 4);
    while (req.body.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    HttpReply r = handler_(req);
    // The reason phrase is a fixed "X"; the reply is read by its status code.
    std::string out = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        r.status, r.content_type, r.body.size(), r.body);
    // write may take only part of the buffer, so the loop resumes at off. A failed write drops the
    // rest of the reply.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The verifier's own SigV4 primitives (kept apart from the client's).
namespace sig {
// Lower-case hex, two digits per byte, the form SigV4 uses for hashes and signatures.
inline std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}
// Hex of the SHA-256 digest of d; EVP_Digest sets n to the digest length of 32.
inline std::string sha256(const std::string& d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}
// Returns the raw HMAC bytes rather than hex, so each result can key the next HMAC in the
// signing-key chain.
inline std::string hmac(const std::string& k, const std::string& d) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()),
       reinterpret_cast<const unsigned char*>(d.data()), d.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}
}  // namespace sig

// A key a fake knows: its secret and the session token that must come with it ("" for none).
struct SigKey {
  std::string secret, session_token;
};

// Checks a request's SigV4 Authorization header against a signature computed from the
// request as received, for the service and with the headers that must be signed. Empty on
// success, else the reason ("unknown access key" when lookup knows no such key).
inline std::string VerifySigV4(
    const HttpRequest& r, const std::string& service, const std::vector<std::string>& must_sign,
    const std::function<std::optional<SigKey>(const std::string&)>& lookup,
    std::string* access_key) {
  const std::string auth = r.Header("Authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  // rfind at position 0 tests whether the header starts with prefix.
  if (auth.rfind(prefix, 0) != 0) return "no SigV4 authorization";
  size_t c1 = auth.find(", SignedHeaders=");
  size_t c2 = auth.find(", Signature=");
  if (c1 == std::string::npos || c2 == std::string::npos) return "malformed authorization";
  // The three fields are cut at the fixed separators. 16 and 12 are the lengths of ",
  // SignedHeaders=" and ", Signature=", and the signature runs to the end of the header.
  std::string cred = auth.substr(prefix.size(), c1 - prefix.size());
  std::string signed_headers = auth.substr(c1 + 16, c2 - c1 - 16);
  std::string given = auth.substr(c2 + 12);
  // AKID/DATE/REGION/SERVICE/aws4_request
  std::vector<std::string> parts;
  // The split keeps empty fields. "AK//r/ssm/aws4_request" gives five parts with an empty date,
  // and that request then fails the date check.
  for (size_t s = 0;;) {
    size_t e = cred.find('/', s);
    parts.push_back(cred.substr(s, e == std::string::npos ? e : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  if (parts.size() != 5 || parts[4] != "aws4_request") return "malformed credential scope";
  *access_key = parts[0];
  std::optional<SigKey> key = lookup(parts[0]);
  // Checked before the service and the date, so an unknown key always gives this exact reason,
  // which SsmFake::handle matches by its text.
  if (!key) return "unknown access key";
  if (parts[3] != service) return "wrong service";
  const std::string date = r.Header("X-Amz-Date");
  // The date must be the 16 characters "YYYYMMDDTHHMMSSZ", and its first eight must equal the day
  // in the scope.
  if (date.size() != 16 || date.substr(0, 8) != parts[1]) return "date and scope disagree";
  std::tm tm{};
  if (!strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return "bad date";
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  // Compares against the real system clock, not the client's injected clock, so a request signed
  // with a time more than 15 minutes away is refused.
  if (std::chrono::abs(std::chrono::system_clock::now() - when) > std::chrono::minutes(15))
    return "date too far from now";
  if (!key->session_token.empty() && r.Header("X-Amz-Security-Token") != key->session_token)
    return "missing or wrong session token";
  std::set<std::string> sh;
  std::string canon_headers;
  // Canonical headers follow the order of SignedHeaders, each with its value as received, looked
  // up case-insensitively.
  for (size_t s = 0;;) {
    size_t e = signed_headers.find(';', s);
    std::string name = signed_headers.substr(s, e == std::string::npos ? e : e - s);
    sh.insert(name);
    canon_headers += name + ":" + r.Header(name) + "\n";
    if (e == std::string::npos) break;
    s = e + 1;
  }
  for (const auto& must : must_sign)
    if (!sh.count(must)) return "unsigned header " + must;
  if (!key->session_token.empty() && !sh.count("x-amz-security-token"))
    return "unsigned session token";
  // The text after '?' is cut off, and the canonical query line is always empty.
  std::string path = r.target.substr(0, r.target.find('?'));
  std::string creq = r.method + "\n" + path + "\n\n" + canon_headers + "\n" + signed_headers +
                     "\n" + sig::sha256(r.body);
  std::string sts = "AWS4-HMAC-SHA256\n" + date + "\n" + parts[1] + "/" + parts[2] + "/" + service +
                    "/aws4_request\n" + sig::sha256(creq);
  // The signing key is an HMAC chain over the day, region, service and "aws4_request", starting
  // from "AWS4" plus the secret.
  std::string k = sig::hmac("AWS4" + key->secret, parts[1]);
  k = sig::hmac(k, parts[2]);
  k = sig::hmac(k, service);
  k = sig::hmac(k, "aws4_request");
  std::string want = sig::hmac(k, sts);
  // The signatures are compared as lower-case hex text.
  if (sig::hex(reinterpret_cast<const unsigned char*>(want.data()), want.size()) != given)
    return "signature mismatch";
  return "";
}

// A Systems Manager parameter store with a fixed set of parameters and known keys.
class SsmFake {
 public:
  struct Param {
    std::string type;  // "String", "StringList", "SecureString"
    std::string value;
  };
  struct Key {
    std::string secret, session_token;
  };

  // The server thread starts in this initializer and may call handle() right away. That works
  // because server_ is declared last, so every other member is built first.
  SsmFake() : server_([this](const HttpRequest& r) { return handle(r); }) {}

  void Put(const std::string& name, const std::string& type, const std::string& value) {
    std::lock_guard<std::mutex> l(mu_);
    params_[name] = {type, value};
  }
  void AddKey(const std::string& id, Key k) {
    std::lock_guard<std::mutex> l(mu_);
    keys_[id] = std::move(k);
  }
  // The next n requests are answered with status 500.
  void FailNext(int n) { fail_next_ = n; }
  std::string Url() const { return server_.Url(); }

  // One entry per request that reached the handler, signature failures included. body is the
  // parsed JSON, or a discarded value when the body did not parse.
  struct Seen {
    std::string access_key;
    nlohmann::json body;
    bool signature_ok;
  };
  // Returns a copy taken under the lock, because the server thread appends to seen_ concurrently.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // The type is sent with the "com.amazonaws.ssm#" prefix, which the client's DecodeSsmErrorReply
  // strips at the '#'.
  static HttpReply error(int status, const std::string& type, const std::string& msg) {
    return {status,
            nlohmann::json{{"__type", "com.amazonaws.ssm#" + type}, {"message", msg}}.dump()};
  }

  std::string verify(const HttpRequest& r, std::string* access_key) {
    return VerifySigV4(
        r, "ssm", {"host", "x-amz-date", "x-amz-target", "content-type"},
        [this](const std::string& id) -> std::optional<SigKey> {
          std::lock_guard<std::mutex> l(mu_);
          auto it = keys_.find(id);
          if (it == keys_.end()) return std::nullopt;
          return SigKey{it->second.secret, it->second.session_token};
        },
        access_key);
  }

  // Checks run in this order: record the request, verify the signature, apply any injected
  // failure, then check the operation and body. So a badly signed request does not use up a
  // FailNext count.
  HttpReply handle(const HttpRequest& r) {
    std::string ak;
    std::string why = verify(r, &ak);
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back({ak, body, why.empty()});
    }
    if (why == "unknown access key")
      return error(400, "UnrecognizedClientException",
                   "The security token included in the request is invalid.");
    if (!why.empty()) return error(400, "InvalidSignatureException", why);
    if (fail_next_ > 0) {
      --fail_next_;
      return error(500, "InternalServerError", "try again");
    }
    if (r.method != "POST" || r.target != "/") return error(404, "UnknownOperationException", "");
    if (r.Header("X-Amz-Target") != "AmazonSSM.GetParametersByPath")
      return error(400, "UnknownOperationException", "unknown target");
    if (r.Header("Content-Type") != "application/x-amz-json-1.1")
      return error(400, "SerializationException", "content type");
    if (!body.is_object() || !body.contains("Path") || !body["Path"].is_string())
      return error(400, "ValidationException", "Path is required");
    const std::string path = body["Path"];
    if (path.empty() || path[0] != '/') return error(400, "ValidationException", "bad path");
    // Only a JSON true turns Recursive or WithDecryption on; any other value reads as false.
    bool recursive = body.contains("Recursive") && body["Recursive"] == true;
    bool decrypt = body.contains("WithDecryption") && body["WithDecryption"] == true;
    size_t max = 10;
    if (body.contains("MaxResults")) {
      if (!body["MaxResults"].is_number_integer() || body["MaxResults"] < 1 ||
          body["MaxResults"] > 10)
        return error(400, "ValidationException", "MaxResults must be 1..10");
      max = body["MaxResults"];
    }
    size_t start = 0;
    if (body.contains("NextToken")) {
      // Tokens are "tok-N", where N is the index of the first match on the next page. "tok-10"
      // resumes at the eleventh match.
      std::string t = body["NextToken"];
      if (t.rfind("tok-", 0) != 0)
        return error(400, "ValidationException", "The specified token is invalid.");
      start = static_cast<size_t>(std::atol(t.c_str() + 4));
    }
    std::vector<std::pair<std::string, Param>> match;
    {
      std::lock_guard<std::mutex> l(mu_);
      // params_ is a std::map, so matches come in name order and page boundaries stay the same
      // from one request to the next.
      for (const auto& [name, p] : params_) {
        if (name.rfind(path, 0) != 0) continue;
        std::string rest = name.substr(path.size());
        // Path "/app" matches "/app/x" but not "/apps/x": without a trailing slash, the character
        // after the path must be '/'. With "/app/", rest is whatever follows directly.
        if (path.back() != '/') {
          if (rest.empty() || rest[0] != '/') continue;
          rest = rest.substr(1);
        }
        // Without Recursive, only names exactly one level below the path are kept.
        if (!recursive && rest.find('/') != std::string::npos) continue;
        match.emplace_back(name, p);
      }
    }
    nlohmann::json out = {{"Parameters", nlohmann::json::array()}};
    for (size_t i = start; i < match.size() && i < start + max; ++i) {
      const auto& [name, p] = match[i];
      // Without WithDecryption, a SecureString is answered with a fixed placeholder instead of its
      // value.
      std::string v = p.type == "SecureString" && !decrypt ? "AQICAHh-encrypted-blob" : p.value;
      out["Parameters"].push_back(
          {{"Name", name}, {"Type", p.type}, {"Value", v}, {"Version", 1}, {"DataType", "text"}});
    }
    // With 23 matches and max 10, pages start at 0, 10 and 20. The third page finds 30 >= 23 and
    // sends no NextToken.
    if (start + max < match.size()) out["NextToken"] = fmt::format("tok-{}", start + max);
    return {200, out.dump()};
  }

  // mu_ guards params_, keys_ and seen_, which the test thread and the server thread both use.
  std::mutex mu_;
  std::map<std::string, Param> params_;
  std::map<std::string, Key> keys_;
  std::vector<Seen> seen_;
  std::atomic<int> fail_next_{0};
  HttpServer server_;  // last: stops before the state it reads goes away
};

}  // namespace qn::config::testing
