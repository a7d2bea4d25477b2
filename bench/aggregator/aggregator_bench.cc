// BINARY encoding of a 200-point sample as the send loops do it: flatten with the self-metric,
// leave out unframeable names, fill messages up to the limit. Target: under 5 us a sample and
// no allocation once the loop's buffers are warm (counted through bench/allocs; a
// benchmark that allocates reports an error).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/allocs/allocs.h"
#include "core/aggregator/aggregator.h"

namespace qn::core::aggregator {
namespace {

Sample sample200() {
  Sample s{1234567890123ull, 1700000000, {}};
  for (int i = 0; i < 200; ++i)
    s.Add(fmt::format("vuraz.status.table.{}.metric_{}.tput", i / 10, i), i * 1.5,
          i % 2 ? 'g' : 'd');
  return s;
}

void encodeBinary(benchmark::State& state, std::size_t limit) {
  const Sample s = sample200();
  const std::string self = SelfMetricName("qn-vuraz-metrics");
  Binbuf buf(limit);
  std::vector<ObservationView> views;
  std::size_t bytes = 0, messages = 0;
  auto once = [&] {
    flattenSample(s, self, views);
    dropLongNames(views);
    std::span<const ObservationView> rest(views);
    while (!rest.empty()) {
      std::size_t n = encodeObservationsBinbuf(rest, buf);
      if (n == 0) break;
      benchmark::DoNotOptimize(buf.View().data());
      bytes += buf.Size();
      ++messages;
      rest = rest.subspan(n);
    }
  };
  once();  // warm-up: the loop's view list reaches its size
  uint64_t before = qn::bench::Allocs();
  for (auto _ : state) once();
  uint64_t allocs = qn::bench::Allocs() - before;
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["messages_per_sample"] = benchmark::Counter(
      static_cast<double>(messages) / static_cast<double>(state.iterations() + 1));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (allocs != 0) state.SkipWithError("allocations after warm-up");
}

void BM_EncodeBinaryStream200(benchmark::State& state) { encodeBinary(state, kStreamLimit); }
void BM_EncodeBinaryPacket200(benchmark::State& state) { encodeBinary(state, kPacketLimit); }
BENCHMARK(BM_EncodeBinaryStream200);
BENCHMARK(BM_EncodeBinaryPacket200);

}  // namespace
}  // namespace qn::core::aggregator

BENCHMARK_MAIN();
