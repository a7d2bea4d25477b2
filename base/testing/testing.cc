/*
 * Test helpers over POSIX processes, sockets and OpenSSL. They cover a temporary directory removed
 * with its contents, finding and running external programs, a child process stopped when its
 * handle dies, and polling waits on ports, conditions and thread states read from /proc. There are
 * also loopback listeners, one with a full accept queue, a throwaway certificate authority made
 * with the openssl tool, and a small HTTP/1.1 server. LoopbackServer::Start binds and starts an
 * acceptor thread; each accepted connection gets a worker running serve, which records its end
 * under mu_ so tests can wait on ended_cv_.
 */
#include "base/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qn::base::testing {

namespace {

std::string lower(std::string s) {
  // The cast through unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// poll with no descriptors is a plain sleep of ms milliseconds.
void pause(int ms) { ::poll(nullptr, 0, ms); }

// A missing or unreadable file yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, hence the
  // writable copy.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qn-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

Result<std::string> RequireProgram(const std::string& name, const std::string& package) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The system directories are appended so sbin tools are found even when PATH omits them.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry from a doubled or trailing colon is skipped rather than taken as the current
    // directory.
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return Err(fmt::format("program {} not found: install the Debian package {} (scripts/setup)",
                         name, package));
}

Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the write end that the dup2 actions
  // install as its stdout and stderr.
  if (pipe2(fds, O_CLOEXEC) != 0) return Err("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent closed its write end above, so the read loop ends once the child and anything it
  // started close theirs.
  if (rc != 0) {
    ::close(fds[0]);
    return Err(fmt::format("cannot run {}: {}", argv[0], std::strerror(rc)));
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reads to end of file, retrying on EINTR. Stdout and stderr arrive interleaved in one string.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal fails as well as a nonzero exit, and the raw wait status goes into the
  // message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Err(fmt::format("{} failed (status {}): {}", argv[0], status, out));
  }
  return out;
}

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard error stays the test's own.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Err(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() {
  ::kill(pid_, SIGTERM);
  // Up to 200 checks 10 ms apart give the child about two seconds after SIGTERM before SIGKILL. r
  // < 0 means there is no such child left to wait for.
  for (int i = 0; i < 200; i++) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) return;
    pause(10);
  }
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
}

Status WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt uses a fresh socket, 20 ms apart, until limit passes.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return Ok();
    pause(20);
  }
  return Err(fmt::format("nothing listens on 127.0.0.1:{}", port));
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Spins with yield rather than sleeping, and cond runs at least once even with a zero limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

namespace {
std::string taskFile(pid_t tid, const char* name) {
  return readFile("/proc/self/task/" + std::to_string(tid) + "/" + name);
}
}  // namespace

