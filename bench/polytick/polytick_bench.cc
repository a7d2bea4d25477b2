// One delivery pass of the shared ticker to 12 started subscriptions (target: well under
// 10 µs). The clock task of the ticker under test never ticks: its fake clock stands still.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/polytick/polytick.h"

namespace {

using namespace std::chrono_literals;
namespace polytick = qn::core::polytick;

// Subscribers that never read: every pass takes back and replaces a pending tick.
void BM_DeliveryPassSlowReaders(benchmark::State& state) {
  qn::FakeClock clock;
  auto ticker = polytick::New(1s, 1s, clock);
  std::vector<std::shared_ptr<polytick::Subscriber>> subs;
  for (int i = 0; i < 12; ++i) {
    subs.push_back(ticker->Subscribe("sub" + std::to_string(i)));
    subs.back()->C();
  }
  subs[0]->SetPeriod(60, 0);
  subs[1]->NukeOnDroppedRate(50);
  qn::Time t = clock.Now();
  for (auto _ : state) {
    t += 1s;
    polytick::detail::DeliverOnce(*ticker, t);
  }
}
BENCHMARK(BM_DeliveryPassSlowReaders);

// Subscribers that took their last tick: every pass fills an empty slot.
void BM_DeliveryPassEmptyQueues(benchmark::State& state) {
  qn::FakeClock clock;
  auto ticker = polytick::New(1s, 1s, clock);
  std::vector<qn::Chan<qn::Time>*> chans;
  std::vector<std::shared_ptr<polytick::Subscriber>> subs;
  for (int i = 0; i < 12; ++i) {
    subs.push_back(ticker->Subscribe("sub" + std::to_string(i)));
    chans.push_back(&subs.back()->C());
  }
  qn::Time t = clock.Now();
  for (auto _ : state) {
    t += 1s;
    polytick::detail::DeliverOnce(*ticker, t);
    state.PauseTiming();
    for (auto* c : chans) (void)c->TryRecv();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeliveryPassEmptyQueues);

}  // namespace

BENCHMARK_MAIN();
