// BINARY encoding of a 200-point sample as the send loops do it: flatten with the self-metric,
// leave out unframeable names, fill messages up to the limit. Target: under 5 us a sample and
// no allocation once the loop's buffers are warm (counted by the operator new below; a
// benchmark that allocates reports an error).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/aggregator/aggregator.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that through the inlined operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
  uint64_t before = g_allocs.load();
  for (auto _ : state) once();
  uint64_t allocs = g_allocs.load() - before;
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
