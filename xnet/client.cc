// HTTP/1.1 clients over our own dialers and OpenSSL.
//
// Every connection is opened by the transport's dialers (direct, SOCKS5) or tunnelled here
// through an HTTP proxy (CONNECT); TLS runs over it through a memory-free BIO of our own, so
// that TLS to an HTTPS proxy and TLS to the server inside it stack the same way. Each
// request runs on the calling thread: its socket waits (the dial's included) are one poll on
// the socket and, when the request can be cancelled, a wake-up descriptor of the thread,
// with a time-out to the nearest of the request's limits (overall, TLS handshake, response
// headers).
//
// Each client keeps its own pool of idle connections, dropped when the transport is
// replaced. A TLS connection closed between requests (idle too long, evicted, dropped with
// its pool, or not to be kept) sends close_notify first, without waiting for the peer's and
// never under a lock. One TLS context per transport holds the trust roots for all clients
// and connections.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/text/text.h"
#include "log/log.h"
#include "xnet/reply.h"
#include "xnet/transport.h"
#include "xnet/xnet.h"

namespace qn::xnet {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using TimePoint = steady_clock::time_point;

constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(30);
constexpr auto kIdleConnTimeout = std::chrono::seconds(180);
constexpr auto kDefaultClientTimeout = std::chrono::seconds(60);
// The longest one poll lasts when none of the request's limits applies; a cancel wakes any
// wait at once. Without a wake-up descriptor (none could be made) the cancel is looked at
// in slices.
constexpr milliseconds kLongestWait{1000};
// Idle connections a client keeps per destination and in all.
constexpr size_t kMaxIdlePerKey = 2;
constexpr size_t kMaxIdle = 100;
// Room offered to each read of a plain connection: the bridge's bulk reply (about 37 KB)
// comes in one call instead of three. A TLS read returns one record (16 KiB) at most.
constexpr size_t kReadChunk = 64 << 10;
// Request bodies up to this size go out in one write with the request head.
constexpr size_t kJoinBodyBytes = 64 << 10;

// The kind of a failure travels inside xnet as the code of its error (reply.h). The
// caller's error is made without a code (a repeated-error logger tells errors apart by
// their text, as before) and the kind goes into its Failure.
using detail::Fault;
using detail::iequals;
using detail::ReadBuffer;
std::unexpected<Error> fault(FailureKind k, std::string message) {
  return Fault(k, std::move(message));
}
template <typename... A>
std::unexpected<Error> faultf(FailureKind k, fmt::format_string<A...> f, A&&... args) {
  return fault(k, fmt::format(f, std::forward<A>(args)...));
}
// The kind an error was made with; `otherwise` for one from outside xnet (a dialer's).
FailureKind kindOf(const Error& e, FailureKind otherwise) {
  return detail::KindOf(e).value_or(otherwise);
}
// The same error as kind k, unless it is a time-out or a cancel (which stay what they are).
Error asKind(const Error& e, FailureKind k) {
  if (!e.code().empty()) {
    const FailureKind was = kindOf(e, k);
    if (was == FailureKind::kTimeout || was == FailureKind::kCanceled) return e;
  }
  return Fault(k, e.message()).error();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Get", "Post": the operation word of request errors.
std::string opWord(const std::string& method) {
  std::string w = lower(method.empty() ? "GET" : method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

bool hasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (iequals(k, name)) return true;
  }
  return false;
}

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Bytes that may not stand in a request line as they are (controls, space, non-ASCII)
// percent-encoded; everything else goes as written.
std::string escapeTarget(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 65535;
}

// The parts of a request URL that a request needs.
struct Target {
  std::string scheme, host, port;
  std::string host_header;  // "host" or "host:port" as the Host header and CONNECT give it
  std::string request_uri;  // path and query
  std::string masked;       // the URL without user information or fragment
  std::string basic_auth;   // "Basic ..." from the URL's user information, or ""
};

Result<Target> parseTargetOnce(const std::string& url) {
  auto u = proxy::ParseURL(url);
  if (!u) return fault(FailureKind::kRequest, "invalid URL: " + u.error().message());
  if (u->scheme.empty())
    return fault(FailureKind::kRequest, "invalid URL: missing protocol scheme");
  Target t;
  t.scheme = u->scheme;
  if (t.scheme != "http" && t.scheme != "https") {
    return fault(FailureKind::kRequest, "unsupported protocol scheme " + text::Quote(t.scheme));
  }
  if (!u->opaque.empty() || u->host.empty() || u->Hostname().empty()) {
    return fault(FailureKind::kRequest, "invalid URL: no host in request URL");
  }
  t.host = u->Hostname();
  const std::string default_port = t.scheme == "https" ? "443" : "80";
  t.port = u->Port();
  if (t.port.empty()) {
    t.port = default_port;
  } else if (!validPort(t.port)) {
    return fault(FailureKind::kRequest, "invalid URL: invalid port");
  }
  const std::string bare = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? bare : bare + ":" + t.port;
  t.request_uri = escapeTarget(u->path.empty() ? "/" : u->path);
  if (!u->raw_query.empty()) t.request_uri += "?" + escapeTarget(u->raw_query);
  t.masked = t.scheme + "://" + u->host + t.request_uri;
  if (u->has_user) t.basic_auth = "Basic " + base64(u->user + ":" + u->password);
  return t;
}

// The parts of url. The last URL parsed on this thread is kept with its parts (a client
// that polls one URL parses it once); the pointer is good until the next call on this
// thread.
Result<const Target*> parseTarget(const std::string& url) {
  thread_local std::string last_url;
  thread_local std::optional<Target> last;
  if (!last || url != last_url) {
    last.reset();
    QN_ASSIGN_OR_RETURN(Target t, parseTargetOnce(url));
    last = std::move(t);
    last_url = url;
  }
  return &*last;
}

// ---------------------------------------------------------------------------------------
// Streams: the socket and TLS layers over it, all non-blocking. A call that cannot go on
// now returns kAgain; the socket layer notes which poll event it waits for.

constexpr ssize_t kAgain = -1;
constexpr ssize_t kFailed = -2;

class Stream {
 public:
  virtual ~Stream() = default;
  // > 0: bytes moved; 0: end of stream (reads only); kAgain; kFailed (error()).
  virtual ssize_t Read(char* p, size_t n) = 0;
  virtual ssize_t Write(const char* p, size_t n) = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ssize_t Read(char* p, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want = POLLIN;
        return kAgain;
      }
      error_ = "read: " + errnoText(errno);
      return kFailed;
    }
  }
  ssize_t Write(const char* p, size_t n) override {
    for (;;) {
      ssize_t r = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want = POLLOUT;
        return kAgain;
      }
      error_ = "write: " + errnoText(errno);
      return kFailed;
    }
  }
  short want = POLLIN;  // what the last kAgain waits for

 private:
  int fd_;
};

