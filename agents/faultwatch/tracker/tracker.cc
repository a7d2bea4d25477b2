#include "agents/faultwatch/tracker/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "base/task/task.h"
#include "base/text/text.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qn::agents::faultwatch::tracker {

namespace {

constexpr char kFaultSuffix[] = ".fault";
constexpr char kTempSuffix[] = ".tmp";

std::string errnoText(int err) { return std::strerror(err); }

Time mtimeOf(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The names in dir, sorted, without "." and "..".
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Errf("open {}: {}", dir, errnoText(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      closedir(d);
      if (err != 0) return Errf("readdir {}: {}", dir, errnoText(err));
      break;
    }
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes data to path through path + ".tmp": complete and synced, or not at all. The failed
// step and its error on failure.
Status writeAtomically(const std::string& path, std::string_view data) {
  const std::string tmp = path + kTempSuffix;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0640);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of an earlier attempt (or anything else of that name: a link is removed,
    // never followed).
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
      return Errf("remove leftover {}: {}", tmp, errnoText(errno));
    fd = ::open(tmp.c_str(), kFlags, 0640);
  }
  if (fd < 0) return Errf("create {}: {}", tmp, errnoText(errno));
  auto fail = [&](std::string_view step, const std::string& err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Errf("{} {}: {}", step, tmp, err);
  };
  if (auto st = writeAll(fd, data); !st) return fail("write", st.error().message());
  if (::fsync(fd) != 0) return fail("sync", errnoText(errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errnoText(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errnoText(errno));
  return Ok();
}

}  // namespace

int64_t timespecNanos(const timespec& ts) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(int64_t{ts.tv_sec}, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{ts.tv_nsec}, &ns))
    return ts.tv_sec < 0 ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
  return ns;
}

bool folderTimesSettled(int64_t mtime_ns, int64_t ctime_ns, int64_t now_ns) {
  // Written as "at or before now - settle" so that no far-off time overflows.
  const int64_t latest = now_ns - kFolderSettleNs;
  return ctime_ns <= latest && mtime_ns <= latest;
}

namespace {

// The folder's stamp, when the folder is one whose times tell every change of its entries at
// once: a local file system (a network one may answer from a cache), and times settled as
// folderTimesSettled has it.
std::optional<Tracker::FolderStamp> folderStamp(const std::string& dir, int64_t now_ns) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return std::nullopt;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      break;
    default:
      return std::nullopt;
  }
  const int64_t mtime = timespecNanos(st.st_mtim), ctime = timespecNanos(st.st_ctim);
  if (!folderTimesSettled(mtime, ctime, now_ns)) return std::nullopt;
  return Tracker::FolderStamp{
      .dev = st.st_dev, .ino = st.st_ino, .mtime_ns = mtime, .ctime_ns = ctime};
}

// True when the folder still has the stamp.
bool unchanged(const std::string& dir, const Tracker::FolderStamp& stamp) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  return Tracker::FolderStamp{.dev = st.st_dev,
                              .ino = st.st_ino,
                              .mtime_ns = timespecNanos(st.st_mtim),
                              .ctime_ns = timespecNanos(st.st_ctim)} == stamp;
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

std::string Tracker::fileName(const std::string& uuid) const {
  std::string name = FaultFileName;
  if (auto p = name.find("%s"); p != std::string::npos) name.replace(p, 2, uuid);
  return name;
}

std::string Tracker::path(const std::string& name) const {
  if (NotifyDir.empty()) return name;
  if (NotifyDir.back() == '/') return NotifyDir + name;
  return NotifyDir + "/" + name;
}

