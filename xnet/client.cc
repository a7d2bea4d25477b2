// HTTP clients over libcurl. Every connection is opened by our own dialers (handed to curl
// through its socket callbacks, so curl never resolves or connects itself); each client has
// its own connection cache (a curl share), and each request runs on the calling thread in
// a private multi handle that this code drives, so that the TLS-handshake, response-header,
// overall and cancel limits are all checked here.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "base/text/text.h"
#include "log/log.h"
#include "xnet/transport.h"
#include "xnet/xnet.h"

namespace qn::xnet {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(30);
constexpr long kIdleConnSeconds = 180;
constexpr auto kDefaultClientTimeout = std::chrono::seconds(60);
// The longest a request waits without looking at its cancel signal and limits.
constexpr milliseconds kPollSlice{50};

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "Get", "Post": the operation word of request errors.
std::string opWord(const std::string& method) {
  std::string w = lower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

bool hasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (lower(k) == lower(name)) return true;
  }
  return false;
}

// The parts of a request URL that this code needs, through curl's own URL parser (the same
// one that will send the request).
struct Target {
  std::string scheme, host, port, request_uri, masked;
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return "";
  std::string s = p;
  curl_free(p);
  return s;
}

Result<Target> parseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Err("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(std::string("invalid URL: ") + curl_url_strerror(rc));
  Target t;
  t.scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
  t.host = urlPart(u.get(), CURLUPART_HOST);
  t.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string path = urlPart(u.get(), CURLUPART_PATH);
  std::string query = urlPart(u.get(), CURLUPART_QUERY);
  t.request_uri = (path.empty() ? "/" : path) + (query.empty() ? "" : "?" + query);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  t.masked = urlPart(u.get(), CURLUPART_URL);
  if (t.scheme != "http" && t.scheme != "https") {
    return Err("unsupported protocol scheme " + text::Quote(t.scheme));
  }
  if (t.host.empty()) return Err("no host in request URL");
  // IPv6 hosts come in brackets.
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  return t;
}

// One client's connection cache and the connections in it (our Conns, by socket).
class Pool {
 public:
  explicit Pool(uint64_t generation) : generation_(generation) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Closes the cached connections through closeSocket below.
    curl_share_cleanup(share_);
    std::lock_guard<std::mutex> l(conns_mu_);
    conns_.clear();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* share() const { return share_; }
  uint64_t generation() const { return generation_; }

  curl_socket_t adopt(std::unique_ptr<Conn> c) {
    int fd = c->Fd();
    std::lock_guard<std::mutex> l(conns_mu_);
    conns_[fd] = std::move(c);
    return fd;
  }

  static int closeSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Pool*>(clientp);
    std::unique_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> l(self->conns_mu_);
      auto it = self->conns_.find(fd);
      if (it != self->conns_.end()) {
        c = std::move(it->second);
        self->conns_.erase(it);
      }
    }
    if (!c) return ::close(fd);
    return c->Close() ? 0 : 1;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Pool*>(userptr)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Pool*>(userptr)->mu_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::mutex mu_[kLocks];
  CURLSH* share_;
  uint64_t generation_;
  std::mutex conns_mu_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

// The state of one request, seen by curl's callbacks on the calling thread.
struct Call {
  Pool* pool = nullptr;
  proxy::DialerPtr dialer;
  std::string dial_address;
  proxy::Context ctx;
  size_t max_body = 0;
  HttpResponse resp;
  bool body_too_big = false;
  std::optional<Error> dial_error;
  std::optional<steady_clock::time_point> dialed_at, prereq_at, sent_at, first_header_at;
  bool in_headers = false;
  curl_off_t upload_total = 0;

