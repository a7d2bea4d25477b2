#include "tests/fakeapi/fakeapi.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace qn::tests::fakeapi {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string headerOf(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFold(k, name)) return v;
  return "";
}

std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::string pemOf(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

int writeCert(BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }
int writeKey(BIO* b, void* k) {
  return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qn test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (ca) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, iss, NID_ext_key_usage, "serverAuth");
    addExt(x, iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExt(x, iss, NID_authority_key_identifier, "keyid");
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// A connection: plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;  // bytes read but not yet used

  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  // Reads more bytes into in; false at the end or on an error.
  bool fill() {
    char buf[16384];
    ssize_t n;
    if (ssl) {
      int r = SSL_read(ssl, buf, sizeof buf);
      n = r;
    } else {
      n = ::read(fd, buf, sizeof buf);
    }
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool writeAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n;
      if (ssl)
        n = SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      else
        n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next line (without CRLF); false when the connection ends first.
  bool line(std::string& out) {
    for (;;) {
      auto p = in.find("\r\n");
      if (p != std::string::npos) {
        out = in.substr(0, p);
        in.erase(0, p + 2);
        return true;
      }
      if (in.size() > (1 << 20) || !fill()) return false;
    }
  }
  bool bytes(size_t n, std::string& out) {
    while (in.size() < n)
      if (!fill()) return false;
    out = in.substr(0, n);
    in.erase(0, n);
    return true;
  }
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b);
}

std::string reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads one request; false when the connection ended or the request was malformed.
bool readRequest(Conn& c, Request& r) {
  std::string line;
  do {
    if (!c.line(line)) return false;
  } while (line.empty());
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  for (;;) {
    if (!c.line(line)) return false;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    r.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  if (equalFold(r.Header("Expect"), "100-continue") && !c.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  if (equalFold(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!c.line(line)) return false;
      size_t n = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
      if (ec != std::errc()) return false;
      std::string chunk;
      if (n > 0 && !c.bytes(n, chunk)) return false;
      r.raw_body += chunk;
      if (!c.line(line)) return false;
      if (n == 0) {
        while (!line.empty())  // trailers
          if (!c.line(line)) return false;
        break;
      }
    }
  } else if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec != std::errc() || n > (64u << 20)) return false;
    if (!c.bytes(n, r.raw_body)) return false;
  }
  r.body = r.raw_body;
  if (equalFold(r.Header("Content-Encoding"), "gzip")) {
    auto g = Gunzip(r.raw_body);
    if (g)
      r.body = std::move(*g);
    else
      r.gunzip_error = g.error().message();
  }
  if (!r.body.empty()) {
    try {
      r.json = text::Json::parse(r.body);
    } catch (const std::exception& e) {
      r.json_error = e.what();
    }
  }
  return true;
}

}  // namespace

Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Err("gunzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Err(fmt::format("gunzip: {}", zs.msg ? zs.msg : "invalid data"));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Err("gunzip: unexpected end of data");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

void TrustForTransport(const FakeApi& api) {
  // The transport takes the system's trust roots from OpenSSL's default locations.
  if (!api.CAFile().empty()) ::setenv("SSL_CERT_FILE", api.CAFile().c_str(), 1);
}

std::string Request::Header(std::string_view name) const { return headerOf(headers, name); }
bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

Response JsonReply(int status, const std::string& json) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json;
  return r;
}

TestCA::~TestCA() {
  if (!ca_file.empty()) ::unlink(ca_file.c_str());
}

Result<std::shared_ptr<TestCA>> TestCA::Make() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) return Err(sslError("test CA: key"));
  X509* ca = makeCert(ca_key, "qn test CA", nullptr, nullptr, 1, true);
  X509* cert = makeCert(key, "127.0.0.1", ca, ca_key, 2, false);
  auto out = std::make_shared<TestCA>();
  out->ca_pem = pemOf(writeCert, ca);
  out->cert_pem = pemOf(writeCert, cert);
  out->key_pem = pemOf(writeKey, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);

  const char* tmp = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/qn-test-ca-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  int fd = mkstemp(path.data());
  if (fd < 0) return Err("test CA: cannot create the CA file");
  bool ok = ::write(fd, out->ca_pem.data(), out->ca_pem.size()) ==
            static_cast<ssize_t>(out->ca_pem.size());
  ::close(fd);
  out->ca_file = path;
  if (!ok) return Err("test CA: cannot write the CA file");
  return out;
}

Result<std::unique_ptr<FakeApi>> FakeApi::Start(Options opts) {
  // TLS writes to a peer that has gone would raise SIGPIPE; the agent ignores it too.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<FakeApi> f(new FakeApi());
  f->opts_ = opts;
  if (opts.tls) {
    QN_ASSIGN_OR_RETURN(f->ca_, TestCA::Make());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(f->ca_->cert_pem.data(), static_cast<int>(f->ca_->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(f->ca_->key_pem.data(), static_cast<int>(f->ca_->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      return Err(sslError("fake API: server certificate"));
    }
    f->ssl_ctx_ = ctx;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("fake API: socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return Err("fake API: bind/listen failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  f->listen_fd_ = fd;
  f->port_ = ntohs(a.sin_port);
  f->acceptor_ = std::thread([p = f.get()] { p->acceptLoop(); });
  return f;
}

FakeApi::~FakeApi() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeApi::BaseURL() const {
  return fmt::format("{}://127.0.0.1:{}", opts_.tls ? "https" : "http", port_);
}

std::string FakeApi::CAFile() const { return ca_ ? ca_->ca_file : ""; }

void FakeApi::Push(Response r) {
  std::lock_guard<std::mutex> l(mu_);
  script_.push_back(std::move(r));
}

void FakeApi::SetHandler(std::function<Response(const Request&)> h) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(h);
}

std::vector<Request> FakeApi::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t FakeApi::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

void FakeApi::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

bool FakeApi::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
}

std::string FakeApi::AllReceived() {
  std::lock_guard<std::mutex> l(mu_);
  std::string all;
  for (const auto& r : requests_) {
    all += r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    all += r.raw_body + "\n" + r.body + "\n";
  }
  return all;
}

void FakeApi::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> l(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FakeApi::acceptLoop() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      if (c >= 0) ::close(c);
      return;
    }
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    conns_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

Response FakeApi::answer(const Request& r) {
  std::function<Response(const Request&)> h;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    if (!script_.empty()) {
      Response out = std::move(script_.front());
      script_.pop_front();
      return out;
    }
    h = handler_;
  }
  return h ? h(r) : Response{};
}

void FakeApi::serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn c;
  c.fd = fd;
  bool ok = true;
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    ok = SSL_accept(c.ssl) == 1;
  }
  while (ok) {
    Request r;
    if (!readRequest(c, r)) break;
    Response resp = answer(r);
    if (resp.drop) break;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status,
                                   resp.reason.empty() ? reasonOf(resp.status) : resp.reason);
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    if (resp.no_length)
      head += "Connection: close\r\n";
    else
      head += fmt::format("Content-Length: {}\r\n", resp.body.size());
    head += "\r\n";
    if (!c.writeAll(head + (r.method == "HEAD" ? "" : resp.body))) break;
    if (resp.no_length || equalFold(r.Header("Connection"), "close")) break;
  }
  if (c.ssl) SSL_shutdown(c.ssl);
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  ::close(fd);
}

}  // namespace qn::tests::fakeapi