// OpenSSL's error queue as one text (the library's reason strings are loaded on the first
// error, not at start-up).
std::string sslErrors() {
  static std::once_flag strings;
  std::call_once(strings, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

class TlsStream final : public Stream {
 public:
  // Takes ssl; reads and writes through lower.
  TlsStream(SSL* ssl, Stream* lower) : ssl_(ssl), lower_(lower) {
    BIO* bio = BIO_new(method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
  }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  ssize_t Handshake() {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return 1;
    return failure(r, "handshake");
  }
  ssize_t Read(char* p, size_t n) override {
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, p, n, &got) == 1) return static_cast<ssize_t>(got);
    int e = SSL_get_error(ssl_, 0);
    // A peer that closes without close_notify ends the stream as well: the HTTP framing
    // decides whether anything was cut short.
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SYSCALL && !lowerFailed_ && !ERR_peek_error()))
      return 0;
    return failure(0, "read");
  }
  ssize_t Write(const char* p, size_t n) override {
    ERR_clear_error();
    size_t put = 0;
    if (SSL_write_ex(ssl_, p, n, &put) == 1) return static_cast<ssize_t>(put);
    return failure(0, "write");
  }
  SSL* ssl() const { return ssl_; }
  // Sends close_notify and never waits for the peer's: one try, which a socket without room
  // for it right now turns down (the connection is closed just after either way).
  void Shutdown() {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  ssize_t failure(int r, const char* op) {
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kAgain;
    if (lowerFailed_) {
      error_ = lower_->error();
    } else if (e == SSL_ERROR_SYSCALL && !ERR_peek_error()) {
      error_ = "EOF";
    } else {
      std::string why = sslErrors();
      error_ = fmt::format("tls: {}: {}", op, why.empty() ? "failed" : why);
    }
    return kFailed;
  }

  static int bioRead(BIO* b, char* p, int n) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t r = self->lower_->Read(p, static_cast<size_t>(n));
    if (r == kAgain) BIO_set_retry_read(b);
    if (r == kFailed) self->lowerFailed_ = true;
    return r < 0 ? -1 : static_cast<int>(r);
  }
  static int bioWrite(BIO* b, const char* p, int n) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t r = self->lower_->Write(p, static_cast<size_t>(n));
    if (r == kAgain) BIO_set_retry_write(b);
    if (r == kFailed) self->lowerFailed_ = true;
    return r < 0 ? -1 : static_cast<int>(r);
  }
  static long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qn stream");
      BIO_meth_set_read(bm, &bioRead);
      BIO_meth_set_write(bm, &bioWrite);
      BIO_meth_set_ctrl(bm, &bioCtrl);
      return bm;
    }();
    return m;
  }

  SSL* ssl_;
  Stream* lower_;
  bool lowerFailed_ = false;
};

