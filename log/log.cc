#include "log/log.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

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

std::string LostLinesText(uint64_t n, std::string_view reason) {
  return fmt::format("{} log {} lost: {}\n", n, n == 1 ? "line" : "lines", reason);
}

// One line handed to the writer task.
struct LineWriter::Entry {
  std::string line;
  size_t stamp = 0;  // length of the date and time at the head of line
  std::shared_ptr<Sink> sink;
  uint64_t lost_before = 0;  // lines lost between the line queued before this one and this one
  bool finished = false;     // written, failed or dropped; guarded by Queue::mu
  Signal done;               // closed once finished
};

struct LineWriter::Queue {
  std::mutex mu;  // guards everything below; never held while a sink writes
  std::condition_variable work;
  std::deque<std::shared_ptr<Entry>> waiting;  // handed over, not yet taken by the writer task
  bool busy = false;                           // the writer task is inside a sink's write
  Sink* in_write = nullptr;                    // the sink of that write, while busy
  // A line's wait ran out while the writer task was inside a write; lines are dropped at
  // once until that write returns.
  bool stalled = false;
  bool stopping = false;
  // No writer task (the child of a fork, where starting threads is not safe everywhere):
  // the tasks that log write the lines themselves, one at a time.
  bool inline_writes = false;
  uint64_t lost_after = 0;  // lines lost after the last one in waiting (or since the last queued)
  std::string lost_reason;
  std::unique_ptr<std::thread> task;
  // Set when a line for another sink came while a write stayed stuck: that line and every
  // later one go to the successor, which has a writer task of its own, and this queue's task
  // ends once its write returns. Written under mu, once.
  Queue* successor = nullptr;
  // The queue this one took over from, kept until the logger goes, whose task may still be
  // inside its write.
  std::unique_ptr<Queue> retired;
  // The sinks a retired queue's task is still inside a write of: their lines are dropped at
  // once, as they would be in that queue, rather than written beside the stuck write.
  std::vector<Sink*> held_back;

  // Counts n lost lines just before waiting[at] (after the last one when at is the size).
  void lose(size_t at, uint64_t n, std::string reason) {
    if (at < waiting.size())
      waiting[at]->lost_before += n;
    else
      lost_after += n;
    lost_reason = std::move(reason);
  }
};

namespace {
std::string stallReason() {
  return fmt::format(
      "the output took no line within {}s",
      std::chrono::duration_cast<std::chrono::seconds>(LineWriter::kLineWait).count());
}
}  // namespace

LineWriter::LineWriter(Clock& wait_clock)
    : sink_(std::make_shared<FdSink>(2)), wait_clock_(wait_clock), queue_(new Queue()) {}

LineWriter::~LineWriter() {
  Queue* q = queue_.load();
  // Every task ends before any queue goes: a retired task whose write failed counts its line
  // in the queue that took over.
  for (Queue* p = q; p != nullptr; p = p->retired.get()) {
    std::unique_ptr<std::thread> task;
    {
      std::lock_guard<std::mutex> l(p->mu);
      p->stopping = true;
      task = std::move(p->task);
    }
    p->work.notify_all();
    if (task) task->join();
  }
  delete q;
}

// A retired task's write to sink returned: the queues from q on take the sink's lines again,
// and the newest counts the n lines (if any) that the write lost.
void LineWriter::handBack(Queue* q, Sink* sink, uint64_t n, std::string reason) {
  std::unique_lock<std::mutex> l(q->mu);
  for (;;) {
    auto it = std::find(q->held_back.begin(), q->held_back.end(), sink);
    if (it != q->held_back.end()) q->held_back.erase(it);
    if (q->successor == nullptr) break;
    Queue* next = q->successor;
    l.unlock();
    q = next;
    l = std::unique_lock<std::mutex>(q->mu);
  }
  if (n > 0) q->lose(0, n, std::move(reason));
}

LineWriter::Queue* LineWriter::takeOver(Queue* old, std::unique_lock<std::mutex>& l,
                                        std::vector<std::shared_ptr<Entry>>& dropped) {
  auto* q = new Queue();
  q->inline_writes = old->inline_writes;
  // The lines waiting behind the stuck write are dropped, as they would be at the end of
  // their wait, and counted with those lost before them, for the new queue's first line.
  uint64_t lost = std::exchange(old->lost_after, 0);
  for (std::shared_ptr<Entry>& e : old->waiting) {
    lost += e->lost_before + 1;
    e->finished = true;
    dropped.push_back(std::move(e));
  }
  old->waiting.clear();
  q->lost_after = lost;
  q->lost_reason = old->lost_reason;
  q->held_back = old->held_back;
  q->held_back.push_back(old->in_write);
  old->successor = q;
  old->stopping = true;
  q->retired.reset(old);
  std::unique_lock<std::mutex> nl(q->mu);
  queue_.store(q, std::memory_order_release);
  l.unlock();
  old->work.notify_all();
  l = std::move(nl);
  return q;
}

