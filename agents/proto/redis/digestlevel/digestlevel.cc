/*
 * Resets the process-wide Redis level to 0 under the exclusive lock and stores level 0's flags
 * into the shared atomic; Get reads under the shared lock, and Increase does nothing.
 */
#include "agents/proto/redis/digestlevel/digestlevel.h"

#include <mutex>

#include "core/digest/redis/redis.h"

namespace qn::agents::proto::redis::digestlevel {

void DigestLevel::Reset() {
  std::unique_lock lock(mu_);
  level_ = 0;
  core::digest::redis::DigestFlags().store(kDigestFlags[level_]);
}

void DigestLevel::Increase() {}

std::int64_t DigestLevel::Get() const {
  std::shared_lock lock(mu_);
  return level_;
}

DigestLevel& Level() {
  static DigestLevel level;
  return level;
}

}  // namespace qn::agents::proto::redis::digestlevel
