/*
 * Keeps one digest level together with the sort and strip values it was picked from, guarded by a
 * shared mutex. Setters take the lock exclusively, so the level and both values change in one
 * step; getters share it.
 */
#include "agents/proto/mongo/digestlevel/digestlevel.h"

#include <mutex>

namespace qn::agents::proto::mongo::digestlevel {

void DigestLevel::SetLevels(std::uint8_t sort, std::uint8_t strip) {
  std::unique_lock lock(mu_);
  setLevelsLocked(sort, strip);
}

// The caller must hold mu_ exclusively. The comparisons are on unsigned bytes, so 255 stays above
// every threshold. For example, sort 3 and strip 2 fail level 0 (2 < 3) and pass level 1, giving
// 1; sort 4 passes no level, giving 3.
void DigestLevel::setLevelsLocked(std::uint8_t sort, std::uint8_t strip) {
  sort_type_ = sort;
  strip_type_ = strip;
  std::int64_t level = static_cast<std::int64_t>(kSortThresholds.size());
  for (size_t i = 0; i < kSortThresholds.size(); ++i) {
    if (kSortThresholds[i] >= sort && kStripThresholds[i] >= strip) {
      level = static_cast<std::int64_t>(i);
      break;
    }
  }
  level_ = level;
}

void DigestLevel::Reset() {
  std::unique_lock lock(mu_);
  level_ = 0;
  setLevelsLocked(kSortThresholds[0], kStripThresholds[0]);
}

void DigestLevel::Increase() {}

std::int64_t DigestLevel::Get() const {
  std::shared_lock lock(mu_);
  return level_;
}

std::uint8_t DigestLevel::SortType() const {
  std::shared_lock lock(mu_);
  return sort_type_;
}

std::uint8_t DigestLevel::StripType() const {
  std::shared_lock lock(mu_);
  return strip_type_;
}

DigestLevel& Level() {
  // A function-local static, built once on the first call even when several threads reach it
  // together.
  static DigestLevel level;
  return level;
}

}  // namespace qn::agents::proto::mongo::digestlevel
