// CPU cost of fault detection for one quiet observation after warm-up: the throughput from
// the running total, every model of both grids updated, both detectors' tests and the check
// of the ongoing faults. Targets: at most 5 µs with the default grids ("Default") and 8 µs
// with the "disk" grids ("Disk"), stall and pile-up detectors both registered, and no heap
// allocation ("allocs" per observation; "faults" counts observations that were faults).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "agents/faultwatch/faultwatch.h"
#include "agents/qn-vuraz-metrics/faults.h"
#include "bench/allocs/allocs.h"
#include "faultwatch/detector/stall/stall.h"

namespace qn::agents::qn_vuraz_metrics {
namespace {

struct Obs {
  Ts t;
  double conc, total;
};

// A steady node: about 1000 statements a second and 20 in flight, with noise.
std::vector<Obs> steady(size_t n, Ts first) {
  uint64_t s = 12345;
  auto noise = [&s](int range) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(static_cast<int>((s >> 33) % (2 * range + 1)) - range);
  };
  std::vector<Obs> out;
  double total = 1e6;
  for (size_t i = 0; i < n; ++i) {
    total += 1000 + noise(50);
    out.push_back({static_cast<Ts>(first + i), 20 + noise(3), total});
  }
  return out;
}

// warm: observations fed before timing; the "disk" grids' slow level factors need thousands
// before any model covers the series.
void observe(benchmark::State& st, const char* stall, size_t warm) {
  faultwatch::FaultDetector fd;
  if (!fd.Register({stall, "pile-up"})) std::abort();
  throughputDeriver tput;
  const size_t kWarm = warm, kRing = 1 << 16;
  auto series = steady(kWarm + kRing, 1700000000);
  for (size_t i = 0; i < kWarm; ++i)
    (void)fd.AddObservation(tput.Next(series[i].t, series[i].total), series[i].conc, series[i].t);
  // The timed work must include both detections: the grids have chosen their models.
  auto* sd = dynamic_cast<const qn::faultwatch::detector::stall::Detector*>(
      fd.detectors().at(stall).get());
  if (!sd || !sd->tputOptimizer().Select() || !sd->concOptimizer().Select()) {
    st.SkipWithError("no model chosen after the warm-up");
    return;
  }
  size_t i = kWarm;
  uint64_t allocs = 0, faults = 0;
  for (auto _ : st) {
    if (i == series.size()) {
      // Start the ring again later in time, so totals and seconds keep rising.
      const Ts dt = series.back().t - series[kWarm].t + 1;
      const double dtotal = series.back().total - series[kWarm].total + 1000;
      for (size_t k = kWarm; k < series.size(); ++k) {
        series[k].t += dt;
        series[k].total += dtotal;
      }
      i = kWarm;
    }
    const Obs& o = series[i++];
    const uint64_t before = qn::bench::Allocs();
    const bool fault = fd.AddObservation(tput.Next(o.t, o.total), o.conc, o.t);
    allocs += qn::bench::Allocs() - before;
    faults += fault;
    benchmark::DoNotOptimize(fault);
  }
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  st.counters["faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_QuietObservationDefault(benchmark::State& st) { observe(st, "stall", 600); }
void BM_QuietObservationDisk(benchmark::State& st) { observe(st, "stall:disk", 5000); }
BENCHMARK(BM_QuietObservationDefault);
BENCHMARK(BM_QuietObservationDisk);

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics

BENCHMARK_MAIN();
