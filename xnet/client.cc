// HTTP clients over libcurl. Every connection is opened by our own dialers (handed to curl
// through its socket callbacks, so curl never resolves or connects itself); each client has
// its own connection cache (a curl share), and each request runs on the calling thread in
// a multi handle that this code drives, so that the TLS-handshake, response-header, overall
// and cancel limits are all checked here. The easy and multi handles are kept by the
// client's pool and reused by later requests.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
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
// The longest a wait of a request lasts when none of its limits applies (no overall
// time-out, the headers in); a cancel signal wakes any wait at once.
constexpr milliseconds kLongestWait{1000};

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

Result<Target> parseTargetOnce(const std::string& url) {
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
    // The idle handles let go of the share first; then the share closes the cached
    // connections through closeSocket below.
    for (const Handles& h : idle_) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
    idle_.clear();
    curl_share_cleanup(share_);
    std::lock_guard<std::mutex> l(conns_mu_);
    conns_.clear();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* share() const { return share_; }
  uint64_t generation() const { return generation_; }

  // An easy handle (attached to this pool's share between requests) and the multi handle
  // that drives it. Made once and reused request after request, so that a request costs no
  // handle set-up (a multi handle opens a wake-up socket pair when it is made) and curl's
  // per-handle caches (the parsed CA bundle among them) last.
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  // An idle pair, or a new one; {nullptr, nullptr} when curl cannot make one.
  Handles take() {
    {
      std::lock_guard<std::mutex> l(idle_mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      if (h.easy) curl_easy_cleanup(h.easy);
      if (h.multi) curl_multi_cleanup(h.multi);
      return {};
    }
    return h;
  }
  // Hands back a pair whose easy handle is no longer in its multi handle.
  // Its options are cleared here, so that an idle handle points at nothing of the request
  // that used it.
  void give(Handles h) {
    curl_easy_reset(h.easy);
    std::lock_guard<std::mutex> l(idle_mu_);
    idle_.push_back(h);
  }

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
  std::mutex idle_mu_;
  std::vector<Handles> idle_;  // guarded by idle_mu_
};

// The state of one request, seen by curl's callbacks on the calling thread.
struct Call {
  Pool* pool = nullptr;
  proxy::DialerPtr dialer;
  std::string dial_address;
  proxy::Context ctx;
  size_t max_body = 0;
  HttpResponse* resp_ = nullptr;  // the caller's, reused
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
      c->resp_->headers.clear();
      std::string_view rest = trim(line);
      size_t sp = rest.find(' ');
      c->resp_->status_text =
          sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp + 1)));
      c->in_headers = true;
      return size * n;
    }
    std::string_view t = trim(line);
    if (t.empty()) {
      c->in_headers = false;
      return size * n;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !c->resp_->headers.empty()) {
      c->resp_->headers.back().second += " " + std::string(t);
      return size * n;
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return size * n;
    c->resp_->headers.emplace_back(std::string(trim(t.substr(0, colon))),
                                   std::string(trim(t.substr(colon + 1))));
    return size * n;
  }

  static size_t write(char* data, size_t size, size_t n, void* p) {
    auto* c = static_cast<Call*>(p);
    size_t len = size * n;
    std::string& body = c->resp_->body;
    if (body.size() + len > c->max_body) {
      c->body_too_big = true;
      return 0;
    }
    // Room for the padding a parser may read past the end, grown by doubling.
    if (body.capacity() < body.size() + len + kBodyPadding)
      body.reserve(std::max(body.capacity() * 2, body.size() + len + kBodyPadding));
    body.append(data, len);
    return len;
  }
};

class curlClient final : public HttpClient {
 public:
  explicit curlClient(ClientOptions opts) : opts_(opts) { globalInit(); }

