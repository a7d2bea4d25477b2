// The sibling-agent link manager.
//
// ConnectAgents keeps one Unix-stream link alive for its owner: passive (listen on a path and
// serve one client at a time; a newer client replaces the older) or active (dial a path).
// On every live connection each handler (CommFunc) runs in a task of its own; its return
// code decides what follows: 0 close this connection and wait for the next one, 1 retire the
// handler (the link ends when none is left), anything else end the link.
//
// The owner ends the link by closing the exit request and then waits for the exit
// confirmation, which closes only after every handler has returned.
//
// Handlers must stop when their restart signal closes; a blocked Read or Write on the
// connection is woken when the link closes the connection (it is shut down, and the
// descriptor is released only when the last user lets go of it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "base/error/error.h"

namespace qn::agents::common {

// One Unix stream connection shared by the link and its handlers.
class UnixConn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  // Reads up to n bytes; 0 at end of stream or once closed.
  [[nodiscard]] Result<size_t> Read(void* buf, size_t n);
  // Reads exactly n bytes (an error at a short end of stream).
  [[nodiscard]] Status ReadFull(void* buf, size_t n);
  // Writes all of data.
  [[nodiscard]] Status Write(std::string_view data);
  // Shuts the connection down (waking blocked calls); idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

using CommFuncExitcode = uint8_t;
using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<UnixConn>& conn, const Signal& restart)>;
// Starts a function as a task.
using Starter = std::function<void(std::function<void()>)>;

struct AgentLink {
  std::shared_ptr<Signal> exit_request;  // closed by the owner
  std::shared_ptr<Signal> exit_confirm;  // closed by the link when everything has stopped
};

// Starts the link task through starter (when none, as a task under the crash-restart
// runner with its default limits) and returns the owner's
// exit request and confirmation. With no handler nothing starts and the confirmation is
// already closed. checkin_name may be empty (no check-in state is kept then).
AgentLink ConnectAgents(const std::string& path, const std::string& checkin_name, bool active,
                        Starter starter, std::vector<CommFunc> handlers);

namespace detail {
// Test seams: the chmod the listener applies to its socket (null: the real one), and a call
// made at the start of every link run (a throw from it is a crash of the link task).
void SetChmod(int (*fn)(const char*, mode_t));
void SetRunHook(std::function<void()> fn);
}  // namespace detail

}  // namespace qn::agents::common