  static curl_socket_t openSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
    auto* c = static_cast<Call*>(p);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto conn = c->dialer->Dial(c->ctx, "tcp", c->dial_address);
    if (!conn) {
      c->dial_error = conn.error();
      return CURL_SOCKET_BAD;
    }
    c->dialed_at = steady_clock::now();
    return c->pool->adopt(std::move(*conn));
  }
  static int sockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

  static int prereq(void* p, char*, char*, int, int) {
    auto* c = static_cast<Call*>(p);
    c->prereq_at = steady_clock::now();
    if (c->upload_total == 0) c->sent_at = c->prereq_at;
    return CURL_PREREQFUNC_OK;
  }

  static int progress(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* c = static_cast<Call*>(p);
    if (c->prereq_at && !c->sent_at && ulnow >= ultotal) c->sent_at = steady_clock::now();
    return 0;
  }

  static size_t header(char* data, size_t size, size_t n, void* p) {
    auto* c = static_cast<Call*>(p);
    std::string_view line(data, size * n);
    if (!c->first_header_at) c->first_header_at = steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx reply) starts the header set over.
      c->resp.headers.clear();
      std::string_view rest = trim(line);
      size_t sp = rest.find(' ');
      c->resp.status_text =
          sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp + 1)));
      c->in_headers = true;
      return size * n;
    }
    std::string_view t = trim(line);
    if (t.empty()) {
      c->in_headers = false;
      return size * n;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !c->resp.headers.empty()) {
      c->resp.headers.back().second += " " + std::string(t);
      return size * n;
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return size * n;
    c->resp.headers.emplace_back(std::string(trim(t.substr(0, colon))),
                                 std::string(trim(t.substr(colon + 1))));
    return size * n;
  }

  static size_t write(char* data, size_t size, size_t n, void* p) {
    auto* c = static_cast<Call*>(p);
    size_t len = size * n;
    if (c->resp.body.size() + len > c->max_body) {
      c->body_too_big = true;
      return 0;
    }
    c->resp.body.append(data, len);
    return len;
  }
};

class curlClient final : public HttpClient {
 public:
  explicit curlClient(ClientOptions opts) : opts_(opts) { globalInit(); }

  Result<HttpResponse> Do(const HttpRequest& req, const Signal* cancel) override;

 private:
  std::shared_ptr<Pool> pool(uint64_t generation) {
    std::lock_guard<std::mutex> l(mu_);
    if (!pool_ || pool_->generation() != generation) pool_ = std::make_shared<Pool>(generation);
    return pool_;
  }

  ClientOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Pool> pool_;
};

