/*
 * Reads process data under a configurable proc root: socket tables, open descriptors, I/O
 * counters, descriptor counts, and a container name taken from a process's environment or cgroup
 * file. From these it builds Bindings, a label plus listen addresses. Init must run first: it
 * fills the local host-name list, checks the kernel release to turn namespace support on (storing
 * the host network namespace inode), and probes which readers work. SetupNetNamespace finds the
 * one process whose bindings contain the wanted ones, joins its network namespace once and starts
 * a watchdog. Request threads then enter that namespace with SetDefaultNetNamespace and leave it
 * with the returned function; the descriptors and joined pid are shared under one mutex.
 */
#include "agents/sys/ps/ps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "agents/sys/sys.h"
#include "base/task/task.h"
#include "base/text/text.h"
#include "core/version/version.h"
#include "log/log.h"

namespace qn::agents::sys::ps {
namespace {

// Base of every path built here; SetProcRoot replaces it, for example with a fixture tree.
std::string g_proc_root = "/proc";
// Names that never count as an LXC container id: loopback aliases, the empty string and this
// machine's lower-cased host name; filled by Init.
std::vector<std::string> g_hostnames;
// Zero means no namespace support; otherwise it holds the inode of PID 1's network namespace,
// which getProcessBindingsNS compares against to skip host processes.
std::atomic<uint64_t> g_ns_support{0};
bool g_io_readable = false;
// Set by Init: count descriptors with raw getdents64 when that gives a non-zero count for the
// agent itself, else with readdir.
bool g_use_dent_counter = false;

// Namespace state: written on the start-up task by SetupNetNamespace, read by requests.
std::mutex g_ns_mu;
// Zero until a join succeeds; afterwards only that same pid can be joined again.
int g_joined_pid = 0;
int g_ns_fd = -1;    // the joined namespace, opened once
int g_host_fd = -1;  // the host namespace, to move request threads back
WatchdogTiming g_wd;
// Replaced through detail::SetSetns; passing null there restores ::setns.
int (*g_setns)(int, int) = ::setns;

// Bound of 64 MiB on what readFile keeps: reading stops after the chunk that takes the text past
// it, so up to one more 64 KiB chunk can be returned.
constexpr size_t kMaxProcFile = 64 << 20;

// For example, root /proc, pid 42 and rest "net/tcp" give /proc/42/net/tcp.
std::string procPath(int pid, std::string_view rest) {
  return fmt::format("{}/{}/{}", g_proc_root, pid, rest);
}

// On open failure, fills err (when given) with the path and errno text and returns none; an empty
// file gives an empty string, not none.
std::optional<std::string> readFile(const std::string& path, std::string* err = nullptr) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (err) *err = fmt::format("open {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  // The condition also takes the last partial chunk: read fails at end of file, but gcount still
  // counts the bytes it got.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    out.append(buf, static_cast<size_t>(f.gcount()));
    if (out.size() > kMaxProcFile) break;
  }
  return out;
}

// Strips space, tab, newline, carriage return, vertical tab and form feed from both ends; an
// all-blank view comes back empty.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace, so leading, trailing or repeated blanks give no empty fields; for
// example, " a  b " gives [a, b].
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// True for an empty view, so callers check the length separately.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Formats as [a b c]; an empty vector gives [].
std::string listText(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += (i ? " " : "") + v[i];
  return o + "]";
}

// The docker/LXC cgroup rules share their first checks: the prefix found at a position of
// at least 1, a hierarchy number from the start of its line, and a newline after it.
struct cgroupHit {
  std::string rest;  // text between the prefix and the end of the line
};
// Only the first occurrence of prefix is examined. Example: the line "5:devices:/docker/abc\n" has
// the prefix at 1, reads hierarchy 5 from the line start and returns rest "abc". A prefix at
// position 0, a line start that is not a whole number of at least 1, or no newline after the
// prefix each add a reason and give none.
std::optional<cgroupHit> findCgroup(std::string_view cg, std::string_view prefix,
                                    std::string_view kind, std::string& reasons) {
  size_t at = cg.find(prefix);
  if (at == std::string_view::npos || at < 1) {
    reasons += fmt::format("/{}/ not found; ", kind);
    return std::nullopt;
  }
  // Searching back from at finds the newline that starts this line; if there is none, the line
  // starts at 0.
  size_t bol = cg.rfind('\n', at);
  bol = bol == std::string_view::npos ? 0 : bol + 1;
  std::string_view num = cg.substr(bol, at - bol);
  int n = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), n);
  // The whole of num must be consumed, so "x5", "5 " and "0" all fail.
  if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size() || n < 1) {
    reasons += fmt::format("{} parse LN; ", kind);
    return std::nullopt;
  }
  size_t eol = cg.find('\n', at + prefix.size());
  if (eol == std::string_view::npos) {
    reasons += fmt::format("{} parse EOL; ", kind);
    return std::nullopt;
  }
  return cgroupHit{std::string(cg.substr(at + prefix.size(), eol - at - prefix.size()))};
}

}  // namespace

