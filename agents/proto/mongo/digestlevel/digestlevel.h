// The MongoDB digest level, chosen from the current sort and strip values: the lowest level
// whose sort and strip thresholds both reach them, or 3 when none does.
//
// Thread contract: one process-wide level, made on first use; the level and the sort and strip
// values are changed together under its read-write lock, so any task may call any operation.
// Nothing in this agent changes the level.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>

namespace qn::agents::proto::mongo::digestlevel {

// Thresholds of levels 0, 1 and 2.
inline constexpr std::array<std::uint8_t, 3> kSortThresholds = {2, 3, 3};
inline constexpr std::array<std::uint8_t, 3> kStripThresholds = {2, 2, 3};

class DigestLevel {
 public:
  // Stores both values, then picks the level for them.
  void SetLevels(std::uint8_t sort, std::uint8_t strip);
  // Level 0: the thresholds of level 0 set as the values.
  void Reset();
  // Kept for the dialect's readers; changes nothing here.
  void Increase();

  std::int64_t Get() const;
  std::uint8_t SortType() const;
  std::uint8_t StripType() const;

 private:
  void setLevelsLocked(std::uint8_t sort, std::uint8_t strip);

  mutable std::shared_mutex mu_;
  std::int64_t level_ = 0;
  std::uint8_t sort_type_ = 2;
  std::uint8_t strip_type_ = 2;
};

// The process-wide level (0 at start, sort and strip values 2).
DigestLevel& Level();

}  // namespace qn::agents::proto::mongo::digestlevel