bool ThreadSleeps(pid_t tid) {
  const std::string stat = taskFile(tid, "stat");
  const size_t end = stat.rfind(')');  // the state follows the command name in parentheses
  // end + 2 skips the parenthesis and the space after it. Only 'S', interruptible sleep, counts,
  // so a thread in 'D' does not.
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

bool ThreadSleepsIn(pid_t tid, long nr) {
  // "running" while on a processor, "-1 ..." when blocked outside a system call, else the
  // number of the call it is in and its arguments.
  const std::string call = taskFile(tid, "syscall");
  const std::string want = std::to_string(nr);
  // The number must be followed by a space, so asking for 7 does not match a thread inside call
  // 72.
  return call.compare(0, want.size(), want) == 0 && call.size() > want.size() &&
         call[want.size()] == ' ' && ThreadSleeps(tid);
}

int DialUnix(const std::string& path) {
  int fd = -1;
  (void)Eventually([&] {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    ::close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

// Binding port 0 lets the kernel pick a free port, which is read back and the socket released;
// nothing holds the port after this returns.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The caller owns the returned descriptor, and the chosen port comes back through port.
Result<int> ListenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is saved before close can change it.
    int e = errno;
    ::close(fd);
    return Err(fmt::format("cannot listen on loopback: {}", std::strerror(e)));
  }
  port = ntohs(a.sin_port);
  return fd;
}

Result<std::unique_ptr<StuckListener>> StuckListener::Start() {
  std::unique_ptr<StuckListener> l(new StuckListener());
  l->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l->listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(l->listen_fd_, 0) != 0) {
    return Err("cannot listen");
  }
  getsockname(l->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  l->port_ = ntohs(a.sin_port);
  // Fill the queue: connect until one attempt no longer completes at once.
  for (int i = 0; i < 8; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    l->fillers_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) return l;
  }
  // Eight connections all completed, so this loop could not fill the queue.
  return Err("the accept queue does not fill up");
}

StuckListener::~StuckListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& dns,
                          const std::vector<std::string>& ips) {
  QN_ASSIGN_OR_RETURN(std::string openssl, RequireProgram("openssl", "openssl"));
  TestCA ca;
  ca.ca_cert_file = dir + "/ca.crt";
  ca.cert_file = dir + "/server.crt";
  ca.key_file = dir + "/server.key";
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/ext.cnf";
  // A self-signed P-256 CA valid for two days, with its CA and signing usages marked critical.
  // -nodes leaves the key unencrypted, so no passphrase is asked for.
  QN_TRY(RunProgram({openssl,
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     ca_key,
                     "-out",
                     ca.ca_cert_file,
                     "-days",
                     "2",
                     "-subj",
                     "/CN=qn test CA",
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"}));
  // The server key goes to key_file; its request is signed by the CA below.
  QN_TRY(
      RunProgram({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", ca.key_file, "-out", csr, "-subj", "/CN=qn test server"}));
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  {
    // The block closes the stream, so the file is complete before openssl reads it.
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=serverAuth\n";
    if (!san.empty()) f << "subjectAltName=" << san << "\n";
  }
  QN_TRY(RunProgram({openssl, "x509", "-req", "-in", csr, "-CA", ca.ca_cert_file, "-CAkey", ca_key,
                     "-CAcreateserial", "-out", ca.cert_file, "-days", "2", "-extfile", ext}));
  ca.ca_cert_pem = readFile(ca.ca_cert_file);
  // An empty read means the CA file is missing or empty, which RunProgram's exit status check
  // alone would not catch.
  if (ca.ca_cert_pem.empty()) return Err("openssl made no CA certificate");
  return ca;
}

std::string HttpRequestSeen::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without case and the first match wins. A missing header gives an empty string.
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Options opts) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->opts_ = std::move(opts);
  // A colon marks an IPv6 literal. Only numeric addresses pass inet_pton; no name is resolved.
  const bool v6 = s->opts_.host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("socket failed");
  s->listen_fd_ = fd;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, s->opts_.host.c_str(), &a->sin6_addr) != 1) return Err("bad host");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, s->opts_.host.c_str(), &a->sin_addr) != 1) return Err("bad host");
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    return Err(fmt::format("cannot listen on {}: {}", s->opts_.host, std::strerror(errno)));
  }
  // The bound address carried port 0, so the kernel picked one and it is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // A certificate file turns on TLS for every connection and makes URL report https.
  if (!s->opts_.cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, s->opts_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, s->opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      return Err("cannot load the server certificate");
    }
    s->ssl_ctx_ = ctx;
  }
  // The acceptor holds a raw pointer; the destructor's Stop joins it before the object goes away.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

LoopbackServer::~LoopbackServer() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string LoopbackServer::URL() const {
  std::string host =
      opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]" : opts_.host;
  return fmt::format("{}://{}:{}", ssl_ctx_ ? "https" : "http", host, port_);
}

int LoopbackServer::Ended() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

int LoopbackServer::EndedWithCloseNotify() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_with_notify_;
}

bool LoopbackServer::WaitEnded(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is rechecked after each wakeup within one total limit. The result says whether
  // at least n connections ended.
  return ended_cv_.wait_for(l, limit, [&] { return ended_ >= n; });
}

