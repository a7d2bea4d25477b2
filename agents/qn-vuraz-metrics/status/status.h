// The status poller: the agent's main source of metrics.
//
// Eleven built-in tables (189 rows of object name, attribute, metric name and type letter)
// become one list of bulk-read rows when the poller starts. On each tick all rows travel in
// one Jolokia bulk read; non-zero values and three derived metrics (executed statements,
// statements in flight, node-up percentage) form one Sample, named "vuraz.status." + metric,
// which goes on the sample queue with a waiting send; fault detection is offered the tick's
// executed-statement total and statements in flight without waiting (observationSink).
//
// Thread contract: getStatus is one task; it owns its rows and its blocked-task memory. The
// Jolokia handle it reads through is shared (it holds no lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qn::agents::qn_vuraz_metrics::status {

using jolokia::singleRequest;

// One table row. metricName may hold placeholders: a key of the object name in braces.
struct metricDesc {
  std::string mbean;
  std::string attrName;
  std::string metricName;
  uint8_t metricType;  // 'd' cumulative total, 'g' gauge
};

// Group name -> the group's rows in table order.
using metricTables = std::map<std::string, std::vector<metricDesc>>;

// One status observation for fault detection.
struct faultObservation {
  Ts timestamp = 0;
  double conc = 0;   // statements in flight
  double total = 0;  // cumulative executed statements
};

// Where the poller offers its observations for fault detection: without waiting. False when
// the observation was not taken; it is then lost, and the poller reports it.
class observationSink {
 public:
  virtual ~observationSink() = default;
  virtual bool Offer(const faultObservation& o) = 0;
};

// A queue as the sink: TrySend (on an unbuffered queue, taken only by a waiting receiver).
class chanObservations final : public observationSink {
 public:
  explicit chanObservations(Chan<faultObservation>& ch) : ch_(ch) {}
  bool Offer(const faultObservation& o) override { return ch_.TrySend(o) == ChanStatus::kOk; }

 private:
  Chan<faultObservation>& ch_;
};

inline constexpr std::string_view kPrefix = "vuraz.status.";

// The eleven tables (189 rows).
metricTables getStatusMetricsDesc();

// The bulk-read row of a table row: value named kPrefix + the filled-in metric name. A
// template that stays unfilled (a "{" left, or ".." from an empty value) is a defect of the
// table and crashes ("invalid metric desc").
singleRequest metricsDescToRequest(const metricDesc& d);

// What one tick works on: the rows, their prebuilt bulk-read body and the blocked-task
// memory. Made once at start; the poller's state across ticks. Its samples come back
// through a return queue of its own once the reader is done with them (Recycle), and are
// refilled in place: a tick allocates nothing once one sample has made the round.
class statusPoller {
 public:
  statusPoller(jolokia::cassaDB& db, uint64_t host_id);

  // One tick at second t: bulk read, sample, observation, check-in state.
  void tick(Ts t, Chan<core::telemetry::Sample>& samples, observationSink* faults,
            checkin::State& state);

  const std::vector<singleRequest>& rows() const { return rows_; }

 private:
  jolokia::cassaDB& db_;
  uint64_t host_id_;
  std::vector<singleRequest> rows_;
  std::vector<std::size_t> by_name_;  // rows_ indices in name order
  std::size_t name_bytes_ = 0;        // the longest name of a point
  std::shared_ptr<Chan<core::telemetry::Sample>> spares_;
  std::string body_;
  double last_blocked_ = 0;
  Ts last_t_ = 0;
};

// Runs until the tick queue is closed (then returns). faults may be null.
void getStatus(Chan<core::telemetry::Sample>& samples, Chan<Time>& ticks, jolokia::cassaDB& db,
               observationSink* faults, checkin::State& state, uint64_t host_id);

}  // namespace qn::agents::qn_vuraz_metrics::status
