// The process-wide levelled logger.
//
// Levels 0 DISABLED .. 7 SOURCE (DEBUG plus the caller's file and line). A line is the
// local date and time, then "[LEVEL] pid[PID] message" when the configured level is INFO or
// higher, else "[LEVEL] message". Each line reaches the output in one write.
//
// Three forms of every operation: plain (operands joined as text::Sprint joins them),
// formatted (an fmt format string) and line (operands joined by blanks):
//   log::Print("x=", 1);  log::Printf("x={}", 1);  log::Println("x", 1);
//
// The level is written under a mutex and read without it; disabled calls return after one
// comparison without formatting (the panic forms excepted). Any thread may log at any time.
// The output is switched once at start-up (UseLogfile, UseSyslog); the swap is still made
// under the line writer's own mutex.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/text/text.h"
#include "log/logfile/logfile.h"

namespace qn::log {

enum LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED" .. "SOURCE"; "" outside 0..7.
std::string_view LevelName(int level);

// Where finished lines go. Write gets one whole line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // The same, saying why the line was not written whole when it was not. The line writer
  // writes through this and counts the lines lost; a sink that cannot fail keeps this one.
  [[nodiscard]] virtual Status TryWrite(std::string_view line) {
    Write(line);
    return Ok();
  }
};

// A sink over a file descriptor. It has no lock of its own: the line writer hands it one
// whole line at a time. A line cut short by a failed write is ended (a newline first) before
// the next one is written.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override { (void)TryWrite(line); }
  [[nodiscard]] Status TryWrite(std::string_view line) override;

 private:
  int fd_;
  bool cut_ = false;
};

// The plain line logger: a header (local date "yyyy/mm/dd ", time "hh:mm:ss ", and in
// source mode "file.cc:123: ") in front of each message, one write per line.
//
// Lines reach the sink through one writer task of the logger's own, one after another in
// the order they were handed over, so lines stay whole and no lock is held while a sink
// writes. Output waits until its line is written, but at most kLineWait: a sink that takes
// no line for that long (a pipe nobody drains, a hung file system) has its line dropped,
// and while the write it is stuck in has not returned, every further line is dropped at
// once. So a task waits on the log at most kLineWait, and only once per stall; a process on
// its way out (a FATAL line, the exit line) ends about kLineWait after its last line at the
// latest. A line for another sink than the one of the stuck write (the output switched
// meanwhile) is not dropped: it and the lines after it get a writer task of their own, and
// lines for the stuck sink are dropped until its write returns.
//
// A line the sink could not write is dropped, and counted: the first line written after
// one or more were lost is preceded by the line "N log lines lost: REASON" ("1 log line
// lost: REASON" for one; REASON the last failure's text, under the same date and time as
// the line it precedes).
class LineWriter {
 public:
  struct Flags {
    bool date = true;
    bool time = true;
    bool source = false;
  };
  // How long a line waits for its sink before it is dropped.
  static constexpr Duration kLineWait = std::chrono::seconds(1);

  // wait_clock times each line's wait for its sink.
  explicit LineWriter(Clock& wait_clock = RealClock());
  // The sinks' writes under way, if any, must return: the writer tasks are joined.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Output(std::string_view msg,
              const std::source_location& loc = std::source_location::current());
  void SetSink(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> GetSink();
  Flags GetFlags();
  void SetFlags(Flags f);
  // Tests pin the time of the header.
  void SetClock(Clock* clock);

 private:
  struct Entry;
  struct Queue;
  friend struct WriterForkHandlers;
  static void run(Queue* q);
  static void writeFront(Queue& q, std::unique_lock<std::mutex>& l);
  static void handBack(Queue* q, Sink* sink, uint64_t n, std::string reason);
  // Hands the lines over to a new queue, with a writer task of its own, while the task of
  // old (l holds its lock) stays stuck in a write; l then holds the new queue's lock. The
  // lines waiting in old are dropped (their entries go to dropped, to be told).
  Queue* takeOver(Queue* old, std::unique_lock<std::mutex>& l,
                  std::vector<std::shared_ptr<Entry>>& dropped);

  std::mutex mu_;  // guards the settings below
  std::shared_ptr<Sink> sink_;
  Flags flags_;
  Clock* clock_ = nullptr;
  Clock& wait_clock_;
  // The lines handed over and the writer task. Replaced (the old one left alone) in the
  // child of a fork, where the writer task does not exist.
  std::atomic<Queue*> queue_;
};

// "N log lines lost: REASON\n", "1 log line lost: REASON\n" for one.
std::string LostLinesText(uint64_t n, std::string_view reason);

// The process-wide line writer (the aggregator link's plain logger, the fatal exits).
LineWriter& Writer();

// Clamps to 0..7; 7 stores 6 and turns the source position on, anything else turns it off.
void SetLevel(int level);
int GetLevel();

