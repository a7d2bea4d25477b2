/*
 * Runs a fake API server for tests on a loopback port, optionally over TLS with a throwaway CA and
 * server certificate made here and written to the fake's directory. Every request goes through
 * answer, which splits path and query, gunzips a gzip body, parses JSON and records the result. It
 * then picks the reply: first the oldest response queued by Push, otherwise the handler from
 * SetHandler, otherwise a default Response. requests_, script_ and handler_ are shared with the
 * server's task under mu_, and cv_ wakes WaitForRequests as requests arrive.
 */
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
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "xnet/http.h"

namespace qn::tests::fakeapi {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first matching header wins; an absent header and an empty one both give "".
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

// data points into the memory BIO, so it is copied into the string before BIO_free.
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

// Both issuer and subject go into the context because the "hash" and "keyid" values are computed
// from them. An extension that cannot be built is left out.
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

// Any code not listed gets the reason "Status".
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

}  // namespace

// Window bits 15 + 16 make zlib accept only a gzip wrapper. Output comes 16 KiB at a time. If
// inflate stops with its input used up and output room left, before the stream end, the data was
// cut short. Decoding stops at the first stream end, so any bytes after it are ignored.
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

namespace {
// Writes text to path; false on failure.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}
}  // namespace

// The CA (serial 1) and the server certificate (serial 2, signed by the CA key) use fresh P-256
// keys. The PEM text is taken before the OpenSSL objects are freed, and the key file is written
// unencrypted.
Result<TestCA> TestCA::Make(const std::string& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) return Err(sslError("test CA: key"));
  X509* ca = makeCert(ca_key, "qn test CA", nullptr, nullptr, 1, true);
  X509* cert = makeCert(key, "127.0.0.1", ca, ca_key, 2, false);
  TestCA out;
  out.ca_pem = pemOf(writeCert, ca);
  std::string cert_pem = pemOf(writeCert, cert);
  std::string key_pem = pemOf(writeKey, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  out.ca_file = dir + "/ca.crt";
  out.cert_file = dir + "/server.crt";
  out.key_file = dir + "/server.key";
  if (!writeFile(out.ca_file, out.ca_pem) || !writeFile(out.cert_file, cert_pem) ||
      !writeFile(out.key_file, key_pem))
    return Err("test CA: cannot write the certificate files to " + dir);
  return out;
}

// Installs the fake's CA as the transport's trust roots; the hook is set before NetSetup is
// called.
Status TrustForTransport(const FakeApi& api) {
  xnet::SetTransportTestHooks({.trust_roots_pem = api.CAPem()});
  return xnet::NetSetup("", false, false);
}

// The handler holds a raw pointer to the fake. The destructor stops the server in its own body,
// before any member is destroyed.
Result<std::unique_ptr<FakeApi>> FakeApi::Start(Options opts) {
  std::unique_ptr<FakeApi> f(new FakeApi());
  f->opts_ = opts;
  base::testing::LoopbackServer::Options so;
  if (opts.tls) {
    QN_ASSIGN_OR_RETURN(f->ca_, TestCA::Make(f->dir_.path()));
    so.cert_file = f->ca_.cert_file;
    so.key_file = f->ca_.key_file;
  }
  so.handler = [p = f.get()](const base::testing::HttpRequestSeen& seen) {
    return p->answer(seen);
  };
  QN_ASSIGN_OR_RETURN(f->server_, base::testing::LoopbackServer::Start(std::move(so)));
  return f;
}

FakeApi::~FakeApi() { Stop(); }

std::string FakeApi::BaseURL() const { return server_->URL(); }
uint16_t FakeApi::Port() const { return static_cast<uint16_t>(server_->port()); }
// Empty when the fake runs without TLS, since then no CA was made.
std::string FakeApi::CAFile() const { return opts_.tls ? ca_.ca_file : ""; }

// Replies queue in order, and each request consumes at most one.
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

// Drops only the recorded requests; queued replies stay.
void FakeApi::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

bool FakeApi::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
}

// Lists both the raw and the decoded body, so a dump shows what the gunzip step did.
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
  if (server_) server_->Stop();
}

// The target is split at the first '?'; without one, the path is the whole target and the query is
// empty.
base::testing::HttpReply FakeApi::answer(const base::testing::HttpRequestSeen& seen) {
  Request r;
  r.method = seen.method;
  r.target = seen.target;
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.headers = seen.headers;
  r.raw_body = seen.body;
  r.body = r.raw_body;
  // A failed gunzip keeps the raw bytes as body and stores the error instead.
  if (equalFold(r.Header("Content-Encoding"), "gzip")) {
    auto g = Gunzip(r.raw_body);
    if (g)
      r.body = std::move(*g);
    else
      r.gunzip_error = g.error().message();
  }
  // An empty body is not parsed, so json_error stays empty.
  if (!r.body.empty()) {
    try {
      r.json = text::Json::parse(r.body);
    } catch (const std::exception& e) {
      r.json_error = e.what();
    }
  }

  Response resp;
  std::function<Response(const Request&)> h;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    if (!script_.empty()) {
      resp = std::move(script_.front());
      script_.pop_front();
      scripted = true;
    } else {
      h = handler_;
    }
  }
  // With neither a scripted reply nor a handler, the default-constructed Response is sent.
  if (!scripted && h) resp = h(r);
  base::testing::HttpReply out;
  out.status = resp.status;
  out.reason = resp.reason.empty() ? reasonOf(resp.status) : resp.reason;
  out.headers = resp.headers;
  out.body = resp.body;
  out.no_length = resp.no_length;
  return out;
}

}  // namespace qn::tests::fakeapi