// Verifies a peer's chain, one verification at a time in the process. Every handshake under
// a context shares its trust store, and OpenSSL fills a stored certificate's cached
// extensions (its key identifiers among them) lazily, on the first verification that reaches
// it: concurrent first handshakes then write and compare those fields at once, published
// only through atomics inside libcrypto that ThreadSanitizer cannot see, and some OpenSSL
// releases race on them outright. Verification is CPU work on the chain in hand and the
// local store (the hashed folder's files included), a fraction of a millisecond a
// handshake, and handshakes are rare beside pooled requests: the lock costs nothing
// measurable and orders every first fill before the next verification reads it.
int verifyChain(X509_STORE_CTX* store_ctx, void*) {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  return X509_verify_cert(store_ctx);
}

// The TLS context of one transport: its trust roots and verification, shared by every
// client and connection made under it.
struct TlsContext {
  SSL_CTX* ctx = nullptr;
  bool skip_verify = false;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

Result<std::shared_ptr<const TlsContext>> buildTlsContext(const detail::Transport& t) {
  // The system's OpenSSL configuration file is not read: what it would set for a client
  // (protocol floor, security level) is set here.
  static std::once_flag init;
  std::call_once(init, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
  auto c = std::make_shared<TlsContext>();
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (!c->ctx) return fault(FailureKind::kTls, "tls: " + sslErrors());
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(c->ctx, 2);
  // A peer that closes without close_notify ends the stream; the HTTP framing tells a
  // reply cut short.
  SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS | SSL_MODE_AUTO_RETRY);
  c->skip_verify = t.skip_verify;
  SSL_CTX_set_verify(c->ctx, t.skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c->ctx, verifyChain, nullptr);
  if (t.roots_pem) {
    X509_STORE* store = SSL_CTX_get_cert_store(c->ctx);
    BIO* bio = BIO_new_mem_buf(t.roots_pem->data(), static_cast<int>(t.roots_pem->size()));
    while (bio) {
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!x) break;
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    BIO_free(bio);
    ERR_clear_error();
  } else {
    // The system's roots: the hashed directory is read one certificate at a time as a
    // handshake needs it; the bundle file (read whole) only where there is no directory.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (!dir || !*dir) dir = X509_get_default_cert_dir();
    struct stat st {};
    bool loaded = false;
    if (file && *file) loaded = SSL_CTX_load_verify_file(c->ctx, file) == 1;
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
      loaded = SSL_CTX_load_verify_dir(c->ctx, dir) == 1 || loaded;
    if (!loaded) (void)SSL_CTX_load_verify_file(c->ctx, X509_get_default_cert_file());
    ERR_clear_error();
  }
  return std::shared_ptr<const TlsContext>(std::move(c));
}

// The TLS context of the transport t, made on first use and kept until the transport is
// replaced.
Result<std::shared_ptr<const TlsContext>> tlsContext(const detail::Transport& t) {
  static std::mutex mu;
  static uint64_t generation = 0;
  static std::shared_ptr<const TlsContext> current;
  std::lock_guard<std::mutex> l(mu);
  if (!current || generation != t.generation) {
    QN_ASSIGN_OR_RETURN(current, buildTlsContext(t));
    generation = t.generation;
  }
  return current;
}

// ---------------------------------------------------------------------------------------
// Connections and pools.

struct Connection {
  std::unique_ptr<Conn> conn;  // the dialer's; owns the socket
  int fd = -1;
  std::unique_ptr<SocketStream> socket;
  std::unique_ptr<TlsStream> proxy_tls, tls;
  Stream* top = nullptr;
  std::string key;
  TimePoint idle_since{};
  ReadBuffer in;
  bool reused = false;
  // Between requests, with its TLS in a good state: closing it sends close_notify (first
  // the server's TLS, then the proxy's it runs in). After a failure the TLS state may be
  // broken, and the socket is simply closed.
  bool clean = false;

