// Records the status poller's fault observations from the sandbox node, once a second, for
// the replay test of fault detection:
//
//   QN_SOURCE_DIR=$PWD build/agents/qn-vuraz-metrics/record_observations NORMAL STALL AFTER
//
// starts a sandbox node, polls it NORMAL seconds, switches its stall on for STALL seconds,
// then off for AFTER seconds, and prints one line per observation: "second conc total".
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/qn-vuraz-metrics/status/status.h"
#include "core/ts/ts.h"
#include "sandbox/testnode/testnode.h"

using namespace qn;
using agents::qn_vuraz_metrics::status::faultObservation;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NORMAL STALL AFTER (seconds)\n", argv[0]);
    return 2;
  }
  const int normal = std::atoi(argv[1]), stall = std::atoi(argv[2]), after = std::atoi(argv[3]);
  auto node = sandbox::testnode::Node::Start();
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().message().c_str());
    return 1;
  }
  agents::checkin::SetClock(&RealClock());
  auto db = agents::qn_vuraz_metrics::jolokia::NewCassaDB((*node)->URL());
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  agents::qn_vuraz_metrics::status::statusPoller poller(**db, 42);
  auto state = agents::checkin::Start("getStatus");
  Chan<core::telemetry::Sample> samples(1);
  Chan<faultObservation> faults(1);
  agents::qn_vuraz_metrics::status::chanObservations sink(faults);
  std::printf("# sandbox node: %d s normal, %d s stalled, %d s normal\n", normal, stall, after);
  std::printf("# second conc total\n");
  Clock& clock = RealClock();
  for (int i = 0; i < normal + stall + after; ++i) {
    if (i == normal || i == normal + stall) {
      if (auto st = (*node)->Control("Stall", i == normal ? "true" : "false"); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
      }
    }
    // On the next whole second, as the shared ticker ticks.
    const int64_t ns = clock.UnixNanos();
    clock.Sleep(std::chrono::nanoseconds(1000000000 - ns % 1000000000));
    const Ts t = core::ts::Now(clock);
    poller.tick(t, samples, &sink, *state);
    (void)samples.TryRecv();
    if (auto o = faults.TryRecv())
      std::printf("%s\n", fmt::format("{} {} {}", o->timestamp, o->conc, o->total).c_str());
    std::fflush(stdout);
  }
  return 0;
}
