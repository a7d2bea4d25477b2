// Facts about other processes from /proc, and the process bindings that move Jolokia
// requests into the Cassandra node's network namespace.
//
// Inspection: container names (HOSTNAME in environ, or the docker cgroup), the TCP sockets a
// process listens on (its own socket inodes only), descriptor targets, I/O counters and
// descriptor counts. Every failed read gives an empty result and a log line; nothing here
// is fatal.
//
// Namespaces: only Jolokia traffic runs inside the node's namespace. SetupNetNamespace
// finds the one matching process, opens its network namespace once and keeps the
// descriptor (a reused PID can never redirect requests); task threads all stay in the host
// namespace. SetDefaultNetNamespace joins that namespace on the calling thread for one
// request and gives the function that moves the thread back.
//
// Init runs once from start-up before any task; the namespace state is then written only by
// SetupNetNamespace on the start-up task. SetProcRoot exists for fixtures in tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "xnet/xnet.h"

namespace qn::agents::sys::ps {

// The /proc root ("/proc"); tests point it at a fixture tree.
void SetProcRoot(std::string root);
const std::string& ProcRoot();

// ---- process inspection ----

using SocketRow = std::vector<std::string>;

// "HN=" and 12 lower-case hex digits; the error text lists why no rule matched.
[[nodiscard]] Result<std::string> getContainerName(int pid);
std::vector<SocketRow> GetProcessSocketData(int pid);
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<int, std::string>& criteria);
std::vector<SocketRow> getListenSockets(int pid);
std::vector<std::string> getOpenFiles(int pid);
std::optional<xnet::IP> parseIPFromProc(std::string_view hex);
std::optional<std::pair<xnet::IP, uint16_t>> parseAddrFromProc(std::string_view text);

struct ioStats {
  uint64_t Rchar = 0, Wchar = 0, Syscr = 0, Syscw = 0, ReadBytes = 0, WriteBytes = 0,
           CancelledWriteBytes = 0;
};
[[nodiscard]] Result<ioStats> parseIOstats(std::string_view content);
[[nodiscard]] Result<ioStats> ReadIOStats(int pid);
uint32_t getFileDescriptorCount(int pid);
uint32_t getDentCount(uint32_t fd);

// The local host-name set (read by the LXC rule).
const std::vector<std::string>& LocalHostNames();

// Package start: host names, namespace support, the start-up probes.
void Init();
bool IOStatsReadable();

// ---- bindings ----

class Bindings {
 public:
  Bindings() = default;
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), ns_(std::move(ns)) {}
  // label "@(" a,b ")", or "a,b" without a label.
  std::string String() const;
  std::string GetBinds() const;
  const std::vector<std::string>& Binds() const { return bind_; }
  const std::string& Namespace() const { return ns_; }

 private:
  std::vector<std::string> bind_;
  std::string ns_;
};

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);
std::optional<Bindings> NewBindings(const std::vector<std::string>& addrs,
                                    const std::string& label);
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
// Whether the process bindings a cover the wanted bindings b.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

void EnableNamespaces();
// The inode of PID 1's network namespace, 0 without namespace support.
uint64_t NamespaceSupport();
uint64_t getNetNamespaceInode(int pid);
std::optional<Bindings> getProcessBindingsNS(int pid, bool quiet);
std::vector<int> getBindingsPIDs(const Bindings& wanted, bool containment);

// Watchdog timing (tests shorten it).
struct WatchdogTiming {
  Duration check = std::chrono::seconds(5);
  Duration grace = std::chrono::seconds(10);
  Clock* clock = nullptr;
  // Ends the process; tests replace it.
  std::function<void(int)> exit;
};
void SetWatchdogTiming(WatchdogTiming t);

// True when the agent can now reach what the bindings name.
bool SetupNetNamespace(const std::optional<Bindings>& b);
// The PID whose namespace was joined (0 for none).
int JoinedPID();
// Joins the node's namespace on the calling thread for one request; the returned function
// moves the thread back. With no namespace joined it does nothing. A failed join is an
// error: the request must not go ahead in the wrong namespace.
// A thread that cannot move back ends the process with a FATAL line.
[[nodiscard]] Result<std::function<void()>> SetDefaultNetNamespace();

namespace detail {
// Test seams: the setns used for every join and return (null: the real one), and a join of
// one PID's namespace without matching bindings.
void SetSetns(int (*fn)(int, int));
bool JoinPID(int pid);
}  // namespace detail

}  // namespace qn::agents::sys::ps
