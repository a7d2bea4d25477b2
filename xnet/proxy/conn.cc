// Plain TCP connections: dialing with a time-out, reads and writes bounded by a Context.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "xnet/proxy/proxy.h"

namespace qn::xnet::proxy {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often a wait looks at its cancel signal when the thread has no wake-up descriptor
// (eventfd refused: out of descriptors).
constexpr milliseconds kCancelPollFallback{50};

// The calling thread's wake-up descriptor, made on first use; -1 when none can be made.
int threadWakeFd() {
  struct WakeFd {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~WakeFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local WakeFd w;
  return w.fd;
}

// errno as lower-case text ("connection refused").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    IP ip;
    std::memcpy(ip.bytes.data(), &a->sin6_addr, 16);
    ip.len = 16;
    return JoinHostPort(ip.String(), std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

// Waits for events on fd until ctx ends it: Ok, "i/o timeout" or "operation was canceled".
Status waitFd(int fd, short events, const Context& ctx, std::optional<SteadyTime> deadline) {
  if (ctx.cancel && ctx.cancel->Closed()) return Err("operation was canceled");
  CancelWake wake(ctx.cancel);
  for (;;) {
    if (ctx.cancel && ctx.cancel->Closed()) return Err("operation was canceled");
    if (deadline && *deadline <= steady_clock::now()) return Err("i/o timeout", kDeadlineCode);
    QN_ASSIGN_OR_RETURN(bool ready, wake.Poll(fd, events, deadline));
    if (ready) return Ok();
  }
}

std::optional<SteadyTime> earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

class plainDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                     std::string_view address) const override {
    // A plain dialer has no time-out and the system's usual keep-alive period.
    return DialTCP(ctx, network, address, {}, std::chrono::seconds(15));
  }
};

std::mutex g_direct_mu;
DialerPtr& directSlot() {
  static DialerPtr d = std::make_shared<plainDialer>();
  return d;
}

}  // namespace

// Registered on the signal even without a descriptor: the signal's owner may then count on
// its waiters as on any other's (its destructor waits for those still registered).
CancelWake::CancelWake(const Signal* cancel) : cancel_(cancel) {
  if (!cancel_) return;
  fd_ = threadWakeFd();
  cancel_->AddWaiter(&waiter_);
}

CancelWake::~CancelWake() {
  if (!cancel_) return;
  // After RemoveWaiter the signal fires this waiter no more: a wake-up it made is in the
  // descriptor by now, and taken out so that the thread's next wait starts clean.
  cancel_->RemoveWaiter(&waiter_);
  if (fd_ >= 0 && waiter_.Fired()) Drain();
}

// Without a descriptor there is nothing to wake: the wait's slices notice the close.
void CancelWake::fire(void* self) {
  const int fd = static_cast<CancelWake*>(self)->fd_;
  if (fd < 0) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void CancelWake::Drain() const {
  uint64_t v;
  while (::read(fd_, &v, sizeof v) > 0) {
  }
}

Result<bool> CancelWake::Poll(int fd, short events, std::optional<SteadyTime> until) const {
  int timeout_ms = -1;
  if (until) {
    auto left = std::chrono::ceil<milliseconds>(*until - steady_clock::now());
    timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
  }
  if (cancel_ && fd_ < 0) {
    const int slice = static_cast<int>(kCancelPollFallback.count());
    timeout_ms = timeout_ms < 0 ? slice : std::min(timeout_ms, slice);
  }
  pollfd p[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
  int n = ::poll(p, fd_ >= 0 ? 2 : 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return Err(errnoText(errno));
  }
  if (p[0].revents) return true;
  // A wake-up left by a wait before this one, not by this signal: emptied, else the
  // descriptor would stay readable and the loop would spin.
  if (p[1].revents && !cancel_->Closed()) Drain();
  return false;
}

TcpConn::~TcpConn() { (void)Close(); }

Status TcpConn::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Err("close: " + errnoText(errno));
  return Ok();
}

void TcpConn::NoteAddrs() {
  local_ = LocalAddr();
  remote_ = RemoteAddr();
}

// "read tcp 127.0.0.1:5->127.0.0.1:6"
std::string TcpConn::what(const char* op) const {
  return std::string(op) + " tcp " + local_ + "->" + remote_;
}

Status TcpConn::wait(short events, const char* op) {
  auto st = waitFd(fd_, events, ctx_, ctx_.deadline);
  if (!st) return Err(st.error().Wrap(what(op)));
  return Ok();
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return Err("read: use of closed network connection");
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Err(what("read") + ": " + errnoText(errno));
    }
    QN_TRY(wait(POLLIN, "read"));
  }
}

