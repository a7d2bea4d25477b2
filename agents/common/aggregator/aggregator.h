// The aggregator sender task: chooses the aggregator address and runs its send loop.
//
// SendToAggregator probes each address of the list in order (a sink made for it and a
// zero-byte write): a Unix address is taken when its socket accepts a connection, a UDP
// address once it resolves and an empty datagram can be sent. A failing address is tried
// again every 300 ms while less than 4 s have passed since the one start of the choice,
// then given up ("Ignoring aggregator URI ..."). The first address that works gets the
// BINARY loop (or the TEXT loop when binary is off) until the sample queue is closed and
// drained. When every address was given up the process ends with status 1 after the
// FATAL line "No valid aggregator URIs".
//
// The task reports under the check-in state "aggregator.SendToAggregator" (started at the
// beginning, exited on every way out). Its lines go through the plain line writer, without
// a level part. One task; the clock and queues outlive the call.
#pragma once

#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "core/telemetry/telemetry.h"

namespace qn::agents::common::aggregator {

inline constexpr char kStateName[] = "aggregator.SendToAggregator";

void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agent,
                      Chan<core::telemetry::Sample>& samples, Chan<int>* done,
                      Clock& clock = RealClock());

}  // namespace qn::agents::common::aggregator
