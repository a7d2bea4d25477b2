/*
 * Takes the instance lock: LockProcess makes the directory, opens or creates the lock file, keeps
 * its descriptor in a process-wide slot and flocks it without blocking.
 */
#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os/os.h"
#include "log/log.h"

namespace qn::agents::sys::locking {
namespace {
int g_lock_fd = -1;  // held open for the life of the process

}  // namespace

Status LockFile_NoBlock(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return Errf("flock: {}", std::strerror(errno));
  return Ok();
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto st = core::os::MkdirAll(dir, 0755); !st)
    log::Fatalf("error creating locking directory ({}): {}", dir, st.error().message());
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  // A repeat call closes the earlier descriptor before keeping the new one, and closing it
  // releases a lock that was held only through it.
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  return LockFile_NoBlock(fd);
}

}  // namespace qn::agents::sys::locking