  ~Connection() {
    if (clean) {
      if (tls) tls->Shutdown();
      if (proxy_tls) proxy_tls->Shutdown();
    }
    tls.reset();
    proxy_tls.reset();
    if (conn) (void)conn->Close();
  }
  // False when the peer closed or sent something while the connection sat idle.
  bool alive() const {
    char b;
    ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// One client's idle connections, most recently used last.
class Pool {
 public:
  explicit Pool(uint64_t generation) : generation_(generation) {}
  uint64_t generation() const { return generation_; }

  std::unique_ptr<Connection> take(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> drop;  // closed after the lock is released
    std::unique_ptr<Connection> got;
    {
      std::lock_guard<std::mutex> l(mu_);
      const auto now = steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idle_since >= kIdleConnTimeout) {
          drop.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i]->key != key) continue;
        got = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    if (got && !got->alive()) got.reset();
    if (got) got->reused = true;
    return got;
  }

  void give(std::unique_ptr<Connection> c) {
    c->idle_since = steady_clock::now();
    c->in.release();
    std::unique_ptr<Connection> drop;
    std::lock_guard<std::mutex> l(mu_);
    size_t same = 0;
    for (const auto& k : idle_) same += k->key == c->key;
    if (same >= kMaxIdlePerKey || idle_.size() >= kMaxIdle) {
      auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& k) {
        return same < kMaxIdlePerKey || k->key == c->key;
      });
      drop = std::move(*it);
      idle_.erase(it);
    }
    idle_.push_back(std::move(c));
  }

 private:
  uint64_t generation_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// ---------------------------------------------------------------------------------------
// One request.

class Call {
 public:
  Call(const Signal* cancel, std::optional<TimePoint> deadline, size_t max_body)
      : cancel_(cancel), deadline_(deadline), max_body_(max_body), wake_(cancel) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The request was abandoned by its cancel signal or overall time-out.
  bool abandoned() const { return abandoned_; }
  bool headers_in() const { return headers_in_; }
  bool got_reply_bytes() const { return got_reply_bytes_; }
  proxy::Context context() const { return {.deadline = deadline_, .cancel = cancel_}; }

  using TlsSource = std::function<Result<std::shared_ptr<const TlsContext>>()>;
  Result<std::unique_ptr<Connection>> open(const TlsSource& tls_source, const Target& target,
                                           const proxy::Dialer& dialer,
                                           const std::string& dial_address,
                                           const proxy::URL* http_proxy, std::string key);
  Status exchange(Connection& c, const std::string& head, const std::string& body, bool head_only,
                  bool auto_gzip, HttpResponse& resp, bool& reusable);

 private:
  // The reply reader's bytes: those of one connection, read within the request's limits.
  class Source final : public detail::ReplySource {
   public:
    Source(Call& call, Connection& c) : call_(call), c_(c) {}
    Result<bool> More(ReadBuffer&) override { return call_.readMore(c_); }

   private:
    Call& call_;
    Connection& c_;
  };

  Status checkLimits(TimePoint now);
  Status wait(const Connection& c);
  // Adds at least one byte to c.in (true), or finds the peer's end of the stream (false).
  Result<bool> readMore(Connection& c);
  Status writeAll(Connection& c, std::string_view data);
  Status handshake(Connection& c, TlsStream& tls, const std::string& host);
  Result<std::unique_ptr<TlsStream>> startTls(Connection& c, const TlsContext& ctx, Stream* lower,
                                              const std::string& host);

