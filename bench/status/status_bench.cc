// Per-tick CPU cost of the status poller without the network: reading the recorded reply of
// a real bridge to all 189 rows, filling the rows, building the sample with its derived
// metrics, sending it and reporting the check-in state. Target: at most 100 µs a tick.
// The "allocs" counter gives heap allocations per tick (every thread's, counted through
// bench/allocs), once the first ticks have made the sample's storage.
//
// BM_StatusTick takes the sample off the queue and recycles it as the aggregator's loop does;
// BM_StatusToAggregator runs the whole path: the agent's aggregator sender (address choice,
// then the BINARY stream loop) on its own thread, writing to a Unix stream socket whose
// reader on a third thread counts the bytes, one sample a tick.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/aggregator.h"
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

// The status poller over the recorded reply, its sample queue and its fault sink; a tick
// takes the observation offered, as the fault detector would.
struct StatusRig {
  RecordedDB db{recordedReply()};
  status::statusPoller p{db, 1};
  checkin::StatePtr state = checkin::Start("getStatus");
  Chan<core::telemetry::Sample> samples{400};
  Chan<status::faultObservation> faults{1};
  status::chanObservations sink{faults};
  Ts t = 1700000000;

  void Tick() {
    p.tick(t++, samples, &sink, *state);
    (void)faults.TryRecv();
  }
};

void BM_StatusTick(benchmark::State& st) {
  log::SetLevel(log::kInfo);
  StatusRig rig;
  size_t points = 0;
  uint64_t allocs = 0;
  for (auto _ : st) {
    uint64_t before = qn::bench::Allocs();
    rig.Tick();
    auto s = rig.samples.TryRecv();
    points = s ? s->Points.size() : 0;
    benchmark::DoNotOptimize(s);
    // What the aggregator's loop does with a sample it has written.
    if (s) core::telemetry::Recycle(std::move(*s));
    allocs += qn::bench::Allocs() - before;
  }
  st.counters["points"] = static_cast<double>(points);
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatusTick);

// A Unix stream listener that reads and counts everything one client writes.
class CountingListener {
 public:
  CountingListener() {
    char tmpl[] = "/tmp/qn-bench-status-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/aggr.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(fd_, 4) < 0)
      std::abort();
    reader_ = std::thread([this] {
      // The probe's connection first (it writes nothing), then the loop's.
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) bytes_.fetch_add(static_cast<uint64_t>(n));
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    reader_.join();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& Path() const { return path_; }
  uint64_t Bytes() const { return bytes_.load(); }
  void WaitFor(uint64_t bytes) const {
    while (Bytes() < bytes) std::this_thread::yield();
  }
  // Until something has come and nothing more comes for 20 ms.
  void WaitQuiet() const {
    for (uint64_t b = 0; b == 0 || b != Bytes();) {
      b = Bytes();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<uint64_t> bytes_{0};
  std::thread reader_;
};

void BM_StatusToAggregator(benchmark::State& st) {
  log::SetLevel(log::kWarn);
  StatusRig rig;
  Chan<int> done(1);
  CountingListener listener;
  std::thread sender([&] {
    common::aggregator::SendToAggregator({listener.Path()}, true, "qn-vuraz-metrics", rig.samples,
                                         &done, RealClock());
  });
  // Warm-up: the first samples make their storage; every tick writes the same bytes.
  for (int i = 0; i < 4; ++i) rig.Tick();
  uint64_t per_tick = 0;
  listener.WaitQuiet();
  {
    uint64_t b0 = listener.Bytes();
    rig.Tick();
    listener.WaitQuiet();
    per_tick = listener.Bytes() - b0;
  }
  uint64_t allocs = 0;
  for (auto _ : st) {
    uint64_t want = listener.Bytes() + per_tick;
    uint64_t before = qn::bench::Allocs();
    rig.Tick();
    listener.WaitFor(want);
    allocs += qn::bench::Allocs() - before;
  }
  rig.samples.Close();
  (void)done.Recv();
  sender.join();
  st.counters["bytes"] = static_cast<double>(per_tick);
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatusToAggregator)->UseRealTime();

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics

BENCHMARK_MAIN();
