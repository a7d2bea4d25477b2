/*
 * Picks the first aggregator address that passes a probe and hands the sample queue to the
 * matching send loop. Each address is probed with a fresh sink and an empty write. A failed probe
 * is retried every kRetryPause while the single choice window, timed from one monotonic start,
 * stays open. An unsupported socket type is given up at once. The check-in guard marks the state
 * exited when the call returns or a crash leaves it.
 */
#include "agents/common/aggregator/aggregator.h"

#include "agents/checkin/checkin.h"
#include "agents/common/common.h"
#include "core/aggregator/aggregator.h"
#include "log/log.h"

namespace qn::agents::common::aggregator {
namespace {

using namespace std::chrono_literals;
namespace core_aggr = core::aggregator;

// The window is shared by all addresses because start is read once. After it closes, a later
// address gets a single try; in the tests the first address is dropped at 4.2 s and the second is
// taken at 4.2 s.
constexpr Duration kChoiceWindow = 4s;
constexpr Duration kRetryPause = 300ms;

// INFO lines of the address choice: the plain line writer, gated by the configured level.
void info(std::string_view msg) {
  if (log::GetLevel() >= log::kInfo) log::Writer().Output(msg);
}

// Makes a sink for the address and writes nothing to it; the error when either fails.
std::optional<Error> probe(const std::string& uri) {
  // "auto" lets the address decide the sink kind. The Close result is dropped because only the
  // write's error decides the probe.
  auto c = core_aggr::NewClient("auto", uri);
  if (!c) return c.error();
  core_aggr::WriteResult r = (*c)->Write({});
  (void)(*c)->Close();
  return r.err;
}

[[noreturn]] void fatalNoURIs() { Fatalln(1, "No valid aggregator URIs"); }

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agent,
                      Chan<core::telemetry::Sample>& samples, Chan<int>* done, Clock& clock) {
  checkin::ExitGuard exit_state(checkin::Start(kStateName));
  const MonoTime start = clock.Mono();
  for (const std::string& uri : uris) {
    std::optional<Error> err;
    for (;;) {
      err = probe(uri);
      if (!err) break;
      // Retrying cannot change an unsupported socket type, so the address is dropped without
      // waiting.
      if (*err == core_aggr::ErrSocketTypeNotSupported()) break;
      if (clock.Mono() - start >= kChoiceWindow) break;
      clock.Sleep(kRetryPause);
    }
    if (!err) {
      info(fmt::format("Using aggregator URI {}", uri));
      core_aggr::LoopArgs args{.samples = samples,
                               .done = done,
                               .address = uri,
                               .agent = agent,
                               .logger = &core_aggr::LineLogger(),
                               .clock = &clock};
      if (binary)
        core_aggr::SendGobsToAggregator(args);
      else
        core_aggr::SendToAggregator(args);
      // The send loop has returned, which means the queue was closed and drained; no other address
      // is tried.
      return;
    }
    info(fmt::format("Ignoring aggregator URI {}: {}", uri, err->message()));
  }
  // Reached only when every address was given up.
  fatalNoURIs();
}

}  // namespace qn::agents::common::aggregator
