// The PostgreSQL digest level: how aggressively PostgreSQL queries are digested, and the digest
// flags it selects. Level 0 digests plainly; level 1 also strips SELECT, UPDATE and INSERT
// column lists.
//
// Thread contract: one process-wide level, made on first use; its changes and the flags they
// derive are serialised by its read-write lock, so any task may call any operation. Nothing in
// this agent changes the level.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>

#include "core/digest/digest.h"

namespace qn::agents::proto::pgsql::digestlevel {

// The digest flags of each level.
inline constexpr std::array<core::digest::SqlDigestFlags, 2> kDigestFlags = {
    0, core::digest::kStripSelectColumns | core::digest::kStripUpdateColumns |
           core::digest::kStripInsertColumns};

class DigestLevel {
 public:
  // Level 0 and the flags of level 0.
  void Reset();
  // Kept for the dialect's readers; changes nothing here.
  void Increase();

  std::int64_t Get() const;
  core::digest::SqlDigestFlags Flags() const;

 private:
  mutable std::shared_mutex mu_;
  std::int64_t level_ = 0;
  core::digest::SqlDigestFlags flags_;  // zero until the first Reset
};

// The process-wide level (0 at start).
DigestLevel& Level();

}  // namespace qn::agents::proto::pgsql::digestlevel
