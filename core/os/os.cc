#include "core/os/os.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qn::core::os {

Result<std::string> Readlink(const std::string& path) {
  // The answer is cut to the buffer when it does not fit: read again with twice the room
  // until it fits with room to spare.
  for (std::size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n;
    do {
      n = ::readlink(path.c_str(), buf.data(), size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Err(fmt::format("readlink {}: {}", path, std::strerror(errno)));
    if (static_cast<std::size_t>(n) < size) {
      buf.resize(static_cast<std::size_t>(n));
      auto zero = buf.find('\0');
      if (zero != std::string::npos) buf.resize(zero);
      return buf;
    }
  }
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Err(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return Err(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("mkdir {}: {}", dir, std::strerror(ENOTDIR)));
  return Ok();
}

}  // namespace qn::core::os
