// Per-tick CPU cost of the status poller without the network: reading the recorded reply of
// a real bridge to all 189 rows, filling the rows, building the sample with its derived
// metrics, sending it and reporting the check-in state. Target: at most 100 µs a tick.
// The "allocs" counter gives heap allocations per tick.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "agents/checkin/checkin.h"
#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "agents/qn-vuraz-metrics/status/status.h"
#include "bench/allocs/allocs.h"
#include "log/log.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

std::string recordedReply() {
  std::ifstream f(QN_BULK_REPLY, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (s.empty()) std::abort();
  return s;
}

// A handle whose "network" hands back the recorded reply.
class RecordedDB final : public jolokia::cassaDB {
 public:
  explicit RecordedDB(std::string reply) : reply_(std::move(reply)) {}
  using cassaDB::BulkReadRequest;
  Status BulkReadRequest(std::span<jolokia::singleRequest> rows, std::string_view) override {
    return jolokia::ParseBulkReply(reply_, rows);
  }
  void Close() override {}
  Result<jolokia::requestReply> Request(std::string_view, std::string_view) override {
    return Err("none");
  }
  std::string String() const override { return "recorded"; }

 private:
  std::string reply_;
};

void BM_ParseBulkReply(benchmark::State& st) {
  RecordedDB db(recordedReply());
  status::statusPoller p(db, 1);
  auto rows = p.rows();
  std::string reply = recordedReply();
  for (auto _ : st) {
    auto r = jolokia::ParseBulkReply(reply, rows);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * reply.size()));
}
BENCHMARK(BM_ParseBulkReply);

void BM_StatusTick(benchmark::State& st) {
  log::SetLevel(log::kInfo);
  RecordedDB db(recordedReply());
  status::statusPoller p(db, 1);
  auto state = checkin::Start("getStatus");
  Chan<core::telemetry::Sample> samples(400);
  Chan<status::faultObservation> faults(1);
  Ts t = 1700000000;
  size_t points = 0;
  uint64_t allocs = 0;
  for (auto _ : st) {
    uint64_t before = qn::bench::Allocs();
    p.tick(t++, samples, &faults, *state);
    auto s = samples.TryRecv();
    (void)faults.TryRecv();
    allocs += qn::bench::Allocs() - before;
    points = s ? s->Points.size() : 0;
    benchmark::DoNotOptimize(s);
  }
  st.counters["points"] = static_cast<double>(points);
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatusTick);

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics

BENCHMARK_MAIN();
