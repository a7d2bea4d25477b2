// Operating-system helpers. Pure functions; safe from any task.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qn::core::os {

// The target of a symbolic link, cut at its first zero byte. Errors read
// "readlink PATH: reason".
[[nodiscard]] Result<std::string> Readlink(const std::string& path);

}  // namespace qn::core::os
