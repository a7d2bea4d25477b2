// The instance lock: an flock held on a file for the life of the process.
//
// LockProcess makes the directory (0755, with parents; a failure is fatal, status 1), opens
// or creates the file in it (0400, read-only), keeps it open for the rest of the process and
// takes an exclusive non-blocking lock. The file is never written, unlocked or removed: the
// lock ends with the process. Called once, from the start-up task.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qn::agents::sys::locking {

[[nodiscard]] Status LockProcess(const std::string& dir, const std::string& name);
// flock(LOCK_EX | LOCK_NB); a lock held elsewhere gives the would-block error at once.
[[nodiscard]] Status LockFile_NoBlock(int fd);

}  // namespace qn::agents::sys::locking