  const Signal* cancel_;
  std::optional<TimePoint> deadline_;
  size_t max_body_;
  // Wakes the request's polls when cancel closes; the dial inside the request arms the
  // same descriptor for its own waits.
  proxy::CancelWake wake_;
  std::optional<TimePoint> handshake_limit_, header_limit_;
  bool abandoned_ = false;
  bool headers_in_ = false;
  bool got_reply_bytes_ = false;
};

// Fails once the request's cancel has closed or one of its limits has passed by now.
Status Call::checkLimits(TimePoint now) {
  if (cancel_ && cancel_->Closed()) {
    abandoned_ = true;
    return fault(FailureKind::kCanceled, "net/http: request canceled");
  }
  if (deadline_ && now >= *deadline_) {
    abandoned_ = true;
    return fault(FailureKind::kTimeout, headers_in_
                                            ? "context deadline exceeded (Client.Timeout or "
                                              "context cancellation while reading body)"
                                            : "context deadline exceeded (Client.Timeout "
                                              "exceeded while awaiting headers)");
  }
  if (handshake_limit_ && now >= *handshake_limit_)
    return fault(FailureKind::kTimeout, "net/http: TLS handshake timeout");
  if (header_limit_ && now >= *header_limit_)
    return fault(FailureKind::kTimeout, "net/http: timeout awaiting response headers");
  return Ok();
}

// One wait for the connection's socket, to the nearest of the request's limits.
Status Call::wait(const Connection& c) {
  for (;;) {
    const auto now = steady_clock::now();
    QN_TRY(checkLimits(now));
    std::optional<TimePoint> wake;
    for (const auto& l : {deadline_, handshake_limit_, header_limit_}) {
      if (l) wake = wake ? std::min(*wake, *l) : *l;
    }
    // Without a limit a poll is still bounded (the wake-up looks at a cancel in slices
    // itself when it has no descriptor).
    wake = std::min(wake.value_or(TimePoint::max()), now + kLongestWait);
    auto ready = wake_.Poll(c.fd, c.socket->want, wake);
    if (!ready) return fault(FailureKind::kConnection, "poll: " + ready.error().message());
    if (*ready) return Ok();
  }
}

Result<bool> Call::readMore(Connection& c) {
  // A peer that always has data never makes a read wait: the limits are looked at before
  // every read as well (a clock read per read of up to kReadChunk bytes; a wait looks at
  // them itself).
  QN_TRY(checkLimits(steady_clock::now()));
  for (;;) {
    auto [p, room] = c.in.space(kReadChunk);
    ssize_t r = c.top->Read(p, room);
    if (r > 0) {
      c.in.commit(static_cast<size_t>(r));
      got_reply_bytes_ = true;
      return true;
    }
    if (r == 0) return false;
    if (r == kFailed) return fault(FailureKind::kConnection, c.top->error());
    QN_TRY(wait(c));
  }
}

Status Call::writeAll(Connection& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = c.top->Write(data.data(), data.size());
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r == kFailed) return fault(FailureKind::kConnection, c.top->error());
    QN_TRY(wait(c));
  }
  return Ok();
}

Status Call::handshake(Connection& c, TlsStream& tls, const std::string& host) {
  handshake_limit_ = steady_clock::now() + kTLSHandshakeTimeout;
  for (;;) {
    ssize_t r = tls.Handshake();
    if (r == 1) break;
    if (r == kFailed) {
      long v = SSL_get_verify_result(tls.ssl());
      if (v != X509_V_OK && SSL_get_verify_mode(tls.ssl()) != SSL_VERIFY_NONE) {
        const char* why = X509_verify_cert_error_string(v);
        if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          return faultf(
              FailureKind::kTls,
              "tls: failed to verify certificate: x509: certificate is not valid for {} ({})", host,
              why);
        }
        return faultf(FailureKind::kTls, "tls: failed to verify certificate: x509: {}", why);
      }
      return fault(FailureKind::kTls, tls.error());
    }
    QN_TRY(wait(c));
  }
  handshake_limit_.reset();
  return Ok();
}

Result<std::unique_ptr<TlsStream>> Call::startTls(Connection& c, const TlsContext& ctx,
                                                  Stream* lower, const std::string& host) {
  SSL* ssl = SSL_new(ctx.ctx);
  if (!ssl) return fault(FailureKind::kTls, "tls: " + sslErrors());
  auto tls = std::make_unique<TlsStream>(ssl, lower);
  const bool is_ip = proxy::ParseIP(host).has_value();
  // A name that cannot be set would leave the certificate checked against no name at all.
  bool named = is_ip || SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (named && !ctx.skip_verify) {
    named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                  : SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named)
    return fault(FailureKind::kTls, "tls: cannot set the server name " + text::Quote(host));
  QN_TRY(handshake(c, *tls, host));
  return tls;
}

