#include "agents/common/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "base/clock/clock.h"
#include "base/task/task.h"
#include "core/os/os.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qn::agents::common {

UnixConn::~UnixConn() { ::close(fd_); }

void UnixConn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<size_t> UnixConn::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return Errf("read: {}", std::strerror(errno));
  }
}

Status UnixConn::ReadFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    QN_ASSIGN_OR_RETURN(size_t r, Read(p + done, n - done));
    if (r == 0) return done == 0 ? Err("EOF") : Err("unexpected EOF");
    done += r;
  }
  return Ok();
}

Status UnixConn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return Ok();
}

namespace {
int (*g_chmod)(const char*, mode_t) = ::chmod;
std::mutex g_hook_mu;
std::function<void()> g_run_hook;

// A signal that several parties may raise; closed exactly once.
struct multicloseChan {
  explicit multicloseChan(std::string n) : Name(std::move(n)) {}
  void close() {
    if (exiting.fetch_add(1) == 0) Ch.Close();
  }
  bool raised() const { return exiting.load() != 0; }
  Signal Ch;
  std::atomic<uint32_t> exiting{0};
  std::string Name;
};

// A listening Unix socket whose Accept can be woken by Close.
class listener {
 public:
  ~listener() {
    Close();
    if (fd_ >= 0) ::close(fd_);
    if (ev_ >= 0) ::close(ev_);
  }
  Status Listen(const std::string& path) {
    path_ = path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Errf("listen unix {}: path too long", path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Errf("listen unix {}: socket: {}", path, std::strerror(errno));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return Errf("listen unix {}: bind: {}", path, std::strerror(errno));
    bound_ = true;
    // Only the owner's processes may connect; nobody can before listen() below.
    if (g_chmod(path.c_str(), 0700) != 0)
      return Err(Error(fmt::format("chmod {}: {}", path, std::strerror(errno)), "mode"));
    if (::listen(fd_, 16) != 0) return Errf("listen unix {}: {}", path, std::strerror(errno));
    ev_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev_ < 0) return Errf("eventfd: {}", std::strerror(errno));
    return Ok();
  }
  Result<int> Accept() {
    for (;;) {
      if (closed_.load()) return Err("accept: use of closed network connection");
      pollfd p[2] = {{fd_, POLLIN, 0}, {ev_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errf("accept: poll: {}", std::strerror(errno));
      }
      if (closed_.load() || (p[1].revents & POLLIN))
        return Err("accept: use of closed network connection");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Errf("accept: {}", std::strerror(errno));
    }
  }
  // Wakes Accept and removes the socket file; idempotent.
  void Close() {
    if (closed_.exchange(true)) return;
    if (ev_ >= 0) {
      uint64_t one = 1;
      (void)!::write(ev_, &one, sizeof one);
    }
    if (bound_) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1, ev_ = -1;
  bool bound_ = false;
  std::atomic<bool> closed_{false};
};

// Whether the lexically cleaned directory part `dir` is "." or "/".
bool dirIsDotOrRoot(std::string_view dir) {
  bool rooted = !dir.empty() && dir[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    std::string_view p = dir.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(p);
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  return parts.empty();
}

struct agentLink : std::enable_shared_from_this<agentLink> {
  std::string path, checkin_name;
  bool active = false;
  std::shared_ptr<Signal> exit_request, exit_confirm;
  std::vector<CommFunc> handlers;  // an emptied entry is a retired handler

  std::mutex mu;  // guards the connections, the restart signal and the handler list
  std::shared_ptr<UnixConn> conn, prev;
  std::shared_ptr<multicloseChan> restart;
  std::shared_ptr<multicloseChan> stop;
  std::shared_ptr<listener> lst;

  // Running handlers (plus an accept in progress); waited on without the mutex.
  std::mutex wg_mu;
  std::condition_variable wg_cv;
  int running = 0;
  void wgAdd(int d) {
    std::lock_guard<std::mutex> l(wg_mu);
    running += d;
    if (running == 0) wg_cv.notify_all();
  }
  void wgWait() {
    std::unique_lock<std::mutex> l(wg_mu);
    wg_cv.wait(l, [&] { return running == 0; });
  }

  uint64_t failures = 0;

  // The previous run's watcher, closed when it has finished: a restarted run waits for it, so
  // nothing of the old run acts on the new one.
  std::shared_ptr<Signal> watcher_done;
  // Set when a run ended by a crash (the runner restarts it); read by that run's watcher after
  // the run's stop signal was raised.
  std::atomic<bool> crashed{false};

  void checkin(const char* status) {
    if (!checkin_name.empty()) agents::checkin::Update(checkin_name, status, "");
  }

  // Drops retired handlers; raises the stop signal when none is left.
  void dropRetired() {
    std::lock_guard<std::mutex> l(mu);
    std::erase_if(handlers, [](const CommFunc& f) { return !f; });
    if (handlers.empty()) stop->close();
  }

  // Starts every handler on the current connection with a new restart signal (under mu).
  void startHandlersLocked(const char* restart_name) {
    if (!conn || stop->raised()) return;
    restart = std::make_shared<multicloseChan>(restart_name);
    for (size_t i = 0; i < handlers.size(); ++i) {
      if (!handlers[i]) continue;
      wgAdd(1);
      Go("linkHandler",
         [this, self = shared_from_this(), i, c = conn, r = restart, f = handlers[i]] {
           CommFuncExitcode k = f(c, r->Ch);
           {
             std::lock_guard<std::mutex> l(mu);
             if (k == 0) {
               c->Close();
               r->close();
             } else if (k == 1) {
               handlers[i] = nullptr;
               if (!active && std::all_of(handlers.begin(), handlers.end(),
                                          [](const CommFunc& h) { return !h; }))
                 stop->close();
             } else {
               c->Close();
               r->close();
               stop->close();
             }
           }
           wgAdd(-1);
         });
    }
  }

  // Ends one run: on the exit request or the run's own stop, closes the listener and the
  // connections, waits for the handlers, and confirms the exit unless the run crashed and is
  // to be restarted (the restarted run's watcher confirms it then).
  void watcher(std::shared_ptr<multicloseChan> my_stop, std::shared_ptr<Signal> done) {
    WaitAny({exit_request.get(), &my_stop->Ch});
    my_stop->close();
    {
      std::lock_guard<std::mutex> l(mu);
      if (lst) lst->Close();
      if (conn) conn->Close();
      if (prev) prev->Close();
      if (restart) restart->close();
    }
    wgWait();
    if (exit_request->Closed() || !crashed.load()) exit_confirm->Close();
    done->Close();
  }

  void passive() {
    // No directory, or the root directory, is refused: the directory part, cleaned of ".",
    // ".." and doubled slashes, must name something below the root ("./ipc", "//ipc" and
    // "a/../ipc" are refused like "ipc" and "/ipc").
    auto slash = path.rfind('/');
    if (slash == std::string::npos || dirIsDotOrRoot(path.substr(0, slash + 1)))
      log::Fatalln("invalid socket path", path);
    std::string dir = path.substr(0, slash);
    if (::unlink(path.c_str()) != 0) {
      if (auto st = core::os::MkdirAll(dir, 0755); !st)
        log::Fatalln("error creating run dir:", st.error().message());
    }
    auto l = std::make_shared<listener>();
    if (auto st = l->Listen(path); !st) {
      if (st.error().code() == "mode") {
        // Never serve a socket that others on the host could reach. The run ends; its
        // watcher confirms the exit.
        log::Warnln("link listener closed:", st.error().message());
        l->Close();
        return;
      }
      log::Fatalln(st.error().message());
    }
    {
      std::lock_guard<std::mutex> g(mu);
      lst = l;
      if (stop->raised()) l->Close();
    }
    while (!stop->raised()) {
      {
        std::lock_guard<std::mutex> g(mu);
        prev = conn;
        conn.reset();
      }
      wgAdd(1);
      auto c = l->Accept();
      {
        std::lock_guard<std::mutex> g(mu);
        if (c) {
          conn = std::make_shared<UnixConn>(*c);
          if (stop->raised()) conn->Close();
        }
        if (prev) {
          prev->Close();
          prev.reset();
        }
      }
      wgAdd(-1);
      wgWait();
      dropRetired();
      if (stop->raised()) break;
      if (!c) {
        checkin("Error");
        if (++failures % 240 == 0) log::Warnln("error accepting connection:", c.error().message());
        RealClock().Sleep(std::chrono::milliseconds(250), &stop->Ch);
        continue;
      }
      checkin("OK");
      std::lock_guard<std::mutex> g(mu);
      startHandlersLocked("restartPassive2");
    }
    l->Close();
  }

  Result<std::shared_ptr<UnixConn>> dial() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Errf("dial unix {}: path too long", path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Non-blocking connect: this runs under the link's mutex, and a peer whose accept queue
    // is full would otherwise hold it (and the owner's exit) for ever. A Unix connect either
    // completes at once or fails with EAGAIN, which counts as a failed dial.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errf("dial unix {}: {}", path, std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      return Errf("dial unix {}: connect: {}", path, std::strerror(e));
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      int e = errno;
      ::close(fd);
      return Errf("dial unix {}: {}", path, std::strerror(e));
    }
    return std::make_shared<UnixConn>(fd);
  }

  void activeLoop() {
    for (;;) {
      wgWait();
      dropRetired();
      Result<std::shared_ptr<UnixConn>> c = Err("not dialled");
      {
        std::lock_guard<std::mutex> g(mu);
        if (conn) conn->Close();
        conn.reset();
        if (restart) restart->close();
        if (!stop->raised()) {
          c = dial();
          if (c) conn = *c;
        }
      }
      if (stop->raised()) break;
      if (!c) {
        checkin("Error");
        if (++failures % 240 == 0) log::Warnln("error dialing connection:", c.error().message());
        RealClock().Sleep(std::chrono::milliseconds(250), &stop->Ch);
        continue;
      }
      checkin("OK");
      std::lock_guard<std::mutex> g(mu);
      startHandlersLocked("restartActive2");
    }
  }

  void run() {
    // A restart begins only once the previous run's watcher is done with its state.
    if (watcher_done) watcher_done->Wait();
    checkin("Started");
    struct ExitMark {
      agentLink* l;
      ~ExitMark() { l->checkin("Exited"); }
    } mark{this};
    failures = 0;
    crashed = false;
    auto my_stop = std::make_shared<multicloseChan>(active ? "intActive" : "intPassive");
    {
      std::lock_guard<std::mutex> g(mu);
      stop = my_stop;
      restart = std::make_shared<multicloseChan>(active ? "restartActive" : "restartPassive");
      lst.reset();
      conn.reset();
      prev.reset();
    }
    // The watcher runs from the start, so every way out of this run (a refused listener, a
    // crash, the end of the handlers) ends in it.
    watcher_done = std::make_shared<Signal>();
    Go("linkWatcher",
       [self = shared_from_this(), my_stop, done = watcher_done] { self->watcher(my_stop, done); });
    struct StopOnReturn {
      agentLink* l;
      int uncaught = std::uncaught_exceptions();
      ~StopOnReturn() {
        l->crashed = std::uncaught_exceptions() > uncaught;
        l->stop->close();
      }
    } raise{this};
    {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> g(g_hook_mu);
        hook = g_run_hook;
      }
      if (hook) hook();
    }
    if (active)
      activeLoop();
    else
      passive();
  }
};

}  // namespace

namespace detail {
void SetChmod(int (*fn)(const char*, mode_t)) { g_chmod = fn ? fn : ::chmod; }
void SetRunHook(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(g_hook_mu);
  g_run_hook = std::move(fn);
}
}  // namespace detail

AgentLink ConnectAgents(const std::string& path, const std::string& checkin_name, bool active,
                        Starter starter, std::vector<CommFunc> handlers) {
  AgentLink out{std::make_shared<Signal>(), std::make_shared<Signal>()};
  if (handlers.empty()) {
    out.exit_confirm->Close();
    return out;
  }
  // The link lives as long as its tasks.
  auto l = std::make_shared<agentLink>();
  l->path = path;
  l->checkin_name = checkin_name;
  l->active = active;
  l->exit_request = out.exit_request;
  l->exit_confirm = out.exit_confirm;
  l->handlers = std::move(handlers);
  auto body = [l] { l->run(); };
  if (starter)
    starter(body);
  else
    Go("agentLink", [body] { robustly::Run(body); });
  return out;
}

}  // namespace qn::agents::common
