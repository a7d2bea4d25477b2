// A stand-in for the local aggregator agent, for trying the agent by hand: it listens on a
// Unix stream socket and/or a UDP port, decodes what the agent sends (BINARY messages on
// either, TEXT lines on UDP) and prints one line per second of samples, with a few chosen
// values (rates from the counters of two seconds):
//
//   19:20:03 second 1765826401 host 42: 200 points (agents 8, status 192); reads 12/s,
//       writes 40/s, statements 52/s, in flight 3, pending tasks 5
//
// With --points it prints each message as it comes, followed by every point in it:
//   19:20:02 host 42 second 1765826401: 129 points (unix binary)
//     vuraz.status.cache.key.hits.tput                  1234 d
// and with --quiet-points each message's first line only.
//
// Usage: aggrlisten [--unix PATH] [--udp HOST:PORT] [--points | --quiet-points]
// Bad input is reported and skipped; the listener keeps going.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/text/text.h"

namespace {

enum class Show { kSummary, kPoints, kQuiet };
Show g_show = Show::kSummary;

struct Point {
  std::string name;
  double value;
  char type;
};

// The last value and second of each counter, for rates between two samples.
struct Last {
  double value;
  uint32_t second;
};
std::map<std::string, Last> g_last;

std::string clockText() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string number(double v) {
  if (v >= 100 || v <= -100) return fmt::format("{:.0f}", v);
  return qn::text::FormatFloat(std::round(v * 10) / 10);
}

// The chosen values of a status sample: what someone watching a node looks at first.
std::string chosen(const std::vector<Point>& pts, uint32_t second) {
  static const std::vector<std::pair<std::string, std::string>> rates = {
      {"reads", "vuraz.status.threadpools.request.completedtasks.readstage.tput"},
      {"writes", "vuraz.status.threadpools.request.completedtasks.mutationstage.tput"},
      {"statements", "vuraz.status.cql.statements.executed.tput"},
  };
  std::map<std::string, double> by_name;
  double pending = 0;
  bool any_pending = false;
  for (const auto& p : pts) {
    by_name[p.name] = p.value;
    if (p.name.starts_with("vuraz.status.threadpools.") &&
        p.name.find(".pendingtasks.") != std::string::npos && p.name.ends_with(".count")) {
      pending += p.value;
      any_pending = true;
    }
  }
  std::vector<std::string> parts;
  for (const auto& [label, name] : rates) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    auto last = g_last.find(name);
    if (last != g_last.end() && second > last->second.second && it->second >= last->second.value)
      parts.push_back(fmt::format("{} {}/s", label,
                                  number((it->second - last->second.value) /
                                         static_cast<double>(second - last->second.second))));
    else
      parts.push_back(label + " -/s");
    g_last[name] = {it->second, second};
  }
  if (auto it = by_name.find("vuraz.status.cql.statements.inflight.count"); it != by_name.end())
    parts.push_back("in flight " + number(it->second));
  if (any_pending) parts.push_back("pending tasks " + number(pending));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "; " : ", ") + p;
  return out;
}

// A sample's kind: "status" for the node's own (vuraz.status...), else the first word of
// its names ("agents" for the agent's own metrics).
std::string kindOf(const std::string& name) {
  size_t dot = name.find('.');
  if (name.starts_with("vuraz.")) {
    size_t end = name.find('.', dot + 1);
    return name.substr(dot + 1, end == std::string::npos ? end : end - dot - 1);
  }
  return name.substr(0, dot);
}

// One message as it came, with all its points or only its header line.
void printMessage(uint64_t host, uint32_t second, std::vector<Point>& pts, const char* via) {
  std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.name < b.name; });
  fmt::print("{} host {} second {}: {} points ({})\n", clockText(), host, second, pts.size(), via);
  if (g_show == Show::kPoints)
    for (const auto& p : pts)
      fmt::print("  {:<72} {:>14} {}\n", p.name, qn::text::FormatFloat(p.value), p.type);
  std::fflush(stdout);
}

// The points of one second of one host: the agent sends a second's samples in several
// messages, not always in order with the next second's, so a second is printed once a
// message two seconds newer came, or when the agent went quiet.
struct Open {
  std::vector<Point> pts;
  std::map<std::string, int> kinds;
};
std::map<std::pair<uint32_t, uint64_t>, Open> g_open;

void printSecond(uint32_t second, uint64_t host, Open& o) {
  std::string kinds;
  for (const auto& [k, n] : o.kinds)
    kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", k, n);
  fmt::print("{} second {} host {}: {} points ({}){}\n", clockText(), second, host, o.pts.size(),
             kinds, chosen(o.pts, second));
  std::fflush(stdout);
}

void flushSeconds(bool all) {
  if (g_open.empty()) return;
  uint32_t newest = g_open.rbegin()->first.first;
  for (auto it = g_open.begin(); it != g_open.end();) {
    if (!all && it->first.first + 2 > newest) break;
    printSecond(it->first.first, it->first.second, it->second);
    it = g_open.erase(it);
  }
}

void printSample(uint64_t host, uint32_t second, std::vector<Point>& pts, const char* via) {
  if (g_show != Show::kSummary) return printMessage(host, second, pts, via);
  Open& o = g_open[{second, host}];
  for (auto& p : pts) {
    o.kinds[kindOf(p.name)]++;
    o.pts.push_back(std::move(p));
  }
  flushSeconds(false);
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
    fmt::print(stderr, "aggrlisten: length field {} but records end at {}\n", *len,
               r.Pos() - start);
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
    if (a == "--unix" && i + 1 < argc)
      unix_path = argv[++i];
    else if (a == "--udp" && i + 1 < argc)
      udp = argv[++i];
    else if (a == "--quiet-points")
      g_show = Show::kQuiet;
    else if (a == "--points")
      g_show = Show::kPoints;
    else {
      fmt::print(stderr,
                 "usage: aggrlisten [--unix PATH] [--udp HOST:PORT] [--points | --quiet-points]\n");
      return 2;
    }
  }
  int ufd = unix_path.empty() ? -1 : listenUnix(unix_path);
  int dfd = udp.empty() ? -1 : listenUDP(udp);
  if ((!unix_path.empty() && ufd < 0) || (!udp.empty() && dfd < 0) || (ufd < 0 && dfd < 0))
    return 1;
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
    int ready = poll(fds.data(), fds.size(), g_open.empty() ? -1 : 1500);
    if (ready == 0) flushSeconds(true);
    if (ready < 0) {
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
          size_t lines = 0;
          for (size_t pos = 0; pos < d.size();) {
            size_t nl = d.find('\n', pos);
            if (nl == std::string_view::npos) nl = d.size();
            if (nl > pos) lines++;
            pos = nl + 1;
          }
          fmt::print("{} text datagram: {} lines\n", clockText(), lines);
          for (size_t pos = 0; g_show == Show::kPoints && pos < d.size();) {
            size_t nl = d.find('\n', pos);
            if (nl == std::string_view::npos) nl = d.size();
            if (nl > pos) fmt::print("  {}\n", d.substr(pos, nl - pos));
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
          size_t len =
              (static_cast<unsigned char>(stream[0]) << 8) | static_cast<unsigned char>(stream[1]);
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