Result<std::unique_ptr<Connection>> Call::open(const TlsSource& tls_source, const Target& target,
                                               const proxy::Dialer& dialer,
                                               const std::string& dial_address,
                                               const proxy::URL* http_proxy, std::string key) {
  auto conn = dialer.Dial(context(), "tcp", dial_address);
  if (!conn) {
    const bool canceled = cancel_ && cancel_->Closed();
    return Err(asKind(conn.error(), canceled ? FailureKind::kCanceled : FailureKind::kConnect));
  }
  auto c = std::make_unique<Connection>();
  c->key = std::move(key);
  c->conn = std::move(*conn);
  c->fd = c->conn->Fd();
  c->socket = std::make_unique<SocketStream>(c->fd);
  c->top = c->socket.get();
  std::shared_ptr<const TlsContext> ctx;
  const bool tunnel = http_proxy && target.scheme == "https";
  if ((http_proxy && http_proxy->scheme == "https") || target.scheme == "https") {
    QN_ASSIGN_OR_RETURN(ctx, tls_source());
  }
  if (http_proxy && http_proxy->scheme == "https") {
    QN_ASSIGN_OR_RETURN(c->proxy_tls, startTls(*c, *ctx, c->top, http_proxy->Hostname()));
    c->top = c->proxy_tls.get();
  }
  if (tunnel) {
    std::string hostport = proxy::JoinHostPort(target.host, target.port);
    std::string req = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
    if (http_proxy->has_user)
      req += "Proxy-Authorization: Basic " + base64(http_proxy->user + ":" + http_proxy->password) +
             "\r\n";
    req += "\r\n";
    // Whatever fails on the way to the tunnel is the proxy's failure.
    if (auto st = writeAll(*c, req); !st) return Err(asKind(st.error(), FailureKind::kProxy));
    header_limit_ = steady_clock::now() + kResponseHeaderTimeout;
    Source src(*this, *c);
    detail::ReplyReader reader(src, c->in);
    if (auto st = reader.ReadTunnelReply(); !st) return Err(asKind(st.error(), FailureKind::kProxy));
    header_limit_.reset();
    got_reply_bytes_ = false;
  }
  if (target.scheme == "https") {
    QN_ASSIGN_OR_RETURN(c->tls, startTls(*c, *ctx, c->top, target.host));
    c->top = c->tls.get();
  }
  return c;
}

Status Call::exchange(Connection& c, const std::string& head, const std::string& req_body,
                      bool head_only, bool auto_gzip, HttpResponse& resp, bool& reusable) {
  reusable = false;
  c.clean = false;
  if (!req_body.empty() && req_body.size() <= kJoinBodyBytes) {
    thread_local std::string joined;
    joined.assign(head);
    joined.append(req_body);
    auto st = writeAll(c, joined);
    if (joined.capacity() > 4 * kJoinBodyBytes) std::string().swap(joined);
    QN_TRY(st);
  } else {
    QN_TRY(writeAll(c, head));
    QN_TRY(writeAll(c, req_body));
  }
  header_limit_ = steady_clock::now() + kResponseHeaderTimeout;
  Source src(*this, c);
  detail::ReplyReader reader(src, c.in, {.max_body_bytes = max_body_});
  bool keep_alive = false;
  QN_TRY(reader.ReadHead(resp, keep_alive));
  header_limit_.reset();
  headers_in_ = true;
  QN_TRY(reader.ReadBody(resp, head_only, auto_gzip, keep_alive));
  reusable = keep_alive && c.in.size() == 0;
  c.clean = true;
  return Ok();
}

// ---------------------------------------------------------------------------------------

class client final : public HttpClient {
 public:
  explicit client(ClientOptions opts) : opts_(opts) {}
  // A client with network settings of its own instead of the process-wide transport's.
  client(ClientOptions opts, std::shared_ptr<const detail::Transport> own)
      : opts_(opts), own_(std::move(own)) {}

  Status DoInto(const HttpRequest& req, HttpResponse& resp, const Signal* cancel,
                Failure* failure) override;

