#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/task/task.h"

namespace qn::log {

namespace detail {
std::atomic<int> g_level{kInfo};
}  // namespace detail

namespace {
std::mutex g_level_mu;

std::string_view shortFile(const char* path) {
  std::string_view s(path);
  auto p = s.rfind('/');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}
}  // namespace

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) return "";
  return kNames[level];
}

Status FdSink::TryWrite(std::string_view line) {
  auto put = [this](std::string_view s) -> Status {
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errf("write fd {}: {}", fd_, std::strerror(errno));
      if (n == 0) return Errf("write fd {}: nothing written", fd_);
      s.remove_prefix(static_cast<size_t>(n));
      cut_ = !s.empty();
    }
    return Ok();
  };
  if (cut_) QN_TRY(put("\n"));
  return put(line);
}

LineWriter::LineWriter() : sink_(std::make_shared<FdSink>(2)) {}

void LineWriter::Output(std::string_view msg, const std::source_location& loc) {
  std::shared_ptr<Sink> sink;
  Flags f;
  Clock* clock;
  {
    std::lock_guard<std::mutex> l(mu_);
    sink = sink_;
    f = flags_;
    clock = clock_;
  }
  std::string line;
  line.reserve(msg.size() + 40);
  if (f.date || f.time) {
    Time now = clock ? clock->Now() : std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm;
    localtime_r(&t, &tm);
    if (f.date)
      line += fmt::format("{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (f.time) line += fmt::format("{:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  const size_t stamp = line.size();  // the date and time, which the count line shares
  if (f.source) line += fmt::format("{}:{}: ", shortFile(loc.file_name()), loc.line());
  line += msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Whole lines, one at a time, on every sink: a descriptor may take a long line in several
  // write(2) calls, and two tasks' pieces must not mix. The settings lock is not held here.
  std::lock_guard<std::mutex> w(write_mu_);
  if (lost_ > 0) {
    std::string count = line.substr(0, stamp);
    count += fmt::format("{} log lines lost: {}\n", lost_, lost_reason_);
    if (Status st = sink->TryWrite(count); !st) {
      // Still failing: this line is lost too, and the count waits for the next one.
      ++lost_;
      lost_reason_ = st.error().message();
      return;
    }
    lost_ = 0;
    lost_reason_.clear();
  }
  if (Status st = sink->TryWrite(line); !st) {
    ++lost_;
    lost_reason_ = st.error().message();
  }
}

void LineWriter::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> l(mu_);
  sink_ = std::move(sink);
}
std::shared_ptr<Sink> LineWriter::GetSink() {
  std::lock_guard<std::mutex> l(mu_);
  return sink_;
}
LineWriter::Flags LineWriter::GetFlags() {
  std::lock_guard<std::mutex> l(mu_);
  return flags_;
}
void LineWriter::SetFlags(Flags f) {
  std::lock_guard<std::mutex> l(mu_);
  flags_ = f;
}
void LineWriter::SetClock(Clock* clock) {
  std::lock_guard<std::mutex> l(mu_);
  clock_ = clock;
}

LineWriter& Writer() {
  static LineWriter* w = new LineWriter();  // lives for the whole process
  return *w;
}

void SetLevel(int level) {
  std::lock_guard<std::mutex> l(g_level_mu);
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  auto f = Writer().GetFlags();
  f.source = level == kSource;
  Writer().SetFlags(f);
  detail::g_level.store(level == kSource ? kDebug : level, std::memory_order_relaxed);
}

int GetLevel() { return detail::g_level.load(std::memory_order_relaxed); }

namespace detail {

void Emit(int level_tag, std::string_view msg, const std::source_location& loc) {
  std::string line;
  if (g_level.load(std::memory_order_relaxed) >= kInfo)
    line = fmt::format("[{}] pid[{}] {}", LevelName(level_tag), getpid(), msg);
  else
    line = fmt::format("[{}] {}", LevelName(level_tag), msg);
  Writer().Output(line, loc);
}

void ExitFatal() { qn::Exit(1); }

void RaisePanic(std::string msg) { throw qn::Crash(std::move(msg)); }

}  // namespace detail
}  // namespace qn::log