std::string eventLiteral(const Event& e) {
  using text::FormatFloat;
  using text::Quote;
  return fmt::format(
      "api_client.Event{{Start:{}, UUID:{}, Host:{}, Type:{}, Category:{}, Group:{}, Metric:{}, "
      "Duration:{}, Level:{}, Score:{}, Digest:{}, Message:{}, Meta:{}, Action:{}, Alert:{}, "
      "Internal:{}, Resolved:{}}}",
      e.Start, Quote(e.UUID), e.Host, Quote(e.Type), Quote(e.Category), Quote(e.Group),
      Quote(e.Metric), FormatFloat(e.Duration), Quote(e.Level), FormatFloat(e.Score), e.Digest,
      Quote(e.Message), Quote(e.Meta), Quote(e.Action), e.Alert, e.Internal, e.Resolved);
}

Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Errf("lstat {}: {}", path, errnoText(errno));
  if (!S_ISREG(st.st_mode)) return Errf("{}: not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > limit)
    return Errf("{}: larger than {} bytes", path, limit);
  // The entry may be swapped between lstat and open: O_NOFOLLOW refuses a link, O_NONBLOCK
  // keeps a FIFO from holding the open, and fstat checks what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errf("open {}: {}", path, errnoText(errno));
  std::string out;
  Status status = Ok();
  if (::fstat(fd, &st) != 0) {
    status = Errf("fstat {}: {}", path, errnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    status = Errf("{}: not a regular file", path);
  } else {
    // One byte more than allowed tells a file that grew past the limit.
    out.resize(limit + 1);
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        status = Errf("read {}: {}", path, errnoText(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    if (status && got > limit) status = Errf("{}: larger than {} bytes", path, limit);
  }
  ::close(fd);
  if (!status) return Err(status.error());
  return out;
}

void Tracker::recordFault(const Event& e, Time last_tick) {
  const Time start = Time(std::chrono::seconds(e.Start));
  if (start + Interlude < last_tick) {
    log::Debugf("fault is too old, ignoring: {}", eventLiteral(e));
    return;
  }
  const std::string name = fileName(e.UUID);
  if (!isPlainName(name)) {
    log::Warnf("fault file name {} is not a plain file name, event dropped", text::Quote(name));
    return;
  }
  const std::string p = path(name);
  auto json = api_client::EncodeJson(api_client::ToJson(e));
  if (!json) {
    log::Warnf("fault file {}: encode: {}", p, json.error().message());
    return;
  }
  json->push_back('\n');
  if (auto st = writeAtomically(p, *json); !st)
    log::Warnf("fault file {}: {}", p, st.error().message());
}

void Tracker::recordFaults(Chan<Time>& ticks, Chan<Event>& faults, checkin::State& state) {
  // Before the first tick no event counts as too old.
  Time last_tick{};
  for (;;) {
    if (WaitAny({&ticks, &faults}) == 0) {
      Time t;
      const ChanStatus s = ticks.TryRecv(t);
      if (s == ChanStatus::kClosed) return;
      if (s == ChanStatus::kOk) {
        last_tick = t;
        state.Ok();
      }
      continue;
    }
    Event e;
    const ChanStatus s = faults.TryRecv(e);
    if (s == ChanStatus::kClosed) return;
    if (s == ChanStatus::kOk) recordFault(e, last_tick);
  }
}

void Tracker::scan(Time t, Chan<Event>& notifications, checkin::State& state) {
  const int64_t now = Wall->UnixNanos();
  if (quiet) {
    // The stored times must still be settled as well: after the clock steps back to within
    // a step of them, a change now may leave the folder's times as they are.
    if (folderTimesSettled(quiet->mtime_ns, quiet->ctime_ns, now) &&
        unchanged(NotifyDir, *quiet)) {
      state.Ok();
      return;
    }
    quiet.reset();
  }
  // Taken before the listing: a change made during it changes the stamp.
  const std::optional<FolderStamp> stamp = folderStamp(NotifyDir, now);
  auto names = readDirNames(NotifyDir);
  if (!names) {
    state.Error("");
    log::Warn(names.error().message());
    return;
  }
  state.Ok();
  std::set<std::string> listed;
  for (const std::string& name : *names) {
    if (name.size() < 6 || !name.ends_with(kFaultSuffix) ||
        name.find(AgentName) != std::string::npos)
      continue;
    listed.insert(name);
    const std::string p = path(name);
    auto seen = FaultsSeen.find(name);
    if (seen != FaultsSeen.end()) {
      if (t - seen->second > kDeleteAfter) {
        // unlink removes a link itself, never what it points to.
        if (::unlink(p.c_str()) != 0) log::Debugf("remove {}: {}", p, errnoText(errno));
        FaultsSeen.erase(seen);
      }
      continue;
    }
    FaultsSeen[name] = t;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      log::Warnf("lstat {}: {}", p, errnoText(errno));
      continue;
    }
    if (mtimeOf(st) < t - Interlude) continue;  // stale: recorded, never read
    auto data = readSmallFile(p, kMaxFaultFileSize);
    if (!data) {
      log::Warn(data.error().message());
      continue;
    }
    auto e = api_client::EventFromJson(*data);
    if (!e) {
      log::Warnf("Couldn't unmarshall JSON for fault file {}: {}", name, e.error().message());
      continue;
    }
    if (notifications.TrySend(std::move(*e)) == ChanStatus::kOk) {
      log::Println("acknowledged fault", name);
    } else {
      log::Debug("couldn't send fault notification to channel");
      FaultsSeen.erase(name);  // unseen again: offered anew at the next tick
    }
  }
  // Files removed by other readers would otherwise stay here for ever.
  std::erase_if(FaultsSeen, [&](const auto& kv) { return !listed.contains(kv.first); });
  // Nothing seen, so nothing to delete or to offer again later.
  if (listed.empty()) quiet = stamp;
}

void Tracker::detectFaults(Chan<Time>& ticks, Chan<Event>& notifications, checkin::State& state) {
  while (auto t = ticks.Recv()) scan(*t, notifications, state);
}

void Tracker::Start(std::shared_ptr<core::polytick::Subscriber> writer,
                    std::shared_ptr<core::polytick::Subscriber> reader, Chan<Event>& faults,
                    Chan<Event>& notifications) {
  subs = reader;
  Go("tracker.recordFaults", [this, writer, reader, &faults] {
    robustly::Run([&] {
      checkin::StatePtr state = checkin::Start("tracker.recordFaults");
      checkin::ExitGuard guard(state);
      recordFaults(writer->C(), faults, *state);
    });
    reader->Nuke();
    writer->Unsubscribe();
  });
  Go("tracker.detectFaults", [this, writer, reader, &notifications] {
    robustly::Run([&] {
      checkin::StatePtr state = checkin::Start("tracker.detectFaults");
      checkin::ExitGuard guard(state);
      detectFaults(reader->C(), notifications, *state);
    });
    writer->Nuke();
    reader->Unsubscribe();
  });
}

void Tracker::Stop() {
  if (subs) subs->Nuke();
}

}  // namespace qn::agents::faultwatch::tracker