 private:
  std::shared_ptr<Pool> pool(uint64_t generation) {
    std::shared_ptr<Pool> old;  // its connections are closed after the lock is released
    std::lock_guard<std::mutex> l(mu_);
    if (!pool_ || pool_->generation() != generation) {
      old = std::move(pool_);
      pool_ = std::make_shared<Pool>(generation);
    }
    return pool_;
  }

  Result<std::shared_ptr<const TlsContext>> tls(const detail::Transport& t) {
    if (!own_) return tlsContext(t);
    std::lock_guard<std::mutex> l(mu_);
    if (!own_tls_) {
      QN_ASSIGN_OR_RETURN(own_tls_, buildTlsContext(t));
    }
    return own_tls_;
  }

  ClientOptions opts_;
  std::shared_ptr<const detail::Transport> own_;
  std::mutex mu_;
  std::shared_ptr<Pool> pool_;                 // guarded by mu_
  std::shared_ptr<const TlsContext> own_tls_;  // guarded by mu_
};

Status client::DoInto(const HttpRequest& req, HttpResponse& resp, const Signal* cancel,
                      Failure* failure) {
  const auto start = steady_clock::now();
  auto t = own_ ? own_ : detail::CurrentTransport();
  auto parsed = parseTarget(req.url);
  if (!parsed) {
    // The URL is left out: it may hold a password.
    if (failure) *failure = {FailureKind::kRequest, parsed.error().message()};
    return Err(fmt::format("{}: {}", opWord(req.method), parsed.error().message()));
  }
  const Target& target = **parsed;
  const std::string& masked = target.masked;
  auto failAs = [&](FailureKind kind, const std::string& why) {
    if (failure) *failure = {kind, why};
    return Err(fmt::format("{} {}: {}", opWord(req.method), text::Quote(masked), why));
  };
  auto fail = [&](const Error& e) {
    return failAs(kindOf(e, FailureKind::kConnection), e.message());
  };

  resp.status = 0;
  resp.status_text.clear();
  resp.headers.clear();
  resp.body.clear();

  // A header that would end its line early would smuggle lines of its own into the request
  // (a token handed out by a peer, say); the value is never repeated, it may be a secret.
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of(" \t\r\n:", 0, 5) != std::string::npos ||
        k.find('\0') != std::string::npos)
      return failAs(FailureKind::kRequest, "net/http: invalid header field name " + text::Quote(k));
    if (v.find_first_of("\r\n", 0, 2) != std::string::npos || v.find('\0') != std::string::npos)
      return failAs(FailureKind::kRequest,
                    "net/http: invalid header field value for " + text::Quote(k));
  }

  // Route: loopback goes direct; else the HTTP proxy or the transport's dialer.
  const proxy::URL* http_proxy = nullptr;
  const proxy::Dialer* dialer = t->dialer.get();
  const bool loopback = detail::IsLoopbackHost(target.host) && !t->proxy_loopback;
  if (loopback) {
    dialer = t->direct.get();
  } else if (t->http_mode == detail::Transport::HttpProxy::kFixed) {
    http_proxy = &t->fixed_proxy;
    dialer = t->direct.get();
  } else if (t->http_mode == detail::Transport::HttpProxy::kEnvironment) {
    dialer = t->direct.get();
    if (const auto* c = t->env.For(target.scheme, target.host, target.port, t->proxy_loopback)) {
      if (!c->error.empty()) return failAs(FailureKind::kProxy, "proxyconnect: " + c->error);
      if (c->socks) {
        dialer = c->socks.get();
      } else {
        http_proxy = &*c->url;
      }
    }
  }
  std::string dial_address;
  if (http_proxy) {
    std::string port = http_proxy->Port().empty() ? (http_proxy->scheme == "https" ? "443" : "80")
                                                  : http_proxy->Port();
    dial_address = proxy::JoinHostPort(http_proxy->Hostname(), port);
  } else {
    dial_address = proxy::JoinHostPort(target.host, target.port);
  }
  // Connections are shared only by requests that would open the same one.
  std::string key = (http_proxy ? "proxy " + http_proxy->scheme + " " + dial_address : "direct") +
                    " " + target.scheme + " " + proxy::JoinHostPort(target.host, target.port);

  // The request head. Absolute form through an HTTP proxy (plain http only: https goes
  // through a CONNECT tunnel).
  const std::string method = req.method.empty() ? "GET" : req.method;
  const bool forward = http_proxy && target.scheme == "http";
  const bool head_only = method == "HEAD";
  const bool auto_gzip = !hasHeader(req.headers, "Accept-Encoding") && !head_only;
  thread_local std::string head;
  head.clear();
  head += method;
  head += ' ';
  if (forward) head += target.scheme + "://" + target.host_header;
  head += target.request_uri;
  head += " HTTP/1.1\r\n";
  if (!hasHeader(req.headers, "Host")) head += "Host: " + target.host_header + "\r\n";
  if (!target.basic_auth.empty() && !hasHeader(req.headers, "Authorization"))
    head += "Authorization: " + target.basic_auth + "\r\n";
  if (forward && http_proxy->has_user && !hasHeader(req.headers, "Proxy-Authorization"))
    head += "Proxy-Authorization: Basic " + base64(http_proxy->user + ":" + http_proxy->password) +
            "\r\n";
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Content-Length")) continue;
    head += k;
    head += v.empty() ? ":" : ": ";
    head += v;
    head += "\r\n";
  }
  if (auto_gzip) head += "Accept-Encoding: gzip\r\n";
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    head += fmt::format("Content-Length: {}\r\n", req.body.size());
  head += "\r\n";

  auto p = pool(t->generation);
  std::optional<TimePoint> deadline;
  if (opts_.timeout.count() > 0) deadline = start + opts_.timeout;
  Call call(cancel, deadline, opts_.max_body_bytes);
  Status result = Ok();
  // A kept connection that the server closed meanwhile fails before any byte of the reply:
  // the request is then sent once more on a new connection.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto c = p->take(key);
    if (!c) {
      auto made =
          call.open([&] { return tls(*t); }, target, *dialer, dial_address, http_proxy, key);
      if (!made) {
        if (!call.abandoned()) return fail(made.error());
        result = Err(made.error());
        break;
      }
      c = std::move(*made);
    }
    bool reusable = false;
    result = call.exchange(*c, head, req.body, head_only, auto_gzip, resp, reusable);
    if (result) {
      if (reusable) p->give(std::move(c));
      resp.body.reserve(resp.body.size() + kBodyPadding);
      return Ok();
    }
    if (call.abandoned()) {
      // What the caller's cancel or overall time-out abandons is logged with its path.
      log::Warnf("Cancelling request with uri {}", text::Quote(target.request_uri));
      const auto began = steady_clock::now();
      c.reset();
      log::Warnf("Request with uri {} successfully cancelled after {}",
                 text::Quote(target.request_uri), text::D(steady_clock::now() - began));
      return fail(result.error());
    }
    if (!c->reused || call.got_reply_bytes()) break;
    resp.status = 0;
    resp.status_text.clear();
    resp.headers.clear();
    resp.body.clear();
  }
  if (call.abandoned()) {
    log::Warnf("Cancelling request with uri {}", text::Quote(target.request_uri));
    log::Warnf("Request with uri {} successfully cancelled after {}",
               text::Quote(target.request_uri), text::D(std::chrono::nanoseconds(0)));
  }
  return fail(result.error());
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