void SetProcRoot(std::string root) { g_proc_root = std::move(root); }
const std::string& ProcRoot() { return g_proc_root; }
const std::vector<std::string>& LocalHostNames() { return g_hostnames; }
bool IOStatsReadable() { return g_io_readable; }
uint64_t NamespaceSupport() { return g_ns_support.load(); }

// Gives "HN=" plus twelve lower-case hex digits. The first source is a HOSTNAME entry in environ
// that is exactly 12 hex digits after trimming; the second is a docker cgroup line whose id is 64
// hex digits, of which the first 12 are kept. Every failed step appends a reason, and the joined
// reasons become the error.
Result<std::string> getContainerName(int pid) {
  if (g_ns_support.load() == 0) return Err("no NS support");
  std::string reasons;
  if (auto env = readFile(procPath(pid, "environ"))) {
    bool found = false;
    size_t start = 0;
    // Using <= checks an entry that ends the file without a trailing NUL; when the file does end
    // with a NUL, the last pass sees an empty entry.
    while (start <= env->size()) {
      size_t end = env->find('\0', start);
      if (end == std::string::npos) end = env->size();
      std::string_view e(env->data() + start, end - start);
      if (e.starts_with("HOSTNAME=")) {
        found = true;
        std::string_view v = trim(e.substr(9));
        // Only the first HOSTNAME entry counts: a bad value stops the search instead of moving on
        // to a later entry.
        if (v.size() == 12 && isHex(v)) return "HN=" + lower(v);
        reasons += "invalid environ.HOSTNAME " + std::string(v);
        break;
      }
      start = end + 1;
    }
    if (!found) reasons += "environ.HOSTNAME not found ";
  } else {
    reasons += "environ not found";
  }
  reasons += "; ";
  auto cg = readFile(procPath(pid, "cgroup"));
  if (!cg) return Err(reasons + "cgroup not found");
  // Docker is tried before LXC; a docker line that fails its length or hex check still falls
  // through to the LXC rule.
  if (auto d = findCgroup(*cg, ":devices:/docker/", "docker", reasons)) {
    if (d->rest.size() != 64)
      reasons += "docker id expected len 64: " + d->rest + "; ";
    else if (!isHex(d->rest))
      reasons += "docker id invalid hex: " + d->rest + "; ";
    else
      return "HN=" + lower(d->rest.substr(0, 12));
  }
  if (auto l = findCgroup(*cg, ":devices:/lxc/", "lxc", reasons)) {
    size_t slash = l->rest.find('/');
    // slash < 1 rejects an empty id before the slash.
    if (slash == std::string::npos || slash < 1) {
      reasons += "lxc parse no '/' suffix: " + l->rest + "; ";
    } else {
      std::string suffix = l->rest.substr(slash);
      std::string id(trim(std::string_view(l->rest).substr(0, slash)));
      if (!suffix.starts_with("/system.slice/")) {
        reasons += "lxc invalid suffix: " + l->rest + "; ";
      } else if (id.find_first_of("@=:,") != std::string::npos ||
                 std::find(g_hostnames.begin(), g_hostnames.end(), lower(id)) !=
                     g_hostnames.end()) {
        reasons += "lxc invalid id: " + id + " suffix: " + suffix + "; ";
      } else {
        // Even a valid LXC id yields no name: it only becomes an LX= note in the error reasons.
        reasons += "LX=" + id + "; ";
      }
    }
  }
  return Err(reasons);
}

