// Proxy dialers of the HTTP transport.
//
// A Dialer opens a connection to "host:port" and hands it over ready for the caller's
// protocol. This package supplies the SOCKS5 client dialer (RFC 1928, with the
// username/password method of RFC 1929), its construction from a proxy URI (FromURL) or from
// the environment (FromEnvironment: SOCKS_SERVER, ALL_PROXY, all_proxy; NO_PROXY, no_proxy),
// and PerHost, which sends the destinations matched by its bypass rules to another dialer.
// It also holds the plain TCP dialing that every dialer ends in, and the small URI parser
// the proxy settings are read with.
//
// Every wait on the network (connect, the SOCKS exchange) is one poll that ends at the
// Context's deadline or as soon as its cancel signal closes. Nothing here logs; failures
// are returned.
//
// Thread contract: dialers are immutable once made and may be used by any number of tasks at
// once. The direct dialer is replaced once at start-up (SetDirect) before proxies are built;
// Direct and SetDirect may still be called from any thread. A Conn belongs to one task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/error/error.h"
#include "xnet/proxy/ip.h"

namespace qn::xnet::proxy {

using SteadyTime = std::chrono::steady_clock::time_point;

// The code of the error that a wait or a connection's read or write ends with when its
// deadline passes (its text says "i/o timeout"): callers tell a time-out by it, never by
// the text, which may come from a peer as well.
inline constexpr char kDeadlineCode[] = "deadline";

// What network waits may wait for: a deadline and a cancel signal, both optional.
struct Context {
  std::optional<SteadyTime> deadline;
  const Signal* cancel = nullptr;
};

// Lets one poll(2) of the calling thread wait for a socket and a cancel Signal at once:
// while a CancelWake lives, the thread's wake-up descriptor (an eventfd) turns readable
// once the signal is closed. Made and destroyed on the thread that polls; several may live
// at once on one thread (a request and the dial inside it), sharing the descriptor, so a
// wait always checks the signal itself after a wake-up. Fd() is -1 without a signal, or
// when no descriptor could be made (the wait must then look at the signal in slices); a
// CancelWake with a signal is one of its waiters all the same, for as long as it lives.
class CancelWake {
 public:
  explicit CancelWake(const Signal* cancel);
  ~CancelWake();
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;
  int Fd() const { return fd_; }
  // Empties the descriptor: for a wake-up that the waiter's own signal does not explain.
  void Drain() const;
  // One poll for events on fd and for this wake-up, until `until` (none: unbounded; without
  // a descriptor a signal is looked at every 50 ms). True when fd is ready; false when the
  // time ran out, a signal interrupted it or the cancel may have closed: the caller looks
  // at its own limits and signal, then polls again. A failed poll is an error (errno text).
  [[nodiscard]] Result<bool> Poll(int fd, short events, std::optional<SteadyTime> until) const;

 private:
  static void fire(void* self);
  const Signal* cancel_;
  int fd_ = -1;
  Waiter waiter_{&CancelWake::fire, this};
};

// A connected stream socket.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of buf.
  [[nodiscard]] virtual Status Write(std::span<const uint8_t> buf) = 0;
  // Closes the socket; later calls do nothing.
  virtual Status Close() = 0;
  // The socket descriptor (still owned by the Conn); -1 once closed.
  virtual int Fd() const = 0;
  // Bounds the waits of later Reads and Writes.
  virtual void SetContext(const Context& ctx) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A TCP socket (non-blocking underneath; Read and Write wait with poll).
class TcpConn final : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  // Notes both ends' addresses for error texts (call once connected).
  void NoteAddrs();
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] Status Write(std::span<const uint8_t> buf) override;
  Status Close() override;
  int Fd() const override { return fd_; }
  void SetContext(const Context& ctx) override { ctx_ = ctx; }
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  [[nodiscard]] Status wait(short events, const char* op);
  std::string what(const char* op) const;
  int fd_;
  Context ctx_;
  std::string local_, remote_;
};

// Reads exactly buf.size() bytes: "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends later.
[[nodiscard]] Status ReadFull(Conn& c, std::span<uint8_t> buf);

// Connects over "tcp", "tcp4" or "tcp6" to "host:port" (names resolved by the system
// resolver, addresses tried in its order, the time-out shared among them as a plain dialer
// does). timeout 0 means none; keep_alive above 0 turns TCP keep-alive on with that period
// (whole seconds, rounded up).
[[nodiscard]] Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                                    std::string_view address,
                                                    std::chrono::nanoseconds timeout,
                                                    std::chrono::nanoseconds keep_alive);

// "host:port" split as Go's net.SplitHostPort does ("[v6]:port" gives the bare v6 host).
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with brackets around a host that holds a ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A parsed URI (scheme://user:password@host:port/path?query#fragment).
struct URL {
  std::string scheme;  // lower-cased
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // host and port as written ("[::1]:1080")
  std::string path;
  std::string raw_query;
  std::string opaque;  // "scheme:rest" without "//"

  // The host without brackets and port.
  std::string Hostname() const;
  // The port text, or "".
  std::string Port() const;
  // The URI without its user information (safe to print).
  std::string Redacted() const;
};
// Fails with what is wrong; the error never repeats the text (it may hold a password).
[[nodiscard]] Result<URL> ParseURL(std::string_view s);

class Dialer {
 public:
  virtual ~Dialer() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> Dial(const Context& ctx,
                                                           std::string_view network,
                                                           std::string_view address) const = 0;
};
using DialerPtr = std::shared_ptr<const Dialer>;

// The dialer for connections straight to their destination and to a SOCKS server. At
// first a plain TCP dialer without a time-out; the network setup installs its own.
DialerPtr Direct();
void SetDirect(DialerPtr d);

struct Auth {
  std::string User;
  std::string Password;
};

// The SOCKS5 client dialer.
class socks5 final : public Dialer {
 public:
  socks5(std::string addr, std::optional<Auth> auth, DialerPtr forward)
      : addr_(std::move(addr)), auth_(std::move(auth)), forward_(std::move(forward)) {}
  [[nodiscard]] Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                                   std::string_view address) const override;
  const std::string& addr() const { return addr_; }
  const std::optional<Auth>& auth() const { return auth_; }
  const DialerPtr& forward() const { return forward_; }

 private:
  std::string network_ = "tcp";
  std::string addr_;
  std::optional<Auth> auth_;
  DialerPtr forward_;
};

// Sends the destinations matched by its rules to `bypass`, all others to `def`.
class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}
  [[nodiscard]] Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                                   std::string_view address) const override;
  // The dialer for a host (an address or a name).
  const DialerPtr& dialerForRequest(std::string_view host) const;
  // Adds the rules of a comma-separated list: CIDR networks, IP addresses, zones
  // ("*.example.com" or ".example.com") and host names. Only while the PerHost is being made.
  void AddFromString(std::string_view s);

 private:
  DialerPtr def_, bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A dialer for a proxy URI (schemes "socks" and "socks5"; port 1080 when none is given).
[[nodiscard]] Result<DialerPtr> FromURL(const URL* u, DialerPtr forward);
// The SOCKS dialer named by the environment, behind the NO_PROXY rules when there are
// any; Direct() itself when the environment names none.
DialerPtr FromEnvironment();
// The dialer for one variable, or none.
DialerPtr fromEnvironment(const char* name);

}  // namespace qn::xnet::proxy
