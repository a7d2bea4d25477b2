// Self-metric reporters: the API client's traffic and the shared ticker's dropped ticks,
// written as telemetry samples onto the sample queue that the aggregator sender drains.
//
// Metric names (agent = the agent name made safe as a metric-name component):
//   agents.<agent>.api.total.req_count    'd'  API requests of this process
//   agents.<agent>.api.total.bytes_sent   'd'  request-body bytes of this process
//   agents.all.api.total.bytes_sent       'c'  bytes since the previous sample, when grown
//   agents.all.api.total.req_count        'c'  requests since the previous sample, when grown
//   agents.<agent>.api.<segment>.bytes_sent 'd' bytes per first path segment
//   agents.<agent>.dropped_ticks          'c'  dropped ticks summed over the tickers
//   agents.<agent>.<name>.dropped_ticks   'g'  dropped ticks of one subscriber, when the
//                                              ticker's total changed and the count is not 0
//
// Thread contract: each reporter is one task; both wait while the sample queue is full and
// return when it is closed. Their remembered totals start from 0 on every call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/request.h"
#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace qn::agents::sys {

// One sample per tick until the tick queue is closed; reports Ok on the state after each.
void GetApiTraffic(Chan<core::telemetry::Sample>& out, uint64_t host, const std::string& agent,
                   Chan<Time>& ticks, const checkin::StatePtr& state);

// One sample per second until every given ticker has stopped; the second in which the last
// one is seen stopped gives no sample. The seconds come from the ticks of the first ticker
// still running (its Watch), stamped with the tick's second; when a tick is 500 ms overdue
// (a stalled ticker, or one with no ticks to show) the reporter goes on by its own clock,
// once a second, until ticks come again, and a late tick of a second so reported is passed
// over. A ticker's stop wakes the reporter at once for a sample.
void GetMissedMultiticks(Chan<core::telemetry::Sample>& out, uint64_t host,
                         const std::string& agent,
                         const std::vector<core::polytick::Ticker*>& tickers,
                         Clock& clock = RealClock());

namespace detail {
// GetApiTraffic over another source of traffic totals.
void GetApiTraffic(Chan<core::telemetry::Sample>& out, uint64_t host, const std::string& agent,
                   Chan<Time>& ticks, const checkin::StatePtr& state,
                   const std::function<api_client::Stats()>& stats);
}  // namespace detail

}  // namespace qn::agents::sys
