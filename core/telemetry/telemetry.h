// Telemetry sample types: what every metric producer fills and the aggregator link writes,
// and the scrubbing of outside text into metric-name components.
//
// A Sample belongs to the reader of its queue once it is sent. A producer that sends a
// sample every tick may give it a return queue: the reader then hands the sample back when
// it is done with it (Recycle), and the producer refills it (Reuse) with the storage of its
// points kept, so that a steady stream of samples allocates nothing.
//
// Plain values and pure functions; no locks of their own (a return queue is a qn::Chan).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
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

// The points of a sample: at most one Specimen per metric name, in name order (bytes
// compared as unsigned, as std::string orders them). Points iterate read-only; the name
// orders the set. Emptying the set keeps its specimens, names included, as spare storage,
// so a set refilled with names of no greater lengths allocates nothing.
class PointSet {
 public:
  using value_type = Specimen;
  using const_iterator = std::vector<Specimen>::const_iterator;
  using iterator = const_iterator;

  PointSet() = default;
  PointSet(std::initializer_list<Specimen> points) {
    for (const auto& p : points) Set(p.Name, p.Value, p.Type);
  }
  // A copy holds the points only, no spare storage.
  PointSet(const PointSet& o) : items_(o.begin(), o.end()), n_(o.n_) {}
  // Keeps this set's own storage.
  PointSet& operator=(const PointSet& o);
  PointSet(PointSet&& o) noexcept : items_(std::move(o.items_)), n_(std::exchange(o.n_, 0)) {
    o.items_.clear();
  }
  PointSet& operator=(PointSet&& o) noexcept {
    // Moving a vector into itself empties it: the count would then point past its end.
    if (this == &o) return *this;
    items_ = std::move(o.items_);
    n_ = std::exchange(o.n_, 0);
    o.items_.clear();
    return *this;
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(n_); }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  // The point of that name, or null.
  const Specimen* Find(std::string_view name) const;
  bool contains(std::string_view name) const { return Find(name) != nullptr; }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // The point of that name; throws std::out_of_range when there is none (a map's at).
  const Specimen& at(std::string_view name) const;

  // Adds the point, or gives the point of that name this value and type.
  void Set(std::string_view name, double value, uint8_t type);
  // Adds the point unless one of that name is there (which keeps its value); true when added.
  // Points added in name order go on the end without a search.
  bool Insert(std::string_view name, double value, uint8_t type);

  // Empties the set; its specimens stay as spare storage.
  void clear() { n_ = 0; }
  // Makes spare storage for at least n points whose names have up to name_bytes bytes.
  void Reserve(std::size_t n, std::size_t name_bytes);

  friend bool operator==(const PointSet& a, const PointSet& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // A specimen for a new last point: a spare one when there is one.
  Specimen& appendSlot();
  // The slot of a new point at pos, the later points moved up by one.
  Specimen& insertAt(std::size_t pos);
  // The position of the first point whose name is not below name.
  std::size_t lowerBound(std::string_view name) const;

  std::vector<Specimen> items_;  // [0, n_) the points in name order, the rest spare
  std::size_t n_ = 0;
};

struct Sample {
  uint64_t Host = 0;
  Ts Timestamp = 0;
  // Keyed by metric name; the key is the specimen's Name.
  PointSet Points;
  // The producer's return queue for this sample's storage, or none (Recycle, Reuse).
  std::shared_ptr<Chan<Sample>> ReturnTo;

  // Adds the point, or replaces the value and type of the point of that name.
  void Add(std::string_view name, double value, uint8_t type) { Points.Set(name, value, type); }

  // One observation per point, with the sample's host and time stamp and Rate 0.
  std::vector<Observation> GetObservations() const;
};

// The reader's last step with a sample: one with a return queue is offered back there
// without waiting; without one, or when the queue is full, it is freed here.
void Recycle(Sample&& s);

// The producer's next sample: one back from the return queue, emptied with its storage kept,
// or else a new one; either is given the queue to come back to.
Sample Reuse(const std::shared_ptr<Chan<Sample>>& spares);

// Outside text made safe as one dot-separated metric-name component: a-z, 0-9 and '?'
// stay, A-Z are lowered, any other byte becomes '_' (dropped at the start and after
// another '_'). The result may end in '_' and may be empty.
std::string ScrubMetricNameComponent(std::string_view s);

// Every run of the digits 0-9 becomes one '?'.
std::string DigestNumbers(std::string_view s);

}  // namespace qn::core::telemetry