namespace {
// Parses a /proc/net/tcp style table. The first line is kept as the header for messages. Each
// later newline-terminated line with at least 10 whitespace-separated fields becomes a row. Blank
// lines and lines of at most two all-zero fields are dropped silently; anything else is logged and
// dropped. A missing file gives no rows.
std::vector<SocketRow> readSocketFile(const std::string& path) {
  std::string err;
  auto content = readFile(path, &err);
  if (!content) {
    log::Debugln("Warning: unable to open", path, ":", err);
    return {};
  }
  std::vector<SocketRow> rows;
  std::string_view all(*content);
  std::string header;
  size_t pos = 0;
  int lineNo = -1;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a last line without newline is not used
    std::string_view raw = all.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    if (lineNo == 0) {
      header = std::string(raw);
      continue;
    }
    auto f = fields(trim(raw));
    if (f.size() >= 10) {
      rows.push_back(std::move(f));
      continue;
    }
    if (f.empty()) continue;
    // Fields are never empty here, since fields() drops them, so "0" and "000" both count as
    // zeros.
    bool zeros = f.size() <= 2 && std::all_of(f.begin(), f.end(), [](const std::string& x) {
                   return std::all_of(x.begin(), x.end(), [](char c) { return c == '0'; });
                 });
    if (zeros) continue;
    log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, lineNo,
               text::Quote(raw), listText(f), text::Quote(header), "<nil>");
  }
  return rows;
}
}  // namespace

// IPv4 rows come first, then IPv6; either file may be missing and then adds nothing.
std::vector<SocketRow> GetProcessSocketData(int pid) {
  auto rows = readSocketFile(procPath(pid, "net/tcp"));
  auto v6 = readSocketFile(procPath(pid, "net/tcp6"));
  rows.insert(rows.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return rows;
}

// Keeps rows in which every (column, value) pair matches exactly; a column index outside the row
// fails that row, and empty criteria keep every row.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<int, std::string>& criteria) {
  std::vector<SocketRow> out;
  for (const auto& r : rows) {
    bool ok = true;
    for (const auto& [i, want] : criteria)
      if (i < 0 || static_cast<size_t>(i) >= r.size() || r[i] != want) ok = false;
    if (ok) out.push_back(r);
  }
  return out;
}

// Returns the link targets of the entries under fd/ in name order; this is string order, so "10"
// sorts before "2". Entries whose readlink fails are skipped.
std::vector<std::string> getOpenFiles(int pid) {
  std::string dir = procPath(pid, "fd/");
  DIR* d = opendir(dir.c_str());
  if (!d) {
    log::Warnln("Error opening ", dir, ":", std::string(std::strerror(errno)));
    return {};
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  char buf[4096];
  for (const auto& n : names) {
    ssize_t len = readlink((dir + n).c_str(), buf, sizeof buf);
    if (len >= 0) out.emplace_back(buf, static_cast<size_t>(len));
  }
  return out;
}

// Accepts only 8 or 32 hex digits. Example: "0100007F" gives bytes 01 00 00 7F, reversed within
// the group to 7F 00 00 01, which is 127.0.0.1.
std::optional<xnet::IP> parseIPFromProc(std::string_view hex) {
  if ((hex.size() != 8 && hex.size() != 32) || !isHex(hex)) return std::nullopt;
  xnet::IP ip;
  uint8_t raw[16];
  size_t n = hex.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    // Every digit pair was already checked by isHex, so this conversion succeeds.
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    raw[i] = static_cast<uint8_t>(v);
  }
  // Each 32-bit group is written as the kernel stores it in memory.
  for (size_t g = 0; g < n; g += 4) std::reverse(raw + g, raw + g + 4);
  bool mapped = n == 16 && std::all_of(raw, raw + 10, [](uint8_t b) { return b == 0; }) &&
                raw[10] == 0xff && raw[11] == 0xff;
  if (n == 4 || mapped) {
    ip.len = 4;
    std::copy(raw + (n == 4 ? 0 : 12), raw + n, ip.bytes.begin());
  } else {
    ip.len = 16;
    std::copy(raw, raw + 16, ip.bytes.begin());
  }
  return ip;
}

