/*
 * Reads the first line of the kernel-release file, with errno text on failure, and keeps one
 * shared error for the unsupported host-UUID lookup.
 */
#include "agents/sys/sys.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace qn::agents::sys {

Result<std::string> GetOsRelease(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string line;
  std::getline(in, line);
  // Only bad() is an error: an empty file leaves getline failed but not bad, so it gives an empty
  // line.
  if (in.bad()) return Err(fmt::format("read {}: {}", path, std::strerror(errno)));
  return line;
}

const Error& ErrGetOsUUIDUnsupported() {
  static const Error e("getOsUUID unsupported");
  return e;
}

}  // namespace qn::agents::sys
