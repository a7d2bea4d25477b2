/*
 * Keeps one process-wide level and its digest flags behind a read-write lock: Reset writes both
 * under the exclusive lock, Get and Flags read under the shared lock, and Increase does nothing.
 */
#include "agents/proto/pgsql/digestlevel/digestlevel.h"

#include <mutex>

namespace qn::agents::proto::pgsql::digestlevel {

void DigestLevel::Reset() {
  std::unique_lock lock(mu_);
  level_ = 0;
  flags_ = kDigestFlags[level_];
}

void DigestLevel::Increase() {}

std::int64_t DigestLevel::Get() const {
  std::shared_lock lock(mu_);
  return level_;
}

core::digest::SqlDigestFlags DigestLevel::Flags() const {
  std::shared_lock lock(mu_);
  return flags_;
}

DigestLevel& Level() {
  static DigestLevel level;
  return level;
}

}  // namespace qn::agents::proto::pgsql::digestlevel
