// Go programs that tests run as peers (Go's standard library is the reference for several
// formats), built from the source tree at test time.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qn::base::testing {

// s as one word of a POSIX shell command line (single-quoted).
std::string ShellQuote(const std::string& s);

// Builds the Go main package in the folder src (relative to $QN_SOURCE_DIR) into the binary
// out (relative to $QN_BINARY_DIR), once per process and out, and returns the binary's path.
// The build is offline (standard library only, no module proxy, the installed toolchain) with
// its cache under /tmp; a missing go tool is an error naming golang-go. Safe to call from
// several threads.
[[nodiscard]] Result<std::string> BuildGoProgram(const std::string& src, const std::string& out);

}  // namespace qn::base::testing
