// Process-level switches read from the environment.
#pragma once

namespace qn::agents::options {

// True when "__QN_SUPERVISOR" is set and not empty: the process runs as a supervisor's child
// and takes no instance lock.
bool IsSupervisorChild();

}  // namespace qn::agents::options
