#include "core/os/os.h"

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

}  // namespace qn::core::os