// Switches the output to a size-rotated log file, keeping the format flags. On failure the
// logger is left as it was.
[[nodiscard]] Status UseLogfile(const std::string& path, const logfile::Options& opts = {});
// Switches the output to the local syslog daemon (priority 6: facility kern, severity info)
// under `tag`, without date and time in the header. On failure the logger is left as it was.
[[nodiscard]] Status UseSyslog(const std::string& tag);
// The syslog socket path ("/dev/log" unless changed; tests point it elsewhere).
void SetSyslogPath(std::string path);

// A sink writing one syslog record per line to a local Unix socket (datagram, or stream
// when the daemon listens that way), reconnecting once when a send fails. A daemon that takes
// no record for half a second stalls nobody: records are dropped until it takes one again.
class SyslogSink final : public Sink {
 public:
  // How long Dial keeps retrying a stream daemon whose accept queue is full, and how often.
  static constexpr Duration kDialPatience = std::chrono::seconds(2);
  static constexpr Duration kDialRetryEvery = std::chrono::milliseconds(50);

  // Connects to the daemon at `path`; a full accept queue is retried for kDialPatience
  // (waiting on `clock`, the real clock when null) before it counts as an error.
  [[nodiscard]] static Result<std::shared_ptr<SyslogSink>> Dial(std::string path, std::string tag,
                                                                int priority,
                                                                Clock* clock = nullptr);
  ~SyslogSink() override;
  void Write(std::string_view line) override { (void)TryWrite(line); }
  // A record dropped (the daemon stalled or gone) is an error.
  [[nodiscard]] Status TryWrite(std::string_view line) override;

 private:
  SyslogSink(std::string path, std::string tag, int priority)
      : path_(std::move(path)), tag_(std::move(tag)), priority_(priority) {}
  // One attempt, datagram first, then stream; `again` (when given) tells whether the only
  // thing in the way was a stream daemon's full accept queue.
  Status connect(bool* again = nullptr);
  enum SendResult { kSent, kStalled, kFailed };
  SendResult sendRecord(std::string_view out);
  std::mutex mu_;
  std::string path_, tag_;
  int priority_;
  int fd_ = -1;
  bool stream_ = false;
  bool stalled_ = false;  // the daemon stopped taking records; drop without waiting
};

// A sink over a rotating log file; serialises its writes.
class LogfileSink final : public Sink {
 public:
  explicit LogfileSink(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { (void)TryWrite(line); }
  [[nodiscard]] Status TryWrite(std::string_view line) override;

 private:
  std::mutex mu_;
  std::unique_ptr<logfile::Writer> w_;
};

namespace detail {
// Writes one message at `level` (tag = level name) with the line format.
void Emit(int level_tag, std::string_view msg, const std::source_location& loc);
[[noreturn]] void ExitFatal();
[[noreturn]] void RaisePanic(std::string msg);
extern std::atomic<int> g_level;
inline bool Enabled(int threshold) { return g_level.load(std::memory_order_relaxed) > threshold; }
}  // namespace detail

// A format string that remembers where it was written.
template <typename... A>
struct Fmt {
  template <typename S>
  consteval Fmt(const S& s, std::source_location l = std::source_location::current())
      : f(s), loc(l) {}
  fmt::format_string<A...> f;
  std::source_location loc;
};

#define QN_LOG_FORMS(NAME, THRESH, TAG, TAIL)                                             \
  template <typename... A>                                                                \
  struct NAME {                                                                           \
    NAME(const A&... a, std::source_location loc = std::source_location::current()) {     \
      if (detail::Enabled(THRESH)) detail::Emit(TAG, text::Sprint(a...), loc);            \
      TAIL;                                                                               \
    }                                                                                     \
  };                                                                                      \
  template <typename... A>                                                                \
  NAME(const A&...) -> NAME<A...>;                                                        \
  template <typename... A>                                                                \
  struct NAME##ln {                                                                       \
    NAME##ln(const A&... a, std::source_location loc = std::source_location::current()) { \
      if (detail::Enabled(THRESH)) detail::Emit(TAG, text::Sprintln(a...), loc);          \
      TAIL;                                                                               \
    }                                                                                     \
  };                                                                                      \
  template <typename... A>                                                                \
  NAME##ln(const A&...)->NAME##ln<A...>;                                                  \
  template <typename... A>                                                                \
  void NAME##f(Fmt<std::type_identity_t<A>...> f, A&&... a) {                             \
    if (detail::Enabled(THRESH))                                                          \
      detail::Emit(TAG, fmt::format(f.f, std::forward<A>(a)...), f.loc);                  \
    TAIL;                                                                                 \
  }

QN_LOG_FORMS(Debug, 5, kDebug, (void)0)
QN_LOG_FORMS(Warn, 2, kWarn, (void)0)
QN_LOG_FORMS(Print, 3, kInfo, (void)0)
QN_LOG_FORMS(Fatal, 0, kFatal, detail::ExitFatal())
#undef QN_LOG_FORMS