// Takes the first line waiting and writes it (after the count of the lines lost before it)
// with the queue's lock released; l holds q.mu on entry and on return.
void LineWriter::writeFront(Queue& q, std::unique_lock<std::mutex>& l) {
  std::shared_ptr<Entry> e = std::move(q.waiting.front());
  q.waiting.pop_front();
  std::string count;
  if (e->lost_before > 0)
    count = e->line.substr(0, e->stamp) + LostLinesText(e->lost_before, q.lost_reason);
  q.busy = true;
  q.in_write = e->sink.get();
  l.unlock();
  uint64_t lost = 0;
  Status st = Ok();
  if (!count.empty()) st = e->sink->TryWrite(count);
  if (!st) {
    lost = e->lost_before + 1;  // still failing: this line is lost too, the count waits
  } else if (st = e->sink->TryWrite(e->line); !st) {
    lost = 1;
  }
  l.lock();
  q.busy = false;
  q.in_write = nullptr;
  q.stalled = false;
  Queue* newer = q.successor;
  if (lost > 0 && newer == nullptr) q.lose(0, lost, st.error().message());
  e->finished = true;
  l.unlock();
  if (newer != nullptr) handBack(newer, e->sink.get(), lost, lost > 0 ? st.error().message() : "");
  e->done.Close();
  e.reset();  // the last reference may be this one: the entry goes without the lock held
  l.lock();
}

// The writer task: takes the lines in turn.
void LineWriter::run(Queue* q) {
  std::unique_lock<std::mutex> l(q->mu);
  for (;;) {
    q->work.wait(l, [q] { return q->stopping || !q->waiting.empty(); });
    if (q->waiting.empty()) return;
    writeFront(*q, l);
  }
}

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
  auto e = std::make_shared<Entry>();
  std::string& line = e->line;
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
  e->stamp = line.size();  // the date and time, which the count line shares
  if (f.source) line += fmt::format("{}:{}: ", shortFile(loc.file_name()), loc.line());
  line += msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  e->sink = std::move(sink);

  Queue* q = nullptr;
  std::vector<std::shared_ptr<Entry>> dropped;  // by a take-over, told once the lock is let go
  {
    std::unique_lock<std::mutex> l;
    for (;;) {
      q = queue_.load(std::memory_order_acquire);
      l = std::unique_lock<std::mutex>(q->mu);
      if (q->successor == nullptr) break;  // taken over while this task waited for the lock
    }
    const bool held_back =
        std::find(q->held_back.begin(), q->held_back.end(), e->sink.get()) != q->held_back.end();
    // A write stuck on one sink must not hold the lines of another (standard error a full
    // pipe when the log file is set up): they get a writer task of their own.
    if (q->stalled && !held_back && e->sink.get() != q->in_write) q = takeOver(q, l, dropped);
    if (q->stalled || held_back) {
      q->lose(q->waiting.size(), 1, stallReason());
      return;
    }
    e->lost_before = std::exchange(q->lost_after, 0);
    q->waiting.push_back(e);
    if (q->inline_writes) {
      // The child of a fork writes on the task that logs: whoever finds no write under way
      // writes every line waiting, the others wait for theirs below.
      if (!q->busy)
        while (!q->waiting.empty()) writeFront(*q, l);
    } else if (!q->task) {
      // The writer task takes no asynchronous signal (the termination signals belong to the
      // signal task), whatever thread happens to log first; faults still reach it.
      sigset_t all, was;
      sigfillset(&all);
      for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&all, sig);
      pthread_sigmask(SIG_BLOCK, &all, &was);
      q->task = std::make_unique<std::thread>(GoJoinable("logWriter", [q] { run(q); }));
      pthread_sigmask(SIG_SETMASK, &was, nullptr);
    }
  }
  for (const std::shared_ptr<Entry>& d : dropped) d->done.Close();
  q->work.notify_one();
  if (wait_clock_.WaitAnyUntil({&e->done}, wait_clock_.Mono() + kLineWait) == 0) return;
  std::lock_guard<std::mutex> l(q->mu);
  if (e->finished) return;
  auto it = std::find(q->waiting.begin(), q->waiting.end(), e);
  if (it == q->waiting.end()) {
    // The writer task is inside this line's write: it counts the line if the write fails.
    q->stalled = true;
    return;
  }
  // Still waiting behind another line: the writer task is stuck in that one's write (or
  // was not scheduled for all that time).
  if (q->busy) q->stalled = true;
  const size_t at = static_cast<size_t>(it - q->waiting.begin());
  const uint64_t n = e->lost_before + 1;
  q->waiting.erase(it);
  q->lose(at, n, stallReason());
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

// A fork copies the line writer's state but not its writer task: the child starts afresh
// with a queue of its own (the parent's lines are the parent's to write) that the tasks
// logging write themselves, and the locks are held across the fork so that the child finds
// them in a known state.
struct WriterForkHandlers {
  // The queue whose lock prepare took (one taken over meanwhile stays the one to unlock).
  static inline LineWriter::Queue* locked = nullptr;
  static void prepare() {
    LineWriter& w = Writer();
    w.mu_.lock();
    locked = w.queue_.load();
    locked->mu.lock();
  }
  static void parent() {
    LineWriter& w = Writer();
    locked->mu.unlock();
    w.mu_.unlock();
  }
  static void child() {
    LineWriter& w = Writer();
    // The old queue stays as it is: its condition variable and signals may still name the
    // parent's waiting threads, which do not exist here.
    auto* q = new LineWriter::Queue();
    q->inline_writes = true;
    w.queue_.store(q);
    w.mu_.unlock();
  }
};

LineWriter& Writer() {
  static LineWriter* w = [] {
    auto* p = new LineWriter();  // lives for the whole process
    pthread_atfork(&WriterForkHandlers::prepare, &WriterForkHandlers::parent,
                   &WriterForkHandlers::child);
    return p;
  }();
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
