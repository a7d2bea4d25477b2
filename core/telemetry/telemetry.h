// Telemetry sample types: what every metric producer fills and the aggregator link writes,
// and the scrubbing of outside text into metric-name components.
//
// A Sample belongs to the reader of its queue once it is sent. Plain values and pure
// functions; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.h"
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

// One flattened metric value. Its JSON form has "host", "name", "value" and "ts"; Type and
// Rate are never written.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp = 0;
  double Rate = 0;
  bool operator==(const Observation&) const = default;
};
void to_json(text::Json& j, const Observation& o);

// A throughput-and-concurrency observation.
struct LittleObservation {
  double Throughput = 0;
  double Concurrency = 0;
  Ts Timestamp = 0;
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

  // One observation per point, with the sample's host and time stamp and Rate 0.
  std::vector<Observation> GetObservations() const;
};

// Outside text made safe as one dot-separated metric-name component: a-z, 0-9 and '?'
// stay, A-Z are lowered, any other byte becomes '_' (dropped at the start and after
// another '_'). The result may end in '_' and may be empty.
std::string ScrubMetricNameComponent(std::string_view s);

// Every run of the digits 0-9 becomes one '?'.
std::string DigestNumbers(std::string_view s);

}  // namespace qn::core::telemetry
