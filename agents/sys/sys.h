// Host facts read from the kernel. Pure functions; safe from any task.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qn::agents::sys {

// The kernel release: /proc/sys/kernel/osrelease up to its first newline (path replaceable
// for tests).
[[nodiscard]] Result<std::string> GetOsRelease(
    const std::string& path = "/proc/sys/kernel/osrelease");

// The error of the host-UUID lookup, which this program does not have.
const Error& ErrGetOsUUIDUnsupported();

}  // namespace qn::agents::sys