// Expects exactly one colon, as in "0100007F:1F90". The port is hex, so 1F90 gives 8080. An empty
// port, trailing characters or a value above 0xFFFF give none.
std::optional<std::pair<xnet::IP, uint16_t>> parseAddrFromProc(std::string_view text) {
  size_t c = text.find(':');
  if (c == std::string_view::npos || text.find(':', c + 1) != std::string_view::npos)
    return std::nullopt;
  auto ip = parseIPFromProc(text.substr(0, c));
  if (!ip) return std::nullopt;
  std::string_view p = text.substr(c + 1);
  unsigned port = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), port, 16);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port > 0xFFFF)
    return std::nullopt;
  return std::make_pair(*ip, static_cast<uint16_t>(port));
}

namespace {
std::string addrText(const xnet::IP& ip, uint16_t port) {
  return ip.Is4() ? fmt::format("{}:{}", ip.String(), port)
                  : fmt::format("[{}]:{}", ip.String(), port);
}
}  // namespace

// Column 3 is the socket state, where 0A means listening, and column 9 is the inode. A listening
// row is kept only when one of pid's own descriptors points at socket:[inode], exactly one row has
// that inode, and its local address in column 1 parses. Listeners in the namespace that pid does
// not hold are therefore left out.
std::vector<SocketRow> getListenSockets(int pid) {
  auto rows = SelectSockets(GetProcessSocketData(pid), {{3, "0A"}});
  std::vector<SocketRow> out;
  for (const auto& target : getOpenFiles(pid)) {
    // "socket:[" is 8 characters, so a size of at least 10 leaves room for one digit and the
    // closing bracket.
    if (!target.starts_with("socket:[") || target.size() < 10) continue;
    size_t close = target.find(']', 8);
    if (close == std::string::npos || close == 8) continue;
    std::string inode = target.substr(8, close - 8);
    if (!std::all_of(inode.begin(), inode.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    auto match = SelectSockets(rows, {{9, inode}});
    if (!match.empty())
      log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, match.size(), inode);
    if (match.size() != 1) continue;
    if (auto a = parseAddrFromProc(match[0][1])) {
      log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode,
                  addrText(a->first, a->second));
      out.push_back(match[0]);
    } else {
      log::Debugf("GLS error parsing TCP address: {}", match[0][1]);
    }
  }
  return out;
}