// Keeps SIGPIPE from a write to a closed socket (by curl or OpenSSL, on this thread) from
// ending the process, without touching the process-wide disposition: the signal is blocked
// in this thread while curl runs, and one left pending is taken before unblocking.
class sigpipeGuard {
 public:
  sigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~sigpipeGuard() {
    if (was_blocked_) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeGuard(const sigpipeGuard&) = delete;
  sigpipeGuard& operator=(const sigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_blocked_ = false;
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

std::string proxyString(const proxy::URL& u) {
  // curl wants the port spelled out (its own default is 1080).
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + proxy::JoinHostPort(u.Hostname(), port);
}

Result<HttpResponse> curlClient::Do(const HttpRequest& req, const Signal* cancel) {
  const auto start = steady_clock::now();
  auto t = detail::CurrentTransport();
  const std::string op = opWord(req.method);
  auto target = parseTarget(req.url);
  if (!target) return Err(target.error().Wrap(op));
  const std::string& masked = target->masked;
  auto fail = [&](const std::string& why) {
    return Err(fmt::format("{} {}: {}", op, text::Quote(masked), why));
  };

  auto p = pool(t->generation);
  Call call;
  call.pool = p.get();
  call.max_body = opts_.max_body_bytes;
  call.ctx.cancel = cancel;
  if (opts_.timeout.count() > 0) call.ctx.deadline = start + opts_.timeout;

  // Route: loopback goes direct; else the HTTP proxy or the transport's dialer.
  const proxy::URL* http_proxy = nullptr;
  call.dialer = t->dialer;
  const bool loopback = detail::IsLoopbackHost(target->host) && !t->proxy_loopback;
  if (loopback) {
    call.dialer = t->direct;
  } else if (t->http_mode == detail::Transport::HttpProxy::kFixed) {
    http_proxy = &t->fixed_proxy;
    call.dialer = t->direct;
  } else if (t->http_mode == detail::Transport::HttpProxy::kEnvironment) {
    call.dialer = t->direct;
    if (const auto* c = t->env.For(target->scheme, target->host, target->port, t->proxy_loopback)) {
      if (!c->error.empty()) return fail("proxyconnect: " + c->error);
      if (c->socks) {
        call.dialer = c->socks;
      } else {
        http_proxy = &*c->url;
      }
    }
  }
  std::string dial_host = target->host, dial_port = target->port;
  if (http_proxy) {
    dial_host = http_proxy->Hostname();
    dial_port = http_proxy->Port().empty() ? (http_proxy->scheme == "https" ? "443" : "80")
                                           : http_proxy->Port();
  }
  call.dial_address = proxy::JoinHostPort(dial_host, dial_port);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("out of memory");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers, resolve;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, p->share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 0L);  // our dialer sets it
  // Our dialer connects; curl is handed the connected socket.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Call::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &call);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Call::sockopt);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Pool::closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, p.get());
  // Names are resolved by our dialer: curl is given a stand-in address it never uses.
  if (!proxy::ParseIP(dial_host)) {
    std::string entry = dial_host + ":" + dial_port + ":127.0.0.1";
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  }
  // The proxy is chosen above: curl's own reading of the proxy variables (proxies and
  // NO_PROXY alike) stays off.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (http_proxy) {
    std::string ps = proxyString(*http_proxy);
    curl_easy_setopt(e, CURLOPT_PROXY, ps.c_str());
    if (http_proxy->has_user) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, http_proxy->user.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, http_proxy->password.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  // TLS.
  const long verify = t->skip_verify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (t->roots_pem) {
    curl_blob blob{const_cast<char*>(t->roots_pem->data()), t->roots_pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  // Method and body.
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      call.upload_total = static_cast<curl_off_t>(req.body.size());
    }
  }
  // Headers: the caller's, and none of curl's own that the caller did not ask for.
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hl = curl_slist_append(hl, line.c_str());
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!hasHeader(req.headers, name))
      hl = curl_slist_append(hl, (std::string(name) + ":").c_str());
  }
  headers.reset(hl);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  const bool auto_gzip = !hasHeader(req.headers, "Accept-Encoding") && method != "HEAD";
  if (auto_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Reply and progress.
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Call::header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Call::write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Call::prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &call);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Call::progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  CURLM* m = multi.get();
  sigpipeGuard no_sigpipe;
  curl_multi_add_handle(m, e);
  std::optional<std::string> abort_why;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      abort_why = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(m, &left);
      result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
      break;
    }
    const auto now = steady_clock::now();
    if (cancel && cancel->Closed()) {
      abort_why = "net/http: request canceled";
      cancelled = true;
      break;
    }
    if (call.ctx.deadline && now >= *call.ctx.deadline) {
      abort_why = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      if (call.first_header_at)
        abort_why =
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
      cancelled = true;
      break;
    }
    if (target->scheme == "https" && call.dialed_at && !call.prereq_at &&
        now - *call.dialed_at >= kTLSHandshakeTimeout) {
      abort_why = "net/http: TLS handshake timeout";
      break;
    }
    if (call.sent_at && !call.first_header_at && now - *call.sent_at >= kResponseHeaderTimeout) {
      abort_why = "net/http: timeout awaiting response headers";
      break;
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
  }
  if (cancelled) {
    // What the caller's cancel or overall time-out abandons is logged with its path.
    log::Warnf("Cancelling request with uri {}", text::Quote(target->request_uri));
    const auto began = steady_clock::now();
    curl_multi_remove_handle(m, e);
    log::Warnf("Request with uri {} successfully cancelled after {}",
               text::Quote(target->request_uri), text::D(steady_clock::now() - began));
    return fail(*abort_why);
  }
  curl_multi_remove_handle(m, e);
  if (abort_why) return fail(*abort_why);
  if (result != CURLE_OK) {
    if (call.dial_error) return fail(call.dial_error->message());
    if (call.body_too_big) {
      return fail(fmt::format("response body larger than {} bytes", opts_.max_body_bytes));
    }
    std::string why = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(result);
    return fail(why);
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  call.resp.status = static_cast<int>(code);
  if (call.resp.status_text.empty()) call.resp.status_text = std::to_string(code);
  if (auto_gzip && lower(call.resp.Header("Content-Encoding")) == "gzip") {
    // The body was decoded here; its coding and length headers no longer describe it.
    std::erase_if(call.resp.headers, [](const auto& h) {
      std::string k = lower(h.first);
      return k == "content-encoding" || k == "content-length";
    });
  }
  return std::move(call.resp);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

Status CheckRequestURL(const std::string& url) {
  QN_TRY(parseTarget(url));
  return Ok();
}

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions opts) {
  return std::make_unique<curlClient>(opts);
}

HttpClient& DefaultClient() {
  static curlClient* c = new curlClient(ClientOptions{kDefaultClientTimeout});
  return *c;
}

}  // namespace qn::xnet
