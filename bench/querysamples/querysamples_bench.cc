// Query-sample streams written by Go's encoder (testdata/, recorded with tests/sniffer's
// writer: 1000 realistic samples of about 170 bytes, and 8 samples with 64 KiB texts),
// decoded from memory through the reader the sniffer handler uses (4096-byte buffer, one
// shared record per sample). Items are samples, bytes are stream bytes; "allocs/sample"
// counts heap allocations per sample.
//
//   BM_Decode           realistic samples
//   BM_DecodeLongTexts  64 KiB texts
//   BM_DecodeAndRules   realistic samples, then the sender's rules with a black list and a
//                       comment pattern (digester, match, framing)
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agents/metricagent/metricagent.h"
#include "bench/allocs/allocs.h"

namespace qn::agents::metricagent {
namespace {

std::string load(const char* name) {
  std::ifstream f(std::string(QN_SAMPLE_STREAMS) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <typename F>
void run(benchmark::State& state, const std::string& stream, F&& each) {
  uint64_t samples = 0;
  const uint64_t allocs0 = bench::Allocs();
  for (auto _ : state) {
    gob::Reader reader(gob::MemorySource(stream), kSampleReadBuffer);
    SampleReader sr(reader);
    for (;;) {
      auto s = std::make_shared<api_client::QuerySample>();
      if (!sr.Next(*s)) break;
      each(s);
      benchmark::DoNotOptimize(s->Query);
      ++samples;
    }
  }
  if (samples == 0) {
    state.SkipWithError("no sample decoded (testdata missing?)");
    return;
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["allocs/sample"] =
      static_cast<double>(bench::Allocs() - allocs0) / static_cast<double>(samples);
}

void BM_Decode(benchmark::State& state) {
  static const std::string stream = load("realistic.gob");
  run(state, stream, [](const QuerySamplePtr&) {});
}
BENCHMARK(BM_Decode);

void BM_DecodeLongTexts(benchmark::State& state) {
  static const std::string stream = load("longtexts.gob");
  run(state, stream, [](const QuerySamplePtr&) {});
}
BENCHMARK(BM_DecodeLongTexts);

void BM_DecodeAndRules(benchmark::State& state) {
  static const std::string stream = load("realistic.gob");
  Options().query_blacklist_pattern = "password\\s*=";
  Options().query_comment_pattern = "svc:\\w+";
  if (!setPatternFilter(Options()) || !setCommentPattern(Options().query_comment_pattern)) {
    state.SkipWithError("bad patterns");
    return;
  }
  Chan<QuerySamplePtr> q(1);
  size_t kept = 0;
  run(state, stream, [&](QuerySamplePtr& s) {
    (void)q.TrySend(std::move(s));
    TryGetResult r = tryGetSample(q);
    kept += r.sample && r.sample->Text == "/* svc:checkout */";
    s = std::move(r.sample);
    if (!s) s = std::make_shared<api_client::QuerySample>();
  });
  if (kept == 0) state.SkipWithError("the rules kept no comment");
}
BENCHMARK(BM_DecodeAndRules);

}  // namespace
}  // namespace qn::agents::metricagent

BENCHMARK_MAIN();
