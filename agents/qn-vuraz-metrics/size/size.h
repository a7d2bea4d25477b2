// The size poller: disk space used per keyspace and per table.
//
// Every interval (whole seconds) one Jolokia pattern read fetches the TotalDiskSpaceUsed
// counter of every table (column level) or of every keyspace (keyspace level). The counters
// are summed per keyspace and per table (names cleaned, digits folded), the largest kept,
// and sent as one Sample of gauges "host.dbs.<keyspace>.total_length" and
// "host.tables.<table>.total_length"; every tick in between sends a copy of that sample
// again, stamped with the tick's second. Reads are timed with an action timer over a moving
// average: reads that stay slower than 700 ms, or a reply of more than 10000 objects, give
// up column detail, and at keyspace level end the poller; so do five failed polls in a row.
//
// Thread contract: getSizeMetrics is one task; it owns its settings, its timer context and
// its last sample. The Jolokia handle it reads through is shared (it holds no lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "ewma/ewma.h"

namespace qn::agents::qn_vuraz_metrics::size {

// Objects in one pattern reply beyond which the level is given up.
inline constexpr size_t kMaxObjects = 10000;
// The moving average of read times above which the level is given up.
inline constexpr Duration kMaxExpected = std::chrono::milliseconds(700);

// One level of detail.
struct levelSettings {
  std::string word;     // "column" or "keyspace"
  std::string pattern;  // the object-name pattern read
  std::string attr;     // the one attribute each object must carry
};
levelSettings columnLevel();
levelSettings keyspaceLevel();

// The timer contexts of the two levels, over a clock (their averages start afresh).
action::EwmaContext columnContext(Clock& clock, std::shared_ptr<action::EventClient> events = {});
action::EwmaContext keyspaceContext(Clock& clock, std::shared_ptr<action::EventClient> events = {});

// A moving average whose first value is capped, so that one slow first read (a cold JVM, a
// collection pause) cannot alone push the average over the cap; later values go in as
// they come.
class firstCappedAverage final : public ewma::MovingAverage {
 public:
  firstCappedAverage(std::unique_ptr<ewma::MovingAverage> inner, double cap)
      : inner_(std::move(inner)), cap_(cap) {}
  void Add(double x) override;
  void Set(double x) override { inner_->Set(x); }
  double Value() const override { return inner_->Value(); }

 private:
  std::unique_ptr<ewma::MovingAverage> inner_;
  double cap_;
  bool seen_ = false;
};

// What the poller is told at start.
struct sizeSettings {
  uint64_t host_id = 0;
  std::chrono::nanoseconds interval = std::chrono::seconds(67);
  int64_t top_table_limit = 50;   // bounds the keyspace list (see the call)
  int64_t top_schema_limit = 50;  // bounds the table list
  Clock* clock = &RealClock();    // times the reads
  // Where the timers' events go when no API client is set for action timers (tests).
  std::shared_ptr<action::EventClient> events;
};

// The sums of one pattern reply's value object: per keyspace component and per table
// component. Objects that are not exactly {attr: number >= 1} are left out.
struct sizeSums {
  std::map<std::string, double> keyspaces;
  std::map<std::string, double> tables;
};
sizeSums sumObjects(const text::Json& value, const std::string& attr);

// The sample's points from the sums and the two limits.
core::telemetry::PointSet sizePoints(const sizeSums& sums, int64_t top_table_limit,
                                     int64_t top_schema_limit);

// Runs until it gives up or the tick queue is closed.
void getSizeMetrics(Chan<core::telemetry::Sample>& samples, Chan<Time>& ticks, jolokia::cassaDB& db,
                    bool column_level, checkin::State& state, const sizeSettings& settings);

}  // namespace qn::agents::qn_vuraz_metrics::size
