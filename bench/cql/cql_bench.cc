// CQL decoder throughput over recorded driver traffic (bench/cql/run makes the captures):
// frames are split and their bodies copied before timing; each pass hands every frame to the
// test dispatcher (handlers, pending records, prepared cache, events drained), one thread,
// sampling off. Bodies are restored between passes, untimed, since the digester rewrites
// them. Heap allocations in the timed part are counted through bench/allocs.
//
//   QN_CQL_READ=read.jsonl QN_CQL_WRITE=write.jsonl bench_cql [benchmark options]
//   bench_cql --pcap capture.jsonl out.pcap     (the same frames as a pcap, for tshark)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/cqltest/cqltest.h"
#include "bench/allocs/allocs.h"

namespace {

namespace vz = qn::agents::proto::vuraz;

struct recorded {
  int conn;
  bool client;
  qn::Time ts;
  std::string bytes;  // the whole frame
};

std::vector<recorded> load(const char* path) {
  std::vector<recorded> out;
  if (!path) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out.push_back({j["conn"].get<int>(), j["dir"].get<std::string>() == "c",
                   qn::Time(std::chrono::duration_cast<qn::Time::duration>(
                       std::chrono::nanoseconds(std::stoll(j["t"].get<std::string>())))),
                   vz::cqltest::fromHex(j["hex"].get<std::string>())});
  }
  return out;
}

struct split {
  std::vector<int> conn;
  std::vector<bool> client;
  std::vector<vz::cassaFrame> frames;  // bodies as captured
  std::size_t bytes = 0;
};

split splitFrames(const std::vector<recorded>& recs) {
  split s;
  for (auto& r : recs) {
    auto h = reinterpret_cast<const unsigned char*>(r.bytes.data());
    vz::cassaFrame f;
    f.ts = r.ts;
    f.version = h[0] & 0x7F;
    f.flags = h[1];
    f.stream = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    f.opcode = static_cast<vz::opcodeType>(h[4]);
    f.body.assign(r.bytes, 9);
    s.conn.push_back(r.conn);
    s.client.push_back(r.client);
    s.frames.push_back(std::move(f));
    s.bytes += r.bytes.size();
  }
  return s;
}

void run(benchmark::State& state, const char* env) {
  static std::map<std::string, split> cache;
  const char* path = std::getenv(env);
  if (!path) {
    state.SkipWithError((std::string(env) + " names no capture; use bench/cql/run").c_str());
    return;
  }
  auto it = cache.find(path);
  if (it == cache.end()) it = cache.emplace(path, splitFrames(load(path))).first;
  const split& s = it->second;
  if (s.frames.empty()) {
    state.SkipWithError((std::string(env) + ": no frame in " + path).c_str());
    return;
  }
  vz::setSamplingEnabled(false);
  std::map<int, std::unique_ptr<vz::CassaConnectionState>> conns;
  std::map<int, std::unique_ptr<vz::cqltest::Dispatcher>> ds;
  for (int c : s.conn) {
    if (conns.count(c)) continue;
    conns[c] = std::make_unique<vz::CassaConnectionState>(1 << 16);
    ds[c] = std::make_unique<vz::cqltest::Dispatcher>(*conns[c]);
  }
  std::vector<vz::cassaFrame> frames;
  std::uint64_t events = 0, allocs = 0, nframes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    frames = s.frames;  // restore the bodies
    const std::uint64_t before = qn::bench::Allocs();
    state.ResumeTiming();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto& conn = *conns[s.conn[i]];
      ds[s.conn[i]]->Dispatch(s.client[i], std::move(frames[i]));
      vz::EventPtr e;
      while (conn.Events.TryRecv(e) == qn::ChanStatus::kOk) {
        benchmark::DoNotOptimize(e->QueryID());
        ++events;
      }
    }
    state.PauseTiming();
    allocs += qn::bench::Allocs() - before;
    nframes += frames.size();
    frames.clear();  // freed untimed
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["allocs_per_frame"] = nframes ? static_cast<double>(allocs) / nframes : 0;
  state.counters["frames"] = static_cast<double>(s.frames.size());
}

void BM_ReadCapture(benchmark::State& state) { run(state, "QN_CQL_READ"); }
void BM_WriteCapture(benchmark::State& state) { run(state, "QN_CQL_WRITE"); }
BENCHMARK(BM_ReadCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCapture)->Unit(benchmark::kMillisecond);

// The response readers alone: every RESULT body of the read capture (row pages above all).
void BM_ResultReaders(benchmark::State& state) {
  const char* path = std::getenv("QN_CQL_READ");
  if (!path) {
    state.SkipWithError("QN_CQL_READ names no capture; use bench/cql/run");
    return;
  }
  auto s = splitFrames(load(path));
  std::vector<vz::cassaFrame> rows;
  std::size_t bytes = 0;
  for (auto& f : s.frames) {
    if (f.opcode != vz::opcodeType::kResult || f.body.size() < 4 || f.body[3] != 2) continue;
    bytes += f.body.size();
    rows.push_back(f);
  }
  if (rows.empty()) {
    state.SkipWithError((std::string("QN_CQL_READ: no rows result in ") + path).c_str());
    return;
  }
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = qn::bench::Allocs();
    for (auto& f : rows) benchmark::DoNotOptimize(vz::procResult(f));
    allocs += qn::bench::Allocs() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["allocs_per_frame"] =
      rows.empty() ? 0 : static_cast<double>(allocs) / (rows.size() * state.iterations());
}
BENCHMARK(BM_ResultReaders)->Unit(benchmark::kMillisecond);

// The frames of a capture as a pcap (Ethernet, IPv4, TCP port 9042), one segment each.
int writePcap(const char* in, const char* outPath) {
  auto recs = load(in);
  std::ofstream out(outPath, std::ios::binary);
  auto le32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  le32(0xa1b23c4d);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(262144);
  le32(1);
  std::map<std::pair<int, bool>, std::uint32_t> seq;
  for (auto& r : recs) {
    std::uint32_t& s = seq[{r.conn, r.client}];
    if (s == 0) s = r.client ? 1000 : 5000;
    std::uint32_t ack = seq[{r.conn, !r.client}];
    vz::cqltest::Body p;
    const auto cport = static_cast<std::uint16_t>(50000 + r.conn);
    // Frames above one IPv4 packet are cut into segments.
    for (std::size_t off = 0; off < r.bytes.size(); off += 60000) {
      std::string_view chunk = std::string_view(r.bytes).substr(off, 60000);
      vz::cqltest::Body pkt;
      pkt.raw(std::string(12, '\x02')).short_(0x0800);
      pkt.byte(0x45)
          .byte(0)
          .short_(static_cast<std::uint16_t>(40 + chunk.size()))
          .short_(0)
          .short_(0x4000)
          .byte(64)
          .byte(6)
          .short_(0)
          .int_(0x7f000001)
          .int_(0x7f000001);
      pkt.short_(r.client ? cport : 9042).short_(r.client ? 9042 : cport);
      pkt.int_(static_cast<std::int32_t>(s)).int_(static_cast<std::int32_t>(ack));
      pkt.byte(0x50).byte(0x18).short_(65535).short_(0).short_(0).raw(chunk);
      s += static_cast<std::uint32_t>(chunk.size());
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(r.ts.time_since_epoch()).count();
      le32(static_cast<std::uint32_t>(ns / 1000000000));
      le32(static_cast<std::uint32_t>(ns % 1000000000));
      le32(static_cast<std::uint32_t>(pkt.str().size()));
      le32(static_cast<std::uint32_t>(pkt.str().size()));
      out << pkt.str();
    }
  }
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--pcap") return writePcap(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