void LoopbackServer::Stop() {
  // exchange lets Stop run only once, so the destructor's call after an explicit Stop does
  // nothing.
  if (stopping_.exchange(true)) return;
  // The acceptor is joined first, so no worker is added while workers_ is joined below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    // shutdown rather than close wakes workers blocked in reads. Each worker closes its own
    // descriptor in done, so the number cannot be reused under it.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

void LoopbackServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long Stop waits for the acceptor to see stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    // The descriptor and its worker are registered together under mu_, so Stop's shutdown reaches
    // every live connection.
    std::lock_guard<std::mutex> l(mu_);
    conn_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // A client that hangs up must not end the test process with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = nullptr;
  bool close_notify = false;
  // Every return path of serve runs done once. It frees the TLS session, forgets and closes the
  // descriptor, counts the end and whether the peer sent close_notify, and wakes WaitEnded.
  auto done = [&] {
    if (ssl) SSL_free(ssl);
    // Closed by the worker; Stop only shuts the socket down.
    std::lock_guard<std::mutex> l(mu_);
    std::erase(conn_fds_, fd);
    ::close(fd);
    ended_++;
    ended_with_notify_ += close_notify;
    ended_cv_.notify_all();
  };
  // Silent mode reads and replies nothing. It only waits, checking every 20 ms, until the peer
  // hangs up or Stop begins.
  if (opts_.mode == Mode::kSilent) {
    while (!stopping_.load()) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
    }
    done();
    return;
  }
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake ends the connection. The error queue is cleared so it does not spill into
    // later OpenSSL calls on this thread.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      done();
      return;
    }
  }
  auto rd = [&](char* b, int n) -> int {
    return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(fd, b, n));
  };
  auto wr = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // A short write continues from off; an error or a zero ends the reply with false.
      int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                  : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  std::string buf;
  char tmp[16384];
  while (!stopping_.load()) {
    size_t end;
    // Reads until a blank line ends the head. Bytes past it, such as a body or the next request,
    // stay in buf.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      int n = rd(tmp, sizeof tmp);
      if (n <= 0) {
        // A TLS close_notify is counted only when it arrives between requests, with nothing
        // buffered.
        close_notify = ssl && buf.empty() && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        done();
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    HttpRequestSeen req;
    std::istringstream head(buf.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    // The request line splits on whitespace, and missing parts stay empty.
    first >> req.method >> req.target >> req.version;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      std::string v = line.substr(c + 1);
      // Only leading spaces are trimmed from a value; a line without a colon was skipped above.
      v.erase(0, v.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, c), v);
    }
    // The extra 4 drops the blank line itself.
    buf.erase(0, end + 4);
    // A missing or non-numeric Content-Length gives 0, so the request has no body.
    size_t want = static_cast<size_t>(std::atoll(req.Header("Content-Length").c_str()));
    while (buf.size() < want) {
      int n = rd(tmp, sizeof tmp);
      if (n <= 0) {
        done();
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
    requests_++;
    HttpReply rep = opts_.handler ? opts_.handler(req) : HttpReply{};
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", rep.status, rep.reason);
    bool has_len = false;
    for (const auto& [k, v] : rep.headers) {
      out += k + ": " + v + "\r\n";
      if (lower(k) == "content-length") has_len = true;
    }
    // Content-Length comes from the body unless the handler set one or asked for no_length. A body
    // of "ok" gives Content-Length: 2.
    if (!has_len && !rep.no_length) out += fmt::format("Content-Length: {}\r\n", rep.body.size());
    // A reply without a length can end only by closing, so no_length forces close, as do rep.close
    // and a client's Connection: close.
    bool close = rep.close || rep.no_length || lower(req.Header("Connection")) == "close";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    // A HEAD reply keeps its headers, length included, but sends no body.
    if (req.method != "HEAD") out += rep.body;
    // A failed write or a closing reply leaves the loop for done. Otherwise the same connection
    // serves the next request.
    if (!wr(out) || close) break;
  }
  done();
}

}  // namespace qn::base::testing
