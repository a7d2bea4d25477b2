// Network setup of the process: the one HTTP transport (see http.h), the dialer with
// time-outs, the timed connection wrapper, and the bind-string operations that read and
// normalise address-and-port texts.
//
// Dial failures are logged at DEBUG and returned. Bind strings never fail loudly: a text
// that does not fit gives an empty result.
//
// Thread contract: everything here may be called from any thread; a Conn (and so a toConn)
// has one reader and one writer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xnet/http.h"
#include "xnet/proxy/proxy.h"

namespace qn::xnet {

using IP = proxy::IP;
using Conn = proxy::Conn;
using Dialer = proxy::Dialer;

// Connects to address over network ("tcp", "tcp4", "tcp6") within dial_timeout, with TCP
// keep-alive every three quarters of it and no parallel IPv4/IPv6 attempts; ctx (or none)
// bounds the wait further. A read-and-write time-out of 2 ns or more wraps the connection
// in a toConn.
[[nodiscard]] Result<std::unique_ptr<Conn>> Dial(const proxy::Context* ctx,
                                                 std::string_view network, std::string_view address,
                                                 std::chrono::nanoseconds dial_timeout,
                                                 std::chrono::nanoseconds rw_timeout);

// The process-wide read-and-write time-out in nanoseconds (0: connections are not wrapped).
const std::atomic<int64_t>& RWTimeout();

// The dialer the transport dials with: Dial with its time-out and the current value of the
// read-and-write time-out; the request's deadline and cancel signal also bound the dial.
class timeoutCapableDialer final : public Dialer {
 public:
  timeoutCapableDialer(std::chrono::nanoseconds dial_timeout,
                       const std::atomic<int64_t>* rw_timeout)
      : dialTimeout_(dial_timeout), rwTimeout_(rw_timeout) {}
  [[nodiscard]] Result<std::unique_ptr<Conn>> Dial(const proxy::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) const override;

 private:
  std::chrono::nanoseconds dialTimeout_;
  const std::atomic<int64_t>* rwTimeout_;
};

// A connection whose read and write deadlines are renewed to now + rw_timeout at most once
// per second of uptime; a time-out closes it. Counted in ConnsMade and ConnsOpen.
class toConn final : public Conn {
 public:
  toConn(std::unique_ptr<Conn> conn, std::string head, std::chrono::nanoseconds rw_timeout);
  ~toConn() override;
  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] Status Write(std::span<const uint8_t> buf) override;
  Status Close() override;
  int Fd() const override { return conn_->Fd(); }
  // Deadlines are this wrapper's own: one set from outside is ignored.
  void SetContext(const proxy::Context&) override {}
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  void renew(std::atomic<uint32_t>& stored);
  void timedOut(const char* dir);
  std::unique_ptr<Conn> conn_;
  std::string head_;
  std::chrono::nanoseconds rwTimeout_;
  std::atomic<uint32_t> uptimeOnRdDeadline_{0};
  std::atomic<uint32_t> uptimeOnWrDeadline_{0};
  std::atomic<uint32_t> closed_{0};
};

// Connections wrapped in a toConn since the start, and those of them still open.
uint32_t ConnsMade();
uint32_t ConnsOpen();

// The built-in root CA bundle (PEM), used instead of the system's roots under
// override-os-certs.
std::string_view BuiltinCABundle();

// An IPv4 or IPv6 address, possibly in brackets; IPv4 (also IPv4-mapped) in 4-byte form.
std::optional<IP> GetIP(std::string_view s);
// The canonical text of GetIP's address, or "".
std::string GetIPStr(std::string_view s);
// "a.b.c.d:port" or "[v6]:port" for an address-and-port text ("0:22" is "[::]:22"), or "".
std::string GetBindStr(std::string_view s);
// Host (brackets dropped) and port of "host:port", or {"", 0}.
std::pair<std::string, int> SplitHostAndPort(std::string_view s);
// GetBindStr's text alone when there is one; else the host resolved by the system resolver,
// one normalised text per address in the resolver's order (empty when nothing fits).
std::vector<std::string> GetOrResolveBindStr(std::string_view s);

}  // namespace qn::xnet