// Reads "key: value" lines. Lines without ": ", with an empty key or with nothing after the
// separator are skipped; unknown keys are parsed but ignored. A value that is not all decimal
// digits fails the whole parse: "rchar: 12x" gives invalid syntax, and a 21-digit value gives out
// of range. Parsing succeeds once at least one line was read.
Result<ioStats> parseIOstats(std::string_view content) {
  ioStats s;
  bool any = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line =
        trim(content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos || sep < 1 || sep + 2 >= line.size()) continue;
    std::string_view key = line.substr(0, sep), val = line.substr(sep + 2);
    uint64_t v = 0;
    auto r = std::from_chars(val.data(), val.data() + val.size(), v);
    // Digits are checked on their own because from_chars would stop at the first non-digit and
    // still report success.
    bool digits = std::all_of(val.begin(), val.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && r.ec == std::errc::result_out_of_range)
      return Errf("strconv.ParseUint: parsing {}: value out of range", text::Quote(val));
    if (!digits || r.ec != std::errc() || r.ptr != val.data() + val.size())
      return Errf("strconv.ParseUint: parsing {}: invalid syntax", text::Quote(val));
    any = true;
    if (key == "rchar")
      s.Rchar = v;
    else if (key == "wchar")
      s.Wchar = v;
    else if (key == "syscr")
      s.Syscr = v;
    else if (key == "syscw")
      s.Syscw = v;
    else if (key == "read_bytes")
      s.ReadBytes = v;
    else if (key == "write_bytes")
      s.WriteBytes = v;
    else if (key == "cancelled_write_bytes")
      s.CancelledWriteBytes = v;
  }
  if (!any) return Err("failed to parse any IO counters");
  return s;
}

Result<ioStats> ReadIOStats(int pid) {
  std::string err;
  auto c = readFile(procPath(pid, "io"), &err);
  if (!c) return Err(err);
  return parseIOstats(*c);
}

// Counts the entries of an already open directory with raw getdents64, minus the "." and ".."
// entries. Each record keeps its 16-bit length at byte offset 16, after the 8-byte inode and
// 8-byte offset. A record length or remaining chunk of 20 bytes or less, or an error return, makes
// the result 0.
uint32_t getDentCount(uint32_t fd) {
  // One process-wide buffer: calls must not overlap. Left uninitialised on purpose: only
  // the pages the kernel writes records into become resident (a few KiB for a process with
  // a few dozen descriptors), where zero-filling would keep all 256 KiB resident for good.
  constexpr size_t kSize = 262144;
  static const std::unique_ptr<char[]> buf(new char[kSize]);
  uint32_t count = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf.get(), kSize);
    // End of directory reached. Example: 5 records seen in total give 3; fewer than 2 give 0.
    if (n == 0) return count < 2 ? 0 : count - 2;
    // A negative n, meaning an error, also returns 0 here.
    if (n < 21 || n > static_cast<long>(kSize)) return 0;
    long off = 0;
    while (off < n) {
      if (n - off <= 20) return 0;
      uint16_t reclen;
      std::memcpy(&reclen, buf.get() + off + 16, sizeof reclen);
      if (reclen <= 20) return 0;
      ++count;
      off += reclen;
    }
  }
}

// Counts the entries in fdinfo/ for pid; the result is 0 when the directory cannot be opened.
uint32_t getFileDescriptorCount(int pid) {
  std::string dir = procPath(pid, "fdinfo/");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint32_t n = 0;
  if (g_use_dent_counter) {
    n = getDentCount(static_cast<uint32_t>(fd));
    ::close(fd);
    return n;
  }
  // fdopendir takes over fd, so closedir closes it; only the failure paths close it directly.
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ++n;
  closedir(d);
  return n;
}

// SetProcRoot must come before this, because EnableNamespaces reads the release and PID 1's link
// under the proc root. The descriptor probe turns getdents64 counting on, and off again if it
// reports zero for the agent's own process.
void Init() {
  g_hostnames = {"",
                 "localhost",
                 "localhost.localdomain",
                 "127.0.0.1",
                 "localhost6",
                 "localhost6.localdomain6",
                 "ip6-localhost",
                 "ip6-loopback",
                 "ip6-localnet",
                 "ip6-mcastprefix",
                 "ip6-allnodes",
                 "ip6-allrouters"};
  char host[256] = {};
  // Passing size - 1 with a zeroed buffer keeps the name NUL-terminated even when gethostname
  // truncates it.
  if (gethostname(host, sizeof host - 1) == 0) g_hostnames.push_back(lower(trim(host)));
  EnableNamespaces();
  g_io_readable = ReadIOStats(getpid()).has_value();
  g_use_dent_counter = true;
  if (getFileDescriptorCount(getpid()) == 0) g_use_dent_counter = false;
}

