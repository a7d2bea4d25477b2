// Telemetry sample types: what every metric producer fills and the aggregator link writes.
//
// A Sample belongs to the reader of its queue once it is sent. Plain values; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/ts/ts.h"

namespace qn::core::telemetry {

// Metric types: a count per interval, a cumulative total (the aggregator derives a rate),
// a gauge, and a timer (known to the aggregator's text encoding only).
inline constexpr uint8_t kCount = 'c';
inline constexpr uint8_t kDerive = 'd';
inline constexpr uint8_t kGauge = 'g';
inline constexpr uint8_t kTimer = 't';

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  bool operator==(const Specimen&) const = default;
};

struct Sample {
  uint64_t Host = 0;
  Ts Timestamp = 0;
  // Keyed by metric name; the key equals the specimen's Name.
  std::map<std::string, Specimen> Points;

  void Add(std::string name, double value, uint8_t type) {
    auto& s = Points[name];
    s.Name = std::move(name);
    s.Value = value;
    s.Type = type;
  }
};

}  // namespace qn::core::telemetry
