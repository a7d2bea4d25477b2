// Sinks: the Unix stream socket, UDP datagrams and the in-memory test buffer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/task/task.h"
#include "core/aggregator/aggregator.h"
#include "xnet/proxy/proxy.h"

namespace qn::core::aggregator {
namespace {

std::string errnoText(int e) { return std::error_code(e, std::system_category()).message(); }

// Sends b as one datagram to the address with MSG_NOSIGNAL, again after an interruption: it
// goes whole or not at all. Returns the bytes sent and the errno of the failure (0 when sent).
std::pair<std::size_t, int> sendDatagram(int fd, std::string_view b, const sockaddr* to,
                                         socklen_t tolen) {
  for (;;) {
    ssize_t n = ::sendto(fd, b.data(), b.size(), MSG_NOSIGNAL, to, tolen);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

// Messages handed to the kernel in one call at most: the iovec and mmsghdr arrays live on
// the stack.
constexpr std::size_t kBatch = 64;

// What waitWritable can give besides an errno: the time limit ran out, or the sink was
// closed meanwhile.
constexpr int kTimedOut = -1;
constexpr int kCancelled = -2;

// Writes all the messages back to back with gathering sendmsg calls (MSG_NOSIGNAL), going on
// after partial writes and interruptions. On a non-blocking socket that has no room,
// wait(done) is asked for room, done being the bytes written so far; it gives 0 when there is
// some, else the error to stop with. Returns the bytes written and the errno (or kTimedOut,
// kCancelled) of the failure (0 when all went).
template <typename Wait>
std::pair<std::size_t, int> sendAllStream(int fd, std::span<const std::string_view> msgs,
                                          Wait&& wait) {
  std::size_t total = 0;
  for (auto m : msgs) total += m.size();
  std::size_t done = 0;
  std::size_t first = 0, skip = 0;  // the first message not yet all written, and its bytes written
  while (done < total) {
    iovec iov[kBatch];
    std::size_t cnt = 0;
    for (std::size_t j = first; j < msgs.size() && cnt < kBatch; ++j) {
      std::size_t off = j == first ? skip : 0;
      if (msgs[j].size() == off) continue;
      iov[cnt].iov_base = const_cast<char*>(msgs[j].data() + off);
      iov[cnt].iov_len = msgs[j].size() - off;
      ++cnt;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = cnt;
    ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int e = wait(done); e != 0) return {done, e};
        continue;
      }
      return {done, errno};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t rest = msgs[first].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      ++first;
      skip = 0;
    }
  }
  return {done, 0};
}

// ---- Unix stream sink ----

class unixclient final : public Client {
 public:
  unixclient(std::string path, Duration write_limit)
      : dst_(std::move(path)),
        limit_(write_limit),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~unixclient() override {
    (void)Close();
    if (wake_ >= 0) ::close(wake_);
  }

  // Ends a write waiting for room at once (it fails with "use of closed network connection"),
  // then closes under the mutex.
  Status Close() override {
    closing_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    std::lock_guard<std::mutex> l(mux_);
    closeConnLocked();
    dst_.reset();
    return Ok();
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard<std::mutex> l(mux_);
    closeConnLocked();
  }

  WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(mux_);
    if (conn_ < 0) {
      if (!dst_) return {0, Error("UnixClient.Write: closed")};
      conn_ = dial(*dst_);
      if (conn_ < 0) return {0, Error("UnixClient.Write: cannot connect")};
    }
    if (bytes.empty()) return {0, std::nullopt};
    auto [n, e] = sendLocked(std::span<const std::string_view>(&bytes, 1), {});
    if (e == 0 && n == bytes.size()) return {n, std::nullopt};
    closeConnLocked();
    return {n, failure(e, n, bytes.size())};
  }

  BatchResult WriteMessages(std::span<const std::string_view> msgs) override {
    return WriteGroups(msgs, {});
  }

  BatchResult WriteGroups(std::span<const std::string_view> msgs,
                          std::span<const std::size_t> ends) override {
    if (msgs.empty()) return {};
    std::lock_guard<std::mutex> l(mux_);
    if (conn_ < 0) {
      if (!dst_) return {0, {0, Error("UnixClient.Write: closed")}};
      conn_ = dial(*dst_);
      if (conn_ < 0) return {0, {0, Error("UnixClient.Write: cannot connect")}};
    }
    auto [n, e] = sendLocked(msgs, ends);
    // The message the stream stopped in, and how much of it went.
    std::size_t i = 0, before = 0;
    while (i < msgs.size() && before + msgs[i].size() <= n) {
      before += msgs[i].size();
      ++i;
    }
    if (i == msgs.size()) return {i, {}};
    closeConnLocked();
    return {i, {n - before, failure(e, n - before, msgs[i].size())}};
  }