Status CheckRequestURL(const std::string& url) {
  auto r = parseTarget(url);
  if (!r) return Err(r.error().message());
  return Ok();
}

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions opts) {
  return std::make_unique<client>(opts);
}

std::unique_ptr<HttpClient> NewStandaloneClient(ClientOptions opts, StandaloneOptions net) {
  auto t = std::make_shared<detail::Transport>();
  t->direct = std::make_shared<timeoutCapableDialer>(net.dial_timeout, &RWTimeout());
  t->dialer = t->direct;
  if (net.proxy_from_environment) {
    t->http_mode = detail::Transport::HttpProxy::kEnvironment;
    t->env = detail::EnvProxy::FromEnvironment();
  }
  return std::make_unique<client>(opts, std::move(t));
}

std::string StandaloneEnvironment() {
  // What EnvProxy::FromEnvironment and the system's trust roots are read from.
  std::string out;
  for (const char* n :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
        "REQUEST_METHOD", X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
    const char* v = std::getenv(n);
    out += n;
    out += v ? "=" : " unset";
    if (v) out += v;
    out += '\n';
  }
  return out;
}

HttpClient& DefaultClient() {
  static client* c = new client(ClientOptions{kDefaultClientTimeout});
  return *c;
}

}  // namespace qn::xnet
