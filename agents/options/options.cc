/*
 * Reads the supervisor switch; an empty value counts as unset.
 */
#include "agents/options/options.h"

#include <cstdlib>

namespace qn::agents::options {

bool IsSupervisorChild() {
  const char* v = std::getenv("__QN_SUPERVISOR");
  return v && *v;
}

}  // namespace qn::agents::options