// ---- bindings ----

std::string Bindings::GetBinds() const {
  std::string o;
  for (size_t i = 0; i < bind_.size(); ++i) o += (i ? "," : "") + bind_[i];
  return o;
}

std::string Bindings::String() const {
  return ns_.empty() ? GetBinds() : ns_ + "@(" + GetBinds() + ")";
}

namespace {
// Splits on commas, keeping empty elements, and passes each element through xnet; one element
// giving an empty result rejects the whole list. With resolve, one element may become several
// addresses and the list is sorted; without it, the given order is kept.
std::optional<std::vector<std::string>> normalise(std::string_view list, bool resolve) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = list.find(',', start);
    std::string_view el =
        list.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
    if (resolve) {
      auto r = xnet::GetOrResolveBindStr(el);
      if (r.empty()) return std::nullopt;
      out.insert(out.end(), r.begin(), r.end());
    } else {
      std::string b = xnet::GetBindStr(el);
      if (b.empty()) return std::nullopt;
      out.push_back(b);
    }
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// Text containing '@' must be label@(list), with exactly one "@(", a non-empty label and ')' as
// its last character. For example, "HN=x@(a,b)" gives label HN=x and list a,b. Text without '@' is
// a bare list with no label. An empty result list gives none.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string label;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos)
      return std::nullopt;
    std::string_view first = text.substr(0, at), second = text.substr(at + 2);
    // "@()" leaves second as ")" of size 1 and is rejected; "@(x)" leaves "x)" and passes.
    if (first.empty() || second.size() < 2 || second.back() != ')') return std::nullopt;
    label = std::string(first);
    list = second.substr(0, second.size() - 1);
  }
  auto binds = normalise(list, resolve);
  if (!binds || binds->empty()) return std::nullopt;
  return Bindings(std::move(*binds), label);
}

// Binds are normalised without resolving and keep their order; an empty address list or any
// rejected address gives none.
std::optional<Bindings> NewBindings(const std::vector<std::string>& addrs,
                                    const std::string& label) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string b = xnet::GetBindStr(a);
    if (b.empty()) return std::nullopt;
    out.push_back(b);
  }
  if (out.empty()) return std::nullopt;
  return Bindings(std::move(out), label);
}

// Compares the printed forms, so two nones are equal and the same binds in another order are not.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  return (a ? a->String() : "") == (b ? b->String() : "");
}

// True when the labels match and every bind of b appears in a. Equal sizes fall back to Equal, so
// the same set in a different order does not count. Two nones count as contained; exactly one none
// does not.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->Namespace() != b->Namespace()) return false;
  if (a->Binds().size() < b->Binds().size()) return false;
  if (a->Binds().size() == b->Binds().size()) return Equal(a, b);
  for (const auto& x : b->Binds())
    if (std::find(a->Binds().begin(), a->Binds().end(), x) == a->Binds().end()) return false;
  return true;
}

