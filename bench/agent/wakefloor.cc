// The CPU that the once-a-second hand-offs alone cost on this machine, with the agent's own
// primitives and nothing else: one thread sleeps a second on the real clock (as the ticker
// does), then hands the tick to N threads, each blocked on its own one-slot queue (as the
// ticker's subscribers and the aggregator loop are), which take it and do nothing. The
// agent's figure from bench/agent/run minus this one is what its own per-tick work costs.
//
//   bench_agent_wakefloor [SECONDS [N...]]   default: 20 seconds each for N = 0 1 7 11
//
// Given Google Benchmark's options instead (ctest's short run of every benchmark binary),
// it runs 1 second each for N = 0 and 1.
//
// Per N it prints the process's CPU per tick (every thread, CLOCK_PROCESS_CPUTIME_ID) and
// its voluntary context switches per tick.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/clock/clock.h"

namespace {

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long voluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

void run(int seconds, int n) {
  std::vector<std::unique_ptr<qn::Chan<qn::Time>>> queues;
  std::vector<std::thread> takers;
  for (int i = 0; i < n; ++i) {
    queues.push_back(std::make_unique<qn::Chan<qn::Time>>(1));
    takers.emplace_back([q = queues.back().get()] {
      while (q->Recv()) {
      }
    });
  }
  qn::Clock& clock = qn::RealClock();
  clock.Sleep(std::chrono::seconds(1));  // the takers settle into their waits
  const double c0 = processCpuMs();
  const long s0 = voluntarySwitches();
  for (int s = 0; s < seconds; ++s) {
    clock.Sleep(std::chrono::seconds(1));
    const qn::Time tick = clock.Now();
    for (auto& q : queues) (void)q->TrySend(tick);
  }
  const double c1 = processCpuMs();
  const long s1 = voluntarySwitches();
  std::printf("hand-offs per tick %2d: %.3f ms CPU per tick, %.1f voluntary switches per tick\n", n,
              (c1 - c0) / seconds, static_cast<double>(s1 - s0) / seconds);
  std::fflush(stdout);
  for (auto& q : queues) q->Close();
  for (auto& t : takers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--benchmark_")) {
    run(1, 0);
    run(1, 1);
    return 0;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_agent_wakefloor [SECONDS [N...]]\n");
    return 2;
  }
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 1, 7, 11};
  for (int n : counts) run(seconds, n < 0 ? 0 : n);
  return 0;
}
