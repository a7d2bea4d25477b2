// The Redis digest level and the Redis digest flags it selects (1 at level 0, 4 at level 1).
//
// Thread contract: one process-wide level, made on first use; its changes are serialised by its
// read-write lock and the flags are also stored atomically, so readers of the flags need no
// lock. Nothing in this agent changes the level.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>

namespace qn::agents::proto::redis::digestlevel {

// The Redis digest flags of each level.
inline constexpr std::array<std::uint32_t, 2> kDigestFlags = {1, 4};

class DigestLevel {
 public:
  // Level 0, and the Redis digest flags of level 0.
  void Reset();
  // Kept for the dialect's readers; changes nothing here.
  void Increase();

  std::int64_t Get() const;

 private:
  mutable std::shared_mutex mu_;
  std::int64_t level_ = 0;
};

// The process-wide level (0 at start).
DigestLevel& Level();

}  // namespace qn::agents::proto::redis::digestlevel
