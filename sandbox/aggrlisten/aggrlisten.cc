// A stand-in for the local aggregator agent, for trying the agent by hand: it listens on a
// Unix stream socket and/or a UDP port, decodes what the agent sends (BINARY messages on
// either, TEXT lines on UDP) and prints each sample in readable form:
//
//   19:20:01 host 42 second 1765826401: 191 points
//     vuraz.status.cache.key.hits.tput                  1234 d
//     ...
//
// Usage: aggrlisten [--unix PATH] [--udp HOST:PORT] [--quiet-points]
// Bad input is reported and skipped; the listener keeps going.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/bytes/bytes.h"
#include "base/text/text.h"

namespace {

bool g_points = true;

struct Point {
  std::string name;
  double value;
  char type;
};

void printSample(uint64_t host, uint32_t second, std::vector<Point>& pts, const char* via) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.name < b.name; });
  fmt::print("{:02d}:{:02d}:{:02d} host {} second {}: {} points ({})\n", tm.tm_hour, tm.tm_min,
             tm.tm_sec, host, second, pts.size(), via);
  if (g_points)
    for (const auto& p : pts)
      fmt::print("  {:<72} {:>14} {}\n", p.name, qn::text::FormatFloat(p.value), p.type);
  std::fflush(stdout);
}

// Decodes one BINARY message from r; false (with a message) on malformed input.
bool decodeMessage(qn::bytes::Reader& r, const char* via) {
  size_t start = r.Pos();
  auto len = r.U16BE();
  auto count = r.U16BE();
  auto host = r.U64BE();
  auto second = r.U32BE();
  if (!len || !count || !host || !second) {
    fmt::print(stderr, "aggrlisten: short header\n");
    return false;
  }
  if (*len < 16) {
    fmt::print(stderr, "aggrlisten: bad message length {}\n", *len);
    return false;
  }
  std::vector<Point> pts;
  for (unsigned i = 0; i < *count; ++i) {
    auto v = r.F64BE();
    auto t = r.U8();
    auto n = r.U8();
    if (!v || !t || !n) {
      fmt::print(stderr, "aggrlisten: short record\n");
      return false;
    }
    auto name = r.String(*n);
    if (!name) {
      fmt::print(stderr, "aggrlisten: short name\n");
      return false;
    }
    pts.push_back({std::string(*name), *v, static_cast<char>(*t)});
  }
  if (r.Pos() - start != *len) {
    fmt::print(stderr, "aggrlisten: length field {} but records end at {}\n", *len, r.Pos() - start);
    return false;
  }
  printSample(*host, *second, pts, via);
  return true;
}

int listenUnix(const std::string& path) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    fmt::print(stderr, "aggrlisten: listen {}: {}\n", path, std::strerror(errno));
    return -1;
  }
  return fd;
}

int listenUDP(const std::string& hostport) {
  auto c = hostport.rfind(':');
  if (c == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(c + 1))));
  if (inet_pton(AF_INET, hostport.substr(0, c).c_str(), &a.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fmt::print(stderr, "aggrlisten: bind {}: {}\n", hostport, std::strerror(errno));
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string unix_path, udp;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--unix" && i + 1 < argc) unix_path = argv[++i];
    else if (a == "--udp" && i + 1 < argc) udp = argv[++i];
    else if (a == "--quiet-points") g_points = false;
    else {
      fmt::print(stderr, "usage: aggrlisten [--unix PATH] [--udp HOST:PORT] [--quiet-points]\n");
      return 2;
    }
  }
  int ufd = unix_path.empty() ? -1 : listenUnix(unix_path);
  int dfd = udp.empty() ? -1 : listenUDP(udp);
  if ((!unix_path.empty() && ufd < 0) || (!udp.empty() && dfd < 0) || (ufd < 0 && dfd < 0)) return 1;
  fmt::print("aggrlisten: listening{}{}\n", unix_path.empty() ? "" : " on unix " + unix_path,
             udp.empty() ? "" : " on udp " + udp);
  std::fflush(stdout);
  int conn = -1;
  std::string stream;  // bytes of the current stream connection not yet decoded
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::vector<pollfd> fds;
    if (ufd >= 0) fds.push_back({ufd, POLLIN, 0});
    if (dfd >= 0) fds.push_back({dfd, POLLIN, 0});
    if (conn >= 0) fds.push_back({conn, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (const auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd == ufd) {
        int c = accept(ufd, nullptr, nullptr);
        if (c >= 0) {
          if (conn >= 0) close(conn);  // a newer agent replaces the older
          conn = c;
          stream.clear();
        }
      } else if (p.fd == dfd) {
        ssize_t n = recv(dfd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        std::string_view d(buf.data(), static_cast<size_t>(n));
        if (d.size() >= 16 && static_cast<size_t>((static_cast<unsigned char>(d[0]) << 8) |
                                                  static_cast<unsigned char>(d[1])) == d.size()) {
          qn::bytes::Reader r(d);
          decodeMessage(r, "udp binary");
        } else {
          time_t now = time(nullptr);
          struct tm tm;
          localtime_r(&now, &tm);
          fmt::print("{:02d}:{:02d}:{:02d} text datagram:\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
          size_t pos = 0;
          while (pos < d.size()) {
            size_t nl = d.find('\n', pos);
            if (nl == std::string_view::npos) nl = d.size();
            if (g_points && nl > pos) fmt::print("  {}\n", d.substr(pos, nl - pos));
            pos = nl + 1;
          }
          std::fflush(stdout);
        }
      } else if (p.fd == conn) {
        ssize_t n = read(conn, buf.data(), buf.size());
        if (n <= 0) {
          close(conn);
          conn = -1;
          continue;
        }
        stream.append(buf.data(), static_cast<size_t>(n));
        // Messages are self-delimiting by their length field.
        while (stream.size() >= 2) {
          size_t len = (static_cast<unsigned char>(stream[0]) << 8) | static_cast<unsigned char>(stream[1]);
          if (len < 16) {
            fmt::print(stderr, "aggrlisten: bad message length {}; dropping the connection\n", len);
            close(conn);
            conn = -1;
            stream.clear();
            break;
          }
          if (stream.size() < len) break;
          qn::bytes::Reader r(std::string_view(stream.data(), len));
          decodeMessage(r, "unix binary");
          stream.erase(0, len);
        }
      }
    }
  }
}
