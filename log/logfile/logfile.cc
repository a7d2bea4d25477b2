/*
 * Appends to one log file, reopening it when the path no longer names the open file, and renaming
 * it to a timestamped backup before a write that would take it past MaxSize. Write calls check,
 * which compares the path's device and inode with those saved by open, and compares the file size
 * plus the pending bytes with MaxSize. rotate prunes old backups found by ListBackups and renames
 * the file, after which check reopens the path. cut_ carries a partial write over to the next
 * Write on the same file.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace qn::log::logfile {
namespace {

Error sysErr(const std::string& op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The suffix after "path." must be ddddddddd.dddd with an optional ".index".
bool parseSuffix(std::string_view suf, std::string& stamp, int& index) {
  // Rejects names shorter than the stamp or without a dot after eight date digits, so "notes" and
  // "2023111.22100" fail here.
  if (suf.size() < 13 || suf[8] != '.') return false;
  if (!allDigits(suf.substr(0, 8)) || !allDigits(suf.substr(9, 4))) return false;
  stamp = std::string(suf.substr(0, 13));
  index = 0;
  if (suf.size() == 13) return true;
  if (suf[13] != '.') return false;
  std::string_view idx = suf.substr(14);
  if (!allDigits(idx)) return false;
  // An index too large for an int makes from_chars fail, so that name is not a backup; an empty
  // index was already refused by allDigits.
  auto r = std::from_chars(idx.data(), idx.data() + idx.size(), index);
  return r.ec == std::errc() && r.ptr == idx.data() + idx.size();
}

}  // namespace

Writer::Writer(std::string path, Options opts, Clock* clock)
    : fileName_(std::move(path)), opts_(opts), clock_(clock ? clock : &RealClock()) {}

Writer::~Writer() { Close(); }

Result<std::unique_ptr<Writer>> Writer::New(std::string path, Options opts, Clock* clock) {
  std::unique_ptr<Writer> w(new Writer(std::move(path), opts, clock));
  QN_TRY(w->open());
  return w;
}

Status Writer::open() {
  // With O_APPEND each write lands at the current end of the file, whichever descriptor made it.
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Err(sysErr("open", fileName_, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(sysErr("stat", fileName_, e));
  }
  fd_ = fd;
  cut_ = false;  // a new file: what was cut stays in the old one
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Descriptors made by dup2 don't carry O_CLOEXEC, so programs started later inherit the file as
  // their standard streams.
  if (opts_.CaptureStderr) (void)dup2(fd_, 2);
  if (opts_.CaptureStdout) (void)dup2(fd_, 1);
  return Ok();
}

void Writer::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Writer::check(size_t n) {
  if (fd_ >= 0) {
    struct stat st;
    // A failed stat (file removed) or another device or inode (file moved) means the descriptor no
    // longer belongs to the path, so it is closed and the path reopened below, without rotation.
    if (stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      Close();  // moved or removed by someone else
    } else if (opts_.MaxSize > 0 && st.st_size + static_cast<int64_t>(n) > opts_.MaxSize) {
      Close();
      rotate();
    }
  }
  if (fd_ < 0) return open();
  return Ok();
}

Result<size_t> Writer::Write(std::string_view data) {
  // The extra byte is the newline that ends cut-off data, so the size check covers both writes.
  QN_TRY(check(data.size() + (cut_ ? 1 : 0)));
  auto put = [this](std::string_view s) -> Result<size_t> {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(sysErr("write", fileName_, errno));
      }
      if (n == 0) return Err(Error(fmt::format("write {}: nothing written", fileName_)));
      done += static_cast<size_t>(n);
      // Stays true only while data is unfinished, so an error after a partial write leaves cut_
      // set for the next call; open clears it for a new file.
      cut_ = done < s.size();
    }
    return done;
  };
  if (cut_) QN_TRY(put("\n"));
  // The count returned is that of data alone, without the newline.
  return put(data);
}

std::vector<Writer::Backup> Writer::ListBackups() const {
  std::vector<Backup> out;
  std::string dir = ".", base = fileName_;
  // Backups of a path without a slash are searched in the current directory and returned as bare
  // names.
  auto slash = fileName_.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : fileName_.substr(0, slash);
    base = fileName_.substr(slash + 1);
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::string prefix = base + ".";
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    Backup b;
    if (!parseSuffix(name.substr(prefix.size()), b.stamp, b.index)) continue;
    b.name = (slash == std::string::npos ? "" : dir + (dir == "/" ? "" : "/")) + std::string(name);
    out.push_back(std::move(b));
  }
  closedir(d);
  // Fixed-width digit stamps sort as strings in time order; within a stamp the higher index is
  // newer, giving .2213.2, .2213.1, .2213.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.index > b.index;
  });
  return out;
}

void Writer::rotate() {
  std::vector<Backup> listing;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    listing = ListBackups();
    listed = true;
    // With MaxBackups 3 and backups 2213.1, 2213, 2212, deletion starts at position 2, removing
    // 2212; the rename below makes three again.
    if (listing.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      // Keep MaxBackups - 1, so that with the new one MaxBackups remain.
      for (size_t i = static_cast<size_t>(opts_.MaxBackups) - 1; i < listing.size(); ++i)
        (void)unlink(listing[i].name.c_str());
    }
  }
  // Example: 1700000000 seconds gives the UTC stamp 20231114.2213.
  time_t t = std::chrono::system_clock::to_time_t(clock_->Now());
  struct tm tm;
  gmtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  std::string name = fileName_ + "." + stamp;
  // The newest backup on disk seeds the cache only once; later rotations rely on lastStamp_ and
  // lastIndex_.
  if (!lastBackupKnown_) {
    if (!listed) listing = ListBackups();
    lastBackupKnown_ = true;
    if (!listing.empty()) {
      lastStamp_ = listing.front().stamp;
      lastIndex_ = listing.front().index;
    } else {
      lastStamp_.clear();
      lastIndex_ = 0;
    }
  }
  // A rotation in the same minute takes the next index: .2213, then .2213.1, then .2213.2; a new
  // minute resets the index and adds none.
  if (stamp == lastStamp_) {
    ++lastIndex_;
    name += '.';
    name += std::to_string(lastIndex_);
  } else {
    lastStamp_ = stamp;
    lastIndex_ = 0;
  }
  (void)rename(fileName_.c_str(), name.c_str());
}

}  // namespace qn::log::logfile
