// Test-only helpers: a scratch directory, running outside programs, bounded waits and where
// a thread of the test process sleeps, a test CA made with the openssl command-line tool,
// and a loopback HTTP/1.1 server (plain or TLS) inside the test process.
//
// Programs a helper needs (openssl, a proxy) must be installed: a missing one fails the test
// loudly (see RequireProgram), it is never skipped. Everything listens on loopback only.
//
// Thread contract: a LoopbackServer runs its own accept and connection threads; its handler
// is called on them, possibly several at once. Start, Stop and the counters may be called
// from the test's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/error/error.h"

namespace qn::base::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The full path of an installed program, or an error naming the Debian package to add.
[[nodiscard]] Result<std::string> RequireProgram(const std::string& name,
                                                 const std::string& package);

// Runs argv to completion with stdout and stderr captured; an error unless it exits 0.
[[nodiscard]] Result<std::string> RunProgram(const std::vector<std::string>& argv);

// A started outside program (a proxy under test); killed and reaped on destruction.
class Process {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv);
  ~Process();
  int pid() const { return pid_; }

 private:
  explicit Process(int pid) : pid_(pid) {}
  int pid_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port (or the time runs out).
[[nodiscard]] Status WaitForPort(int port,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
// Looks at cond again and again (yielding between looks) until it holds or limit of steady
// time has passed; true when it held. For a condition another thread makes true without
// signalling anything a test could wait on. The default limit leaves room for a loaded
// 2-core machine running sanitizer builds; a fault then fails the test instead of hanging it.
[[nodiscard]] bool Eventually(const std::function<bool()>& cond,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
// Whether thread tid of this process sleeps in the kernel (state S in its stat line): how a
// test knows that a thread has reached a blocking call before it goes on.
bool ThreadSleeps(pid_t tid);
// Whether thread tid of this process sleeps in the kernel inside the system call nr (a SYS_
// number: SYS_write, SYS_rt_sigtimedwait), as its /proc/self/task/TID/syscall line shows.
bool ThreadSleepsIn(pid_t tid, long nr);
// Connects to the Unix stream socket at path once something listens there (within
// Eventually's default bound): the connected descriptor, or -1.
int DialUnix(const std::string& path);
// A loopback TCP port that was free a moment ago.
int FreePort();
// A socket listening on 127.0.0.1 at a port the system picks (stored in port).
[[nodiscard]] Result<int> ListenLoopback(int backlog, int& port);

// A loopback listener whose accept queue is kept full: connects to it hang until the
// connecting side gives up (for dial time-out tests).
class StuckListener {
 public:
  [[nodiscard]] static Result<std::unique_ptr<StuckListener>> Start();
  ~StuckListener();
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  StuckListener() = default;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A CA and a server certificate signed by it, made with the openssl CLI in dir.
struct TestCA {
  std::string ca_cert_pem;  // the CA certificate: the trust root to give a client
  std::string ca_cert_file;
  std::string cert_file;  // the server's certificate
  std::string key_file;   // and its key
};
// The server certificate names `dns` hosts and `ips` addresses (e.g. {"localhost"},
// {"127.0.0.1", "::1"}).
[[nodiscard]] Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& dns,
                                        const std::vector<std::string>& ips);

struct HttpRequestSeen {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
};

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this reply
  // Send no Content-Length: the body ends when the connection closes (implies close).
  bool no_length = false;
};

// A loopback HTTP/1.1 server with keep-alive. Behaviours for time-out tests: kSilent accepts
// and never reads or answers (a TLS server then never finishes a handshake); a handler may
// also block (on a Signal the test closes) to hold back the reply.
class LoopbackServer {
 public:
  enum class Mode { kHttp, kSilent };
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

  struct Options {
    Mode mode = Mode::kHttp;
    std::string host = "127.0.0.1";   // or "::1"
    std::string cert_file, key_file;  // both set: TLS
    Handler handler;
  };
  [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> Start(Options opts);
  ~LoopbackServer();  // stops

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" / "https://[::1]:PORT".
  std::string URL() const;
  int Accepted() const { return accepted_.load(); }
  int Requests() const { return requests_.load(); }
  // Connections served to their end, and those of them whose client ended its TLS with a
  // close_notify between requests (not simply by closing the socket).
  int Ended() const;
  int EndedWithCloseNotify() const;
  // Waits until Ended() reaches n or the limit passes; true when it did.
  bool WaitEnded(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void Stop();

 private:
  LoopbackServer() = default;
  void acceptLoop();
  void serve(int fd);
  Options opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, requests_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  int ended_ = 0, ended_with_notify_ = 0;  // guarded by mu_
  std::vector<std::thread> workers_;
  std::vector<int> conn_fds_;
};

}  // namespace qn::base::testing
