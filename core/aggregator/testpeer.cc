/*
 * Test helpers that play the receiving end of the aggregator link. Decode parses a byte stream by
 * its layout, and Expected builds the points a sample should decode to, so tests compare the two.
 * UdpPeer takes datagrams on a loopback port, and Socat runs an external listener whose output
 * tests read back with ReadFile. Socat's waits, WaitExit and CaptureLogger::WaitFor all poll
 * through WaitUntil, so each gives up after its limit instead of blocking.
 */
#include "core/aggregator/testpeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace qn::core::aggregator::testpeer {
namespace {

// Reads n bytes at p as a big-endian unsigned number; callers pass n of at most 8.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Result<std::vector<Message>> Decode(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t left = data.size();
  std::vector<Message> out;
  // Each message is a 16-byte header (2-byte length of the whole message, 2-byte record count,
  // 8-byte host, 4-byte ts) followed by count records of 10 bytes plus a name; a message with one
  // record named "cpu" is 16 + 10 + 3 = 29 bytes.
  while (left > 0) {
    if (left < 16) return Errf("{} bytes left, less than a header", left);
    Message m;
    m.length = be(p, 2);
    std::size_t count = be(p + 2, 2);
    m.host = be(p + 4, 8);
    m.ts = static_cast<uint32_t>(be(p + 12, 4));
    if (m.length < 16 || m.length > left)
      return Errf("bad message length {} ({} left)", m.length, left);
    std::size_t off = 16;
    for (std::size_t i = 0; i < count; ++i) {
      if (off + 10 > m.length) return Errf("record {} overruns its message", i);
      // A record holds the value's 8 bytes big-endian as a double's bit pattern, then one type
      // byte, one name-length byte and the name.
      uint64_t bits = be(p + off, 8);
      double v;
      std::memcpy(&v, &bits, 8);
      char type = static_cast<char>(p[off + 8]);
      std::size_t n = p[off + 9];
      if (off + 10 + n > m.length) return Errf("name of record {} overruns its message", i);
      m.points.push_back({std::string(reinterpret_cast<const char*>(p + off + 10), n), v, type});
      off += 10 + n;
    }
    // The length field must match the records exactly, so bytes left after the last record fail
    // the decode instead of being skipped.
    if (off != m.length)
      return Errf("message of {} bytes holds {} bytes of records", m.length, off);
    p += m.length;
    left -= m.length;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Point> Expected(const Sample& s, const std::string& self_name) {
  std::vector<Point> out;
  // A point that already has the self-metric's name is dropped. The appended self-metric, type
  // 'c', counts every point of the sample, dropped ones included, and is left out for an empty
  // sample or an empty name.
  for (const auto& sp : s.Points)
    if (sp.Name != self_name) out.push_back({sp.Name, sp.Value, static_cast<char>(sp.Type)});
  if (!s.Points.empty() && !self_name.empty())
    out.push_back({self_name, static_cast<double>(s.Points.size()), 'c'});
  return out;
}

UdpPeer::UdpPeer() {
  // Port 0 lets the kernel pick a free port, which getsockname reads back; the 4 MiB receive
  // buffer lets many datagrams queue before Recv reads them.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int rcv = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}
UdpPeer::~UdpPeer() { close(fd_); }
std::string UdpPeer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::optional<std::string> UdpPeer::Recv(std::chrono::milliseconds wait) {
  pollfd pfd{fd_, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // 65536 bytes is more than any UDP payload, so one recv returns a whole datagram.
  std::string buf(65536, '\0');
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string SocatPath() {
  for (const char* p : {"/usr/bin/socat", "/bin/socat", "/usr/local/bin/socat"})
    if (access(p, X_OK) == 0) return p;
  // Returning a default path records the failure and still lets posix_spawn fail with its own
  // error.
  ADD_FAILURE() << "socat is not installed (scripts/setup installs it)";
  return "/usr/bin/socat";
}

Socat::Socat(const std::string& listen, const std::string& out_path) {
  std::string bin = SocatPath();
  std::string out = "CREATE:" + out_path;
  // "-u" makes socat copy only from the listen address into the file, which CREATE makes.
  std::vector<std::string> args = {bin, "-u", listen, out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start socat: " << std::strerror(rc);
    pid_ = -1;
  }
}
Socat::~Socat() { Kill(); }

void Socat::Kill() {
  if (pid_ <= 0) return;
  // Reaping after SIGKILL leaves no zombie, and pid_ = -1 makes a later Kill or the destructor do
  // nothing.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Socat::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  // WNOHANG keeps each check from blocking; once reaped, pid_ is cleared so Kill and the
  // destructor skip it.
  bool gone = WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
  if (gone) pid_ = -1;
  return gone;
}

bool Socat::WaitUnixListening(const std::string& path) {
  // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path"; flags 00010000 is a
  // listening socket.
  return WaitUntil([&] {
    std::ifstream f("/proc/net/unix");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string num, ref, proto, flags, type, st, inode, p;
      // Lines with fewer than eight fields, such as sockets without a path, are skipped; the
      // header line parses, but its path field never matches.
      if (!(in >> num >> ref >> proto >> flags >> type >> st >> inode >> p)) continue;
      if (p == path && flags == "00010000") return true;
    }
    return false;
  });
}

bool Socat::WaitUdpBound(uint16_t port) {
  // /proc/net/udp lists the local address as hex ip:port, so port 8080 is matched by the suffix
  // ":1F90"; any local address with that port counts.
  std::string want = fmt::format(":{:04X}", port);
  return WaitUntil([&] {
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local;
      if (!(in >> sl >> local)) continue;
      // The size test requires an address before the colon; the header's "local_address" never
      // ends in the suffix.
      if (local.size() > want.size() && local.ends_with(want)) return true;
    }
    return false;
  });
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket is closed before returning, so the port is free for the caller to bind.
  close(fd);
  return ntohs(a.sin_port);
}

void CaptureLogger::Output(std::string_view msg) {
  std::lock_guard<std::mutex> l(mu_);
  lines_.emplace_back(msg);
}
std::vector<std::string> CaptureLogger::Lines() {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy, so WaitFor scans it without holding mu_ while Output goes on.
  return lines_;
}
bool CaptureLogger::WaitFor(const std::string& part, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        for (const auto& l : Lines())
          if (l.find(part) != std::string::npos) return true;
        return false;
      },
      limit);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last check after the limit means a zero limit still tests cond once.
  return cond();
}

}  // namespace qn::core::aggregator::testpeer