 private:
  // One call's writes, which wait for room in the socket at most the write limit for each
  // group of messages (those before ends[0], then up to ends[1], ...; the rest the last),
  // counted from when the group before it has gone whole, and no longer once Close has begun.
  std::pair<std::size_t, int> sendLocked(std::span<const std::string_view> msgs,
                                         std::span<const std::size_t> ends) {
    // Where each group ends, in bytes.
    std::size_t group_end = 0, next = 0, at = 0;
    auto advance = [&] {
      const std::size_t stop = next < ends.size() ? std::min(ends[next], msgs.size()) : msgs.size();
      for (; at < stop; ++at) group_end += msgs[at].size();
      ++next;
    };
    advance();
    auto deadline = std::chrono::steady_clock::now() + limit_;
    return sendAllStream(conn_, msgs, [&](std::size_t done) -> int {
      if (done >= group_end) {
        while (done >= group_end && at < msgs.size()) advance();
        deadline = std::chrono::steady_clock::now() + limit_;
      }
      for (;;) {
        if (closing_.load(std::memory_order_acquire)) return kCancelled;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return kTimedOut;
        // Whole milliseconds, rounded up, so that the wait never ends before the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p[2] = {{conn_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        const int r =
            ::poll(p, wake_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
        if (r < 0 && errno != EINTR) return errno;
        if (r > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) return 0;  // sendmsg tells
      }
    });
  }

  // The error of a write that stopped after n of len bytes, with errno e (0: a short write).
  Error failure(int e, std::size_t n, std::size_t len) const {
    if (e == kTimedOut) return Error(fmt::format("write unix {}: i/o timeout", *dst_));
    if (e == kCancelled)
      return Error(fmt::format("write unix {}: use of closed network connection", *dst_));
    if (e != 0) return Error(fmt::format("write unix {}: {}", *dst_, errnoText(e)));
    return Error(
        fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", n, len));
  }

  // A connected stream socket, or -1. The connect does not wait: a listener whose backlog
  // is full refuses at once, as one that is not there. The socket stays non-blocking: a
  // write that finds no room waits in poll, within the write limit.
  static int dial(const std::string& path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void closeConnLocked() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  std::mutex mux_;
  std::optional<std::string> dst_;  // guarded by mux_; none once closed
  int conn_ = -1;                   // guarded by mux_
  const Duration limit_;
  const int wake_;  // an eventfd that Close makes readable; -1 when none could be made
  std::atomic<bool> closing_{false};
};

// ---- UDP sink ----

class udpclient final : public Client {
 public:
  udpclient(int fd, sockaddr_storage dst, socklen_t len) : conn_(fd), dst_(dst), dstlen_(len) {}
  ~udpclient() override { (void)Close(); }

  Status Close() override {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    return Ok();
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view bytes) override {
    if (conn_ < 0) return {0, Error("UDPClient.Write: closed")};
    auto [n, e] = sendDatagram(conn_, bytes, reinterpret_cast<const sockaddr*>(&dst_), dstlen_);
    if (e != 0) return {n, Error(fmt::format("write udp {}: {}", dstText(), errnoText(e)))};
    return {n, std::nullopt};
  }

  // One sendmmsg for up to 64 datagrams. The kernel stops at a datagram it cannot send and
  // reports only those before it; the next call begins with that one and gets its error.
  BatchResult WriteMessages(std::span<const std::string_view> msgs) override {
    if (msgs.empty()) return {};
    if (conn_ < 0) return {0, {0, Error("UDPClient.Write: closed")}};
    std::size_t i = 0;
    while (i < msgs.size()) {
      mmsghdr hdr[kBatch];
      iovec iov[kBatch];
      std::size_t cnt = std::min(kBatch, msgs.size() - i);
      for (std::size_t k = 0; k < cnt; ++k) {
        iov[k].iov_base = const_cast<char*>(msgs[i + k].data());
        iov[k].iov_len = msgs[i + k].size();
        hdr[k] = {};
        hdr[k].msg_hdr.msg_name = &dst_;
        hdr[k].msg_hdr.msg_namelen = dstlen_;
        hdr[k].msg_hdr.msg_iov = &iov[k];
        hdr[k].msg_hdr.msg_iovlen = 1;
      }
      int n = ::sendmmsg(conn_, hdr, static_cast<unsigned>(cnt), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = n < 0 ? errno : EIO;
        return {i, {0, Error(fmt::format("write udp {}: {}", dstText(), errnoText(e)))}};
      }
      i += static_cast<std::size_t>(n);
    }
    return {msgs.size(), {}};
  }

 private:
  std::string dstText() const {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (dst_.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&dst_);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
      return fmt::format("{}:{}", host, port);
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&dst_);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }

  int conn_;
  sockaddr_storage dst_;
  socklen_t dstlen_;
};

// ---- In-memory sink ----

std::mutex g_dummy_mu;
std::string& dummyBuffer() {
  static std::string* b = new std::string();  // lives for the whole process
  return *b;
}

class dummyClient final : public Client {
 public:
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(g_dummy_mu);
    auto& b = dummyBuffer();
    b.append(bytes);
    if (!bytes.empty() && bytes.back() != '\n') b.push_back('\n');
    return {bytes.size(), std::nullopt};
  }
};

}  // namespace

BatchResult Client::WriteGroups(std::span<const std::string_view> msgs,
                                std::span<const std::size_t>) {
  return WriteMessages(msgs);
}

BatchResult Client::WriteMessages(std::span<const std::string_view> msgs) {
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    WriteResult r = Write(msgs[i]);
    if (r.err || r.written < msgs[i].size()) return {i, std::move(r)};
  }
  return {msgs.size(), {}};
}

