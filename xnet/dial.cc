// The dialer of the transport: connect with a time-out and keep-alive, and the timed
// connection wrapper with its process-wide counters.
#include <sys/socket.h>
#include <time.h>

#include <atomic>

#include "base/clock/clock.h"
#include "base/text/text.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "xnet/xnet.h"

namespace qn::xnet {

namespace {

// Counts every wrapped connection Dial has made and is never decremented; its new value numbers
// the connection in the log head.
std::atomic<uint32_t> g_conns_made{0};
// Goes up once per wrapped connection in Dial and down once in whichever of Close or timedOut
// first flips closed_, so a wrapper is never counted down twice.
std::atomic<uint32_t> g_conns_open{0};
std::atomic<int64_t> g_rw_timeout_ns{0};

// Local time as yyyymmddhhmmss with up to two digits of the second's fraction.
std::string stampNow() {
  auto now = RealClock().Now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  // Hundredths of the current second: 457 ms gives 45, and 5 ms gives 0.
  auto centis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 /
      10;
  tm t{};
  localtime_r(&secs, &t);
  std::string s = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // A zero fraction is left out, and a trailing zero is dropped: 400 ms gives ".4" and 450 ms
  // gives ".45".
  if (centis != 0) {
    std::string frac = fmt::format("{:02}", centis);
    if (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

// A time-out is told by the error's code, so a message that only contains "i/o timeout" does not
// count as one.
bool isTimeout(const Error& e) { return e.code() == proxy::kDeadlineCode; }

}  // namespace

uint32_t ConnsMade() { return g_conns_made.load(); }
uint32_t ConnsOpen() { return g_conns_open.load(); }
const std::atomic<int64_t>& RWTimeout() { return g_rw_timeout_ns; }

toConn::toConn(std::unique_ptr<Conn> conn, std::string head, std::chrono::nanoseconds rw_timeout)
    : conn_(std::move(conn)), head_(std::move(head)), rwTimeout_(rw_timeout) {}

// Closing here counts down an unclosed wrapper when it is released; an earlier Close or time-out
// makes this a no-op for the counter.
toConn::~toConn() { (void)Close(); }

// The deadline (now plus rwTimeout_) is reset only when the uptime value differs from the one
// stored for this direction, so repeated calls within one uptime value set it once.
void toConn::renew(std::atomic<uint32_t>& stored) {
  uint32_t up = core::uptime::Get();
  if (stored.load(std::memory_order_relaxed) == up) return;
  stored.store(up, std::memory_order_relaxed);
  // The wrapped conn keeps one deadline for both directions; the later renewal wins.
  conn_->SetContext({std::chrono::steady_clock::now() + rwTimeout_, nullptr});
}

void toConn::timedOut(const char* dir) {
  // A repeated time-out only logs: the connection was already closed and counted down.
  if (closed_.exchange(1) != 0) {
    log::Println(head_, dir, "timeout");
    return;
  }
  uint32_t open = --g_conns_open;
  log::Println(head_, dir, "timeout, closing;", open, "open");
  (void)conn_->Close();
}

Result<size_t> toConn::Read(std::span<uint8_t> buf) {
  renew(uptimeOnRdDeadline_);
  auto r = conn_->Read(buf);
  if (!r && isTimeout(r.error())) timedOut("read");
  return r;
}

Status toConn::Write(std::span<const uint8_t> buf) {
  renew(uptimeOnWrDeadline_);
  auto r = conn_->Write(buf);
  if (!r && isTimeout(r.error())) timedOut("write");
  return r;
}

Status toConn::Close() {
  if (closed_.exchange(1) == 0) {
    uint32_t open = --g_conns_open;
    log::Debugln(head_, "close;", open, "open");
  }
  return conn_->Close();
}

Result<std::unique_ptr<Conn>> Dial(const proxy::Context* ctx, std::string_view network,
                                   std::string_view address, std::chrono::nanoseconds dial_timeout,
                                   std::chrono::nanoseconds rw_timeout) {
  // Keep-alive is three quarters of the dial time-out: 30 s gives 22.5 s.
  auto keep_alive = std::chrono::nanoseconds(dial_timeout.count() * 3 / 4);
  auto conn =
      proxy::DialTCP(ctx ? *ctx : proxy::Context{}, network, address, dial_timeout, keep_alive);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network, address,
                text::D(dial_timeout), text::D(rw_timeout), conn.error().message());
    return conn;
  }
  // A read/write time-out below 2 ns (0 included) returns the plain connection, uncounted and
  // unwrapped.
  if (rw_timeout < std::chrono::nanoseconds(2)) return conn;
  uint32_t made = ++g_conns_made;
  uint32_t open = ++g_conns_open;
  std::string head = fmt::format("{{conn:{} ({}) addr:{} tout:{}}}", made, stampNow(), address,
                                 text::D(rw_timeout));
  log::Debugln(head, "dial;", open, "open");
  // Linger is the read/write time-out in whole seconds, at least 1: 500 ms and 1 s both give 1,
  // and 5 s gives 5.
  linger lg{1, static_cast<int>(std::max<int64_t>(1, rw_timeout.count() / 1000000000))};
  setsockopt((*conn)->Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  return std::unique_ptr<Conn>(
      std::make_unique<toConn>(std::move(*conn), std::move(head), rw_timeout));
}

Result<std::unique_ptr<Conn>> timeoutCapableDialer::Dial(const proxy::Context& ctx,
                                                         std::string_view network,
                                                         std::string_view address) const {
  // A context with neither deadline nor cancel is passed as null, so Dial uses a default context.
  const proxy::Context* c = (ctx.deadline || ctx.cancel) ? &ctx : nullptr;
  return xnet::Dial(c, network, address, dialTimeout_,
                    std::chrono::nanoseconds(rwTimeout_->load(std::memory_order_relaxed)));
}

}  // namespace qn::xnet