// Panic forms format whether written or not and raise a crash with the message.
template <typename... A>
struct Panic {
  [[noreturn]] Panic(const A&... a, std::source_location loc = std::source_location::current()) {
    std::string m = text::Sprint(a...);
    if (detail::Enabled(1)) detail::Emit(kFatal, m, loc);
    detail::RaisePanic(std::move(m));
  }
};
template <typename... A>
Panic(const A&...) -> Panic<A...>;
template <typename... A>
struct Panicln {
  [[noreturn]] Panicln(const A&... a, std::source_location loc = std::source_location::current()) {
    std::string m = text::Sprintln(a...);
    if (detail::Enabled(1)) detail::Emit(kFatal, m, loc);
    detail::RaisePanic(std::move(m));
  }
};
template <typename... A>
Panicln(const A&...) -> Panicln<A...>;
template <typename... A>
[[noreturn]] void Panicf(Fmt<std::type_identity_t<A>...> f, A&&... a) {
  std::string m = fmt::format(f.f, std::forward<A>(a)...);
  if (detail::Enabled(1)) detail::Emit(kFatal, m, f.loc);
  detail::RaisePanic(std::move(m));
}

// Writes at `level` when the configured level is at least that level.
template <typename... A>
struct Write {
  Write(int level, const A&... a, std::source_location loc = std::source_location::current()) {
    if (detail::g_level.load(std::memory_order_relaxed) >= level && level >= 0 && level <= 7)
      detail::Emit(level, text::Sprint(a...), loc);
  }
};
template <typename... A>
Write(int, const A&...) -> Write<A...>;

namespace detail {
// The first operand of a Logger operation, rendered, with the caller's source position (taken
// where the operand is converted, that is, at the call).
struct Located {
  template <typename T>
  Located(const T& v, std::source_location l = std::source_location::current())
      : op(text::ToOperand(v)), loc(l) {}
  text::Operand op;
  std::source_location loc;
};
}  // namespace detail

// A handle whose operations forward to the package functions of the same names (for code
// that is handed a logger, such as the API client's logger of unexpected replies). Lines
// carry the caller's source position in source mode.
struct Logger {
#define QN_LOGGER_FORMS(NAME, THRESH, TAG, ON_WRITE, AFTER)                                     \
  void NAME(std::source_location loc = std::source_location::current()) {                       \
    std::string m;                                                                              \
    if (detail::Enabled(THRESH)) detail::Emit(TAG, m, loc);                                     \
    AFTER;                                                                                      \
  }                                                                                             \
  template <typename... A>                                                                      \
  void NAME(detail::Located first, const A&... rest) {                                          \
    std::string m = ON_WRITE ? text::JoinPlain({std::move(first.op), text::ToOperand(rest)...}) \
                             : std::string();                                                   \
    if (detail::Enabled(THRESH)) detail::Emit(TAG, m, first.loc);                               \
    AFTER;                                                                                      \
  }                                                                                             \
  void NAME##ln(std::source_location loc = std::source_location::current()) {                   \
    std::string m = text::JoinLine({});                                                         \
    if (detail::Enabled(THRESH)) detail::Emit(TAG, m, loc);                                     \
    AFTER;                                                                                      \
  }                                                                                             \
  template <typename... A>                                                                      \
  void NAME##ln(detail::Located first, const A&... rest) {                                      \
    std::string m = ON_WRITE ? text::JoinLine({std::move(first.op), text::ToOperand(rest)...})  \
                             : std::string();                                                   \
    if (detail::Enabled(THRESH)) detail::Emit(TAG, m, first.loc);                               \
    AFTER;                                                                                      \
  }                                                                                             \
  template <typename... A>                                                                      \
  void NAME##f(Fmt<std::type_identity_t<A>...> f, A&&... a) {                                   \
    std::string m = ON_WRITE ? fmt::format(f.f, std::forward<A>(a)...) : std::string();         \
    if (detail::Enabled(THRESH)) detail::Emit(TAG, m, f.loc);                                   \
    AFTER;                                                                                      \
  }
  QN_LOGGER_FORMS(Debug, 5, kDebug, detail::Enabled(5), (void)0)
  QN_LOGGER_FORMS(Warn, 2, kWarn, detail::Enabled(2), (void)0)
  QN_LOGGER_FORMS(Print, 3, kInfo, detail::Enabled(3), (void)0)
  QN_LOGGER_FORMS(Fatal, 0, kFatal, detail::Enabled(0), detail::ExitFatal())
  // Panic forms format whether written or not and raise a crash with the message.
  QN_LOGGER_FORMS(Panic, 1, kFatal, true, detail::RaisePanic(std::move(m)))
#undef QN_LOGGER_FORMS
};

}  // namespace qn::log
