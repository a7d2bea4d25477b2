// Operating-system helpers. Pure functions; safe from any task.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qn::core::os {

// The target of a symbolic link, cut at its first zero byte. Errors read
// "readlink PATH: reason".
[[nodiscard]] Result<std::string> Readlink(const std::string& path);

// mkdir -p: makes dir and every missing parent with mode (existing ones are left as they
// are). Errors read "mkdir PART: reason" for the first part that could not be made, or for
// dir itself when it exists as something else than a directory.
[[nodiscard]] Status MkdirAll(const std::string& dir, unsigned mode);

}  // namespace qn::core::os
