// The size poller's task: its options, check-in and ticker subscription.
#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"

namespace qn::agents::qn_vuraz_metrics {

// Returns false and starts nothing when the size_metrics choice is "no". Otherwise it subscribes
// to the ticker before handing the task to go, so the subscription already exists when this
// returns true.
bool startSizeMetrics(core::polytick::Ticker& ticker, Chan<core::telemetry::Sample>& samples,
                      jolokia::cassaDBPtr db, uint64_t host, const Starter& go) {
  const std::string& level = Options().size_metrics.choice;
  if (level == "no") return false;
  // Only "all" turns on per-table sizes. Any other choice that isn't "no", such as "keyspace",
  // keeps column off.
  const bool column = level == "all";
  size::sizeSettings s;
  s.host_id = host;
  s.interval = Options().tgt_size_metrics_interval;
  s.top_table_limit = metricagent::Options().top_table_limit;
  s.top_schema_limit = metricagent::Options().top_schema_limit;
  auto sub = ticker.Subscribe("getSizeMetrics");
  // sub, db, column and s are copied into the task, but samples is captured by reference, so the
  // queue must outlive the task.
  go([sub, &samples, db, column, s] {
    checkin::StatePtr state = checkin::Start("getSizeMetrics");
    checkin::ExitGuard guard(state);
    size::getSizeMetrics(samples, sub->C(), *db, column, *state, s);
    // Runs once getSizeMetrics has returned.
    sub->Unsubscribe();
  });
  return true;
}

}  // namespace qn::agents::qn_vuraz_metrics