  Result<HttpResponse> Do(const HttpRequest& req, const Signal* cancel) override {
    HttpResponse resp;
    QN_TRY(DoInto(req, resp, cancel));
    return resp;
  }
  Status DoInto(const HttpRequest& req, HttpResponse& resp, const Signal* cancel) override;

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

// True once SIGPIPE is seen ignored process-wide (the agent ignores it at start-up and
// never gives it a handler again): a write to a closed socket then fails with EPIPE and
// nothing more, so requests need no guard. Until then each request asks once.
bool sigpipeIgnored() {
  static std::atomic<bool> ignored{false};
  if (ignored.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
    ignored.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

// Keeps SIGPIPE from a write to a closed socket (by curl or OpenSSL, on this thread) from
// ending a process that has not ignored it, without touching the process-wide
// disposition: the signal is blocked in this thread while curl runs, and one left pending
// is taken before unblocking. Does nothing where SIGPIPE is ignored.
class sigpipeGuard {
 public:
  sigpipeGuard() {
    if (sigpipeIgnored()) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    active_ = sigismember(&old_, SIGPIPE) != 1;
  }
  ~sigpipeGuard() {
    if (!active_) return;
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
  bool active_ = false;  // blocked here, to be unblocked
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

Status curlClient::DoInto(const HttpRequest& req, HttpResponse& resp, const Signal* cancel) {
  const auto start = steady_clock::now();
  auto t = detail::CurrentTransport();
  auto parsed = parseTarget(req.url);
  if (!parsed) return Err(parsed.error().Wrap(opWord(req.method)));
  const Target* target = *parsed;
  const std::string& masked = target->masked;
  auto fail = [&](const std::string& why) {
    return Err(fmt::format("{} {}: {}", opWord(req.method), text::Quote(masked), why));
  };

  resp.status = 0;
  resp.status_text.clear();
  resp.headers.clear();
  resp.body.clear();
  auto p = pool(t->generation);
  Call call;
  call.resp_ = &resp;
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

  Pool::Handles handles = p->take();
  if (!handles.easy) return fail("out of memory");
  // The pair goes back to the pool however the request ends (its easy handle out of the
  // multi handle by then).
  struct giveBack {
    Pool* pool;
    Pool::Handles h;
    ~giveBack() { pool->give(h); }
  } give_back{p.get(), handles};
  CURL* e = handles.easy;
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

  CURLM* m = handles.multi;
  sigpipeGuard no_sigpipe;
  // A close of the cancel signal wakes the wait below through the multi handle's own wake-up
  // descriptor (at once when it is closed already), so that wait runs to the nearest limit.
  Waiter on_cancel([](void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }, m);
  struct cancelWatch {
    const Signal* cancel;
    Waiter* w;
    ~cancelWatch() {
      if (cancel) cancel->RemoveWaiter(w);
    }
  } watch{cancel, &on_cancel};
  if (cancel) cancel->AddWaiter(&on_cancel);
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
    // One wait until curl has work (its sockets or its own timers), the cancel signal
    // closes, or the nearest of the limits above runs out.
    std::optional<steady_clock::time_point> limit;
    auto nearer = [&](steady_clock::time_point t) { limit = limit ? std::min(*limit, t) : t; };
    if (call.ctx.deadline) nearer(*call.ctx.deadline);
    if (target->scheme == "https" && call.dialed_at && !call.prereq_at)
      nearer(*call.dialed_at + kTLSHandshakeTimeout);
    if (call.sent_at && !call.first_header_at) nearer(*call.sent_at + kResponseHeaderTimeout);
    const auto wake = limit ? *limit : now + kLongestWait;
    const auto wait_ms = std::chrono::ceil<milliseconds>(wake - now).count();
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait_ms, 1, INT_MAX)),
                    nullptr);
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
  resp.status = static_cast<int>(code);
  if (resp.status_text.empty()) resp.status_text = std::to_string(code);
  if (auto_gzip && lower(resp.Header("Content-Encoding")) == "gzip") {
    // The body was decoded here; its coding and length headers no longer describe it.
    std::erase_if(resp.headers, [](const auto& h) {
      std::string k = lower(h.first);
      return k == "content-encoding" || k == "content-length";
    });
  }
  return Ok();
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