// Stats the ns/net link, following it, and returns its inode; it returns 0 when the stat fails or
// the target is a directory, FIFO, socket or device. The watchdog treats 0 as the process being
// gone.
uint64_t getNetNamespaceInode(int pid) {
  struct stat st;
  if (::stat(procPath(pid, "ns/net").c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
      S_ISBLK(st.st_mode))
    return 0;
  return st.st_ino;
}

// Once support is set, later calls return at once. It needs a release of at least 3.0.0 read
// loosely, so 6.1.0-18-amd64 reads as 6.1.0. If PID 1's inode cannot be read, the stored value
// stays 0 and support stays off.
void EnableNamespaces() {
  if (g_ns_support.load() != 0) return;
  auto rel = sys::GetOsRelease(g_proc_root + "/sys/kernel/osrelease");
  if (!rel) return;
  auto have = core::version::NewGeneric(*rel);
  auto need = core::version::New("3.0.0");
  if (!have || !need || core::version::Compare(*have, *need) < 0) return;
  g_ns_support.store(getNetNamespaceInode(1));
}

// Gives none when namespace support is off, when pid shares PID 1's namespace or has none, or when
// it has no container name. Otherwise the name becomes the label over each listening address pid
// owns. A container process without listeners also gives none, since NewBindings rejects an empty
// list. quiet silences the warning and debug lines.
std::optional<Bindings> getProcessBindingsNS(int pid, bool quiet) {
  uint64_t host = g_ns_support.load();
  if (host == 0) return std::nullopt;
  uint64_t ino = getNetNamespaceInode(pid);
  if (ino == 0 || ino == host) return std::nullopt;
  auto name = getContainerName(pid);
  if (!name) {
    if (!quiet) log::Warnln("Cannot retrieve container name:", name.error().message());
    return std::nullopt;
  }
  std::vector<std::string> addrs;
  for (const auto& row : getListenSockets(pid)) {
    auto a = parseAddrFromProc(row[1]);
    if (!a) {
      if (!quiet) log::Warnf("pid {} error parsing TCP address: {}", pid, row[1]);
      continue;
    }
    std::string t = addrText(a->first, a->second);
    if (!quiet) log::Debugf("pid {} inode {}(!={}) binding {}", pid, ino, host, t);
    addrs.push_back(t);
  }
  return NewBindings(addrs, *name);
}

std::vector<int> getBindingsPIDs(const Bindings& wanted, bool containment) {
  DIR* d = opendir(g_proc_root.c_str());
  if (!d) return {};
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<int> out;
  for (const auto& n : names) {
    struct stat st;
    // stat follows links such as self, so those pass as directories; the number check below then
    // decides.
    if (::stat((g_proc_root + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    unsigned long pid = 0;
    auto r = std::from_chars(n.data(), n.data() + n.size(), pid);
    bool numeric = !n.empty() && r.ec == std::errc() && r.ptr == n.data() + n.size();
    if (containment) {
      // With containment, PIDs 0 and 1 are skipped, and the upper bound keeps the cast to int in
      // range.
      if (!numeric || pid <= 1 || pid > 0x7fffffff) continue;
      if (Contains(getProcessBindingsNS(static_cast<int>(pid), true), wanted))
        out.push_back(static_cast<int>(pid));
    } else if (numeric && pid <= 0x7fffffff &&
               Equal(getProcessBindingsNS(static_cast<int>(pid), true), wanted)) {
      out.push_back(static_cast<int>(pid));
    }
  }
  return out;
}

void SetWatchdogTiming(WatchdogTiming t) { g_wd = std::move(t); }

int JoinedPID() {
  std::lock_guard<std::mutex> l(g_ns_mu);
  return g_joined_pid;
}

namespace {
// Polls every t.check. When pid's namespace link can no longer be read, it waits t.grace and ends
// the whole process with status 0, through t.exit or, when none is set, qn::Exit. A null clock
// uses the real one.
void pidWatchdog(int pid, WatchdogTiming t) {
  Clock& clock = t.clock ? *t.clock : RealClock();
  log::Debugln("pidWatchdog(", pid, ")");
  for (;;) {
    clock.Sleep(t.check);
    if (getNetNamespaceInode(pid) != 0) continue;
    log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
    clock.Sleep(t.grace);
    if (t.exit)
      t.exit(0);
    else
      qn::Exit(0);
    return;
  }
}

// Joins pid's namespace once: the descriptor is kept, and the join is tried on a thread of
// its own so that no task thread of the agent moves into the container.
bool setupNetNamespace(int pid, bool verbose) {
  // The lock is held across the join and the watchdog start, so other callers see either no join
  // or a complete one.
  std::lock_guard<std::mutex> l(g_ns_mu);
  // pid 0 asks for the host namespace: this is true only while nothing has been joined.
  if (pid == 0) {
    if (g_joined_pid != 0)
      log::Warnln("Cannot change non-default namespace", g_joined_pid, "to", 0);
    return g_joined_pid == 0;
  }
  // Joining a different second pid throws Crash; repeating the same pid returns true without doing
  // anything.
  if (g_joined_pid != 0 && g_joined_pid != pid)
    throw Crash("setupNetNamespace: tried to join a 2nd namespace");
  if (g_joined_pid == pid) return true;
  int fd = ::open(procPath(pid, "ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  // The calling thread's namespace is kept as the way back for request threads; self/ns/net is
  // used when thread-self cannot be opened.
  int host = ::open((g_proc_root + "/thread-self/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (host < 0) host = ::open((g_proc_root + "/self/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  bool joined = false;
  // setns moves only the thread that calls it, so running it on this short-lived thread tests the
  // join without moving the caller.
  std::thread([&] { joined = g_setns(fd, CLONE_NEWNET) == 0; }).join();
  // Both descriptors are required: without the host one, request threads could not move back.
  if (!joined || host < 0) {
    ::close(fd);
    if (host >= 0) ::close(host);
    log::Warnln("Cannot join net namespace of PID", pid);
    return false;
  }
  if (verbose) log::Println("Joined net namespace of PID", pid);
  g_ns_fd = fd;
  g_host_fd = host;
  g_joined_pid = pid;
  // The watchdog gets a copy of the timing taken under the lock, so a later SetWatchdogTiming does
  // not change a running watchdog.
  WatchdogTiming t = g_wd;
  Go("pidWatchdog", [pid, t] { pidWatchdog(pid, t); });
  return true;
}
}  // namespace

// No bindings, or bindings without a label, ask for the host namespace. Otherwise exactly one
// process must contain the bindings; zero or several matches log a warning and return false
// without joining.
bool SetupNetNamespace(const std::optional<Bindings>& b) {
  if (!b || b->Namespace().empty()) return setupNetNamespace(0, false);
  auto pids = getBindingsPIDs(*b, true);
  if (pids.size() == 1) return setupNetNamespace(pids[0], true);
  if (pids.size() > 1) {
    std::vector<std::string> ps;
    for (int p : pids) ps.push_back(std::to_string(p));
    log::Warnf("Bindings {} match {}>1 PIDs: {}", b->String(), pids.size(), listText(ps));
  } else {
    log::Warnln("SetupNetNamespace cannot match bindings", b->String());
  }
  return false;
}

// Moves the calling thread into the joined namespace and returns a function that moves that same
// thread back. Without a join, it returns a no-op and changes nothing. fd and host are copied
// under the lock and used after it; the code here never closes them once stored.
Result<std::function<void()>> SetDefaultNetNamespace() {
  int fd, host, pid;
  {
    std::lock_guard<std::mutex> l(g_ns_mu);
    fd = g_ns_fd;
    host = g_host_fd;
    pid = g_joined_pid;
  }
  if (pid == 0) return std::function<void()>([] {});
  if (g_setns(fd, CLONE_NEWNET) != 0) {
    std::string e = std::strerror(errno);
    log::Warnln("Cannot join net namespace of PID", pid);
    return Errf("cannot join net namespace of PID {}: {}", pid, e);
  }
  // A thread that cannot move back would carry on inside the container, and the connection
  // loop's thread makes API calls next: API, aggregator and gateway traffic must never leave
  // from there. There is no safe way on, so the process ends (its supervisor restarts it).
  return std::function<void()>([host, pid] {
    if (g_setns(host, CLONE_NEWNET) != 0) {
      std::string e = std::strerror(errno);
      log::Fatalln("Cannot return to the host net namespace from PID", pid, ":", e);
    }
  });
}

namespace detail {
// Passing null restores ::setns.
void SetSetns(int (*fn)(int, int)) { g_setns = fn ? fn : ::setns; }
// Joins pid directly, without the bindings search or the "Joined" log line.
bool JoinPID(int pid) { return setupNetNamespace(pid, false); }
}  // namespace detail

}  // namespace qn::agents::sys::ps
