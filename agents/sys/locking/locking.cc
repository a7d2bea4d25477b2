#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace qn::agents::sys::locking {
namespace {
int g_lock_fd = -1;  // held open for the life of the process

// mkdir -p with mode 0755 for every directory it makes.
Status mkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Err(std::strerror(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Err(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Err(std::strerror(ENOTDIR));
  return Ok();
}
}  // namespace

Status LockFile_NoBlock(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return Errf("flock: {}", std::strerror(errno));
  return Ok();
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto st = mkdirAll(dir); !st)
    log::Fatalf("error creating locking directory ({}): {}", dir, st.error().message());
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  return LockFile_NoBlock(fd);
}

}  // namespace qn::agents::sys::locking
