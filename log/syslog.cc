#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/log.h"

namespace qn::log {
namespace {
std::mutex g_path_mu;
std::string g_syslog_path = "/dev/log";
}  // namespace

void SetSyslogPath(std::string path) {
  std::lock_guard<std::mutex> l(g_path_mu);
  g_syslog_path = std::move(path);
}

Result<std::shared_ptr<SyslogSink>> SyslogSink::Dial(std::string path, std::string tag,
                                                     int priority, Clock* clock) {
  Clock& c = clock ? *clock : RealClock();
  std::shared_ptr<SyslogSink> s(new SyslogSink(std::move(path), std::move(tag), priority));
  // At start-up a stream daemon may be briefly behind on accepting; that is no reason to
  // give up on it yet. Waiting is fine here and only here: the sink is not installed, so
  // nothing logs behind it and no mutex is held. Write never waits for a connect.
  const MonoTime give_up = c.Mono() + kDialPatience;
  for (;;) {
    bool again = false;
    Status st = s->connect(&again);
    if (st) return s;
    if (!again || c.Mono() >= give_up) return std::unexpected(st.error());
    c.Sleep(kDialRetryEvery);
  }
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

Status SyslogSink::connect(bool* again) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return Errf("syslog: socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  std::string last;
  // Non-blocking: a stream daemon whose accept queue is full would otherwise hold the connect
  // (and every task that logs behind it) until it accepts again; it fails with EAGAIN at
  // once instead. The socket stays non-blocking after: sendRecord bounds its own wait for
  // room (kStallWaitMs, none while the daemon is marked stalled).
  // Checking for 0 alone is right because a Unix connect completes or fails at once and
  // never reports EINPROGRESS; a TCP target would need a poll for the outcome.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errf("syslog: socket: {}", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      stream_ = type == SOCK_STREAM;
      return Ok();
    }
    const int err = errno;
    last = std::strerror(err);
    if (again) *again = err == EAGAIN;
    ::close(fd);
  }
  return Errf("Unix syslog delivery error: {}", last);
}

Status SyslogSink::TryWrite(std::string_view line) {
  // "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE", one record per line.
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string_view msg = line;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string rec = fmt::format("<{}>{} {}[{}]: {}", priority_, stamp, tag_, getpid(), msg);
  std::lock_guard<std::mutex> l(mu_);
  std::string failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) {
      if (Status st = connect(); !st) return st;
    }
    std::string out = stream_ ? rec + "\n" : rec;
    switch (sendRecord(out)) {
      case kSent:
        stalled_ = false;
        return Ok();
      case kStalled:
        stalled_ = true;  // the record is dropped
        return Err("syslog: the daemon takes no records");
      case kFailed:
        failure = std::strerror(errno);
        break;
    }
    ::close(fd_);
    fd_ = -1;
  }
  return Errf("syslog: send: {}", failure);
}

// A daemon that stops reading must not stall every task that logs (nor the exits that log
// on their way out): wait at most kStallWait for room, and while the daemon stays stalled,
// drop records without waiting until one goes through again. Half the line writer's own wait
// for a line, so that the line's task learns within its wait that the record was dropped,
// and why.
SyslogSink::SendResult SyslogSink::sendRecord(std::string_view out) {
  constexpr int kStallWaitMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(LineWriter::kLineWait / 2).count());
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      if (!stream_ && static_cast<size_t>(n) != out.size()) return kFailed;
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int r = stalled_ ? 0 : ::poll(&p, 1, kStallWaitMs);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      // A stream record cut in the middle would run into the next one: start afresh.
      return done > 0 ? kFailed : kStalled;
    }
    return kFailed;
  }
  return kSent;
}

Status LogfileSink::TryWrite(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  // An opening failure is tried again on the next line.
  if (auto r = w_->Write(line); !r) return Err(r.error());
  return Ok();
}

Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  QN_ASSIGN_OR_RETURN(auto w, logfile::Writer::New(path, opts));
  Writer().SetSink(std::make_shared<LogfileSink>(std::move(w)));
  return Ok();
}

Status UseSyslog(const std::string& tag) {
  std::string path;
  {
    std::lock_guard<std::mutex> l(g_path_mu);
    path = g_syslog_path;
  }
  QN_ASSIGN_OR_RETURN(auto sink, SyslogSink::Dial(path, tag, 6));
  auto f = Writer().GetFlags();
  f.date = false;
  f.time = false;
  Writer().SetFlags(f);
  Writer().SetSink(std::move(sink));
  return Ok();
}

}  // namespace qn::log