const Error& ErrSocketTypeNotSupported() {
  static const Error* e = new Error("socket type not supported by OS", "aggregator.socket_type");
  return *e;
}

std::string TakeDummyBuffer() {
  std::lock_guard<std::mutex> l(g_dummy_mu);
  std::string out;
  out.swap(dummyBuffer());
  return out;
}

Result<ClientPtr> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    (void)TakeDummyBuffer();
    return ClientPtr(new dummyClient());
  }
  if (network == "udp" || network == "udp4" || network == "udp6")
    return UDPClient(network, address);
  if (network == "unix") return UnixClient(std::string(address));
  if (network == "auto")
    return NewClient(!address.empty() && address.front() == '/' ? "unix" : "udp", address);
  throw Crash(fmt::format("unsupported network type: {}", network));
}

ClientPtr UnixClient(std::string path, Duration write_limit) {
  return ClientPtr(new unixclient(std::move(path), write_limit));
}

Result<ClientPtr> UDPClient(std::string_view network, std::string_view address) {
  // The socket: IPv6 with IPv4-mapped addresses for "udp" (IPv4 alone where IPv6 is off).
  int family = network == "udp4" ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && network == "udp") {
    family = AF_INET;
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Errf("listen {} :0: socket: {}", network, errnoText(errno));
  auto fail = [&](std::string msg) -> Result<ClientPtr> {
    ::close(fd);
    return Err(std::move(msg));
  };
  if (family == AF_INET6) {
    int v6only = network == "udp6" ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0)
      return fail(fmt::format("listen {} :0: setsockopt: {}", network, errnoText(errno)));
  }
  sockaddr_storage local{};
  socklen_t locallen;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    locallen = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    locallen = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), locallen) < 0)
    return fail(fmt::format("listen {} :0: bind: {}", network, errnoText(errno)));

  // The destination, resolved once.
  auto hp = xnet::proxy::SplitHostPort(address);
  if (!hp) return fail(hp.error().message());
  auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  if (family == AF_INET) hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return fail(fmt::format("lookup {} {}: {}", network, address, why));
  }
  // Prefer IPv4 for "udp", as for the address "localhost".
  const addrinfo* pick = res;
  if (hints.ai_family == AF_UNSPEC)
    for (const addrinfo* p = res; p; p = p->ai_next)
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
  sockaddr_storage dst{};
  socklen_t dstlen;
  if (family == AF_INET6 && pick->ai_family == AF_INET) {
    // An IPv4 destination from the IPv6 socket: the mapped form ::ffff:a.b.c.d.
    auto* v4 = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    auto* a = reinterpret_cast<sockaddr_in6*>(&dst);
    a->sin6_family = AF_INET6;
    a->sin6_port = v4->sin_port;
    a->sin6_addr.s6_addr[10] = 0xff;
    a->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    dstlen = sizeof *a;
  } else {
    std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
    dstlen = pick->ai_addrlen;
  }
  ::freeaddrinfo(res);
  return ClientPtr(new udpclient(fd, dst, dstlen));
}

}  // namespace qn::core::aggregator
