// Test-only: an aggregator's side of the link. A BINARY message decoder written from the wire
// format (not the encoder run backwards), a UDP receiver that keeps datagram boundaries, a
// socat listener process, and a logger that keeps its lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "core/aggregator/aggregator.h"

namespace qn::core::aggregator::testpeer {

struct Point {
  std::string name;
  double value;
  char type;
  bool operator==(const Point&) const = default;
};
struct Message {
  std::size_t length;
  uint64_t host;
  uint32_t ts;
  std::vector<Point> points;
};

// Decodes back-to-back messages; fails on anything that is not exactly a run of messages.
[[nodiscard]] Result<std::vector<Message>> Decode(std::string_view data);

// What a sample must arrive as: its points and the self-metric.
std::vector<Point> Expected(const Sample& s, const std::string& self_name);

// A UDP socket on 127.0.0.1 with an ephemeral port.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  std::string Address() const;
  // The next datagram, or none after `wait`.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// socat started with the given address arguments, its output in a file.
class Socat {
 public:
  // `listen` is socat's first address (for example "UNIX-LISTEN:/path,unlink-early");
  // what it receives goes to out_path.
  Socat(const std::string& listen, const std::string& out_path);
  ~Socat();
  // Waits until the Unix socket at path / the UDP port on 127.0.0.1 is listening.
  bool WaitUnixListening(const std::string& path);
  bool WaitUdpBound(uint16_t port);
  // SIGKILL and reap.
  void Kill();
  // Waits for socat to end by itself; false after the limit.
  bool WaitExit(std::chrono::milliseconds limit);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The path of socat, failing the test loudly when it is missing.
std::string SocatPath();
std::string ReadFile(const std::string& path);
uint16_t FreeUdpPort();

// A plain logger that keeps its lines.
class CaptureLogger final : public Logger {
 public:
  void Output(std::string_view msg) override;
  std::vector<std::string> Lines();
  // Waits until a line containing `part` was written.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls cond every 2 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qn::core::aggregator::testpeer