Status TcpConn::Write(std::span<const uint8_t> buf) {
  if (fd_ < 0) return Err("write: use of closed network connection");
  while (!buf.empty()) {
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      buf = buf.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Err(what("write") + ": " + errnoText(errno));
    }
    QN_TRY(wait(POLLOUT, "write"));
  }
  return Ok();
}

std::string TcpConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string TcpConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

Status ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    QN_ASSIGN_OR_RETURN(size_t n, c.Read(buf.subspan(got)));
    if (n == 0) return Err(got == 0 ? "EOF" : "unexpected EOF");
    got += n;
  }
  return Ok();
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Err("address " + std::string(hp) + ": " + why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(host, hp.substr(i + 1));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                      std::string_view address, std::chrono::nanoseconds timeout,
                                      std::chrono::nanoseconds keep_alive) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Err("dial " + std::string(network) + ": unknown network " + std::string(network));
  }
  const std::string op = "dial " + std::string(network);
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error().Wrap(op));
  const auto& [host, port] = *hp;

  std::optional<SteadyTime> deadline = ctx.deadline;
  if (timeout.count() > 0) deadline = earlier(deadline, steady_clock::now() + timeout);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  if (ParseIP(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    std::string why = (gai == EAI_NONAME || gai == EAI_NODATA) ? "no such host"
                      : gai == EAI_SYSTEM                      ? errnoText(errno)
                                                               : gai_strerror(gai);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] + 32);
    return Err(op + ": lookup " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::vector<addrinfo*> addrs;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) addrs.push_back(ai);

  std::string first_err;
  for (size_t n = 0; n < addrs.size(); n++) {
    addrinfo* ai = addrs[n];
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
    const std::string target = sockaddrText(ss);
    auto fail = [&](const std::string& why) {
      if (first_err.empty()) first_err = op + " " + target + ": " + why;
    };
    // Each remaining address gets its share of the time left, at least 2 s.
    std::optional<SteadyTime> partial = deadline;
    if (deadline) {
      auto left = *deadline - steady_clock::now();
      if (left <= left.zero()) {
        fail("i/o timeout");
        break;
      }
      auto share = std::max<std::chrono::nanoseconds>(left / static_cast<int64_t>(addrs.size() - n),
                                                      std::chrono::seconds(2));
      if (share < left) partial = steady_clock::now() + share;
    }
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      fail("socket: " + errnoText(errno));
      continue;
    }
    auto conn = std::make_unique<TcpConn>(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keep_alive.count() > 0) {
      // Linux takes whole seconds: round up.
      int secs = static_cast<int>((keep_alive.count() + 999999999) / 1000000000);
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      fail("connect: " + errnoText(errno));
      continue;
    }
    if (rc != 0) {
      auto st = waitFd(fd, POLLOUT, ctx, partial);
      if (!st) {
        fail(st.error().message());
        if (ctx.cancel && ctx.cancel->Closed()) break;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        fail("connect: " + errnoText(soerr));
        continue;
      }
    }
    conn->NoteAddrs();
    return std::unique_ptr<Conn>(std::move(conn));
  }
  if (first_err.empty()) first_err = op + ": no suitable address found";
  return Err(first_err);
}

DialerPtr Direct() {
  std::lock_guard<std::mutex> l(g_direct_mu);
  return directSlot();
}

void SetDirect(DialerPtr d) {
  std::lock_guard<std::mutex> l(g_direct_mu);
  directSlot() = std::move(d);
}

}  // namespace qn::xnet::proxy
