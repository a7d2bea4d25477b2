/*
 * Builds gzip-encoded pprof profiles: lists of thread names, a malloc summary, a wait profile with
 * no samples, and CPU profiles recorded by gperftools' profiler, which is loaded at run time.
 * CpuRecorder::Start makes a temporary file and starts the profiler writing into it. Stop stops
 * the profiler, reads the file, deletes it, and passes the bytes to ConvertCpuProfile. That
 * function decodes the word-based records, takes the executable mappings from the trailing maps
 * text, and symbolizes each address. WriteProfile serves every kind except "cpu", which goes
 * through CpuRecorder.
 */
#include "agents/prof/capture.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "agents/prof/pprof.h"
#include "base/symbolize/symbolize.h"

namespace qn::agents::prof {
namespace {

// gperftools' CPU profiler, loaded the first time a CPU profile is asked for: most runs never
// record one, and a process that never loads it keeps its memory and its start-up hooks.
struct cpuProfiler {
  int (*start)(const char* fname) = nullptr;
  void (*stop)() = nullptr;
  std::string error;  // why it could not be loaded
};

const cpuProfiler& loadCpuProfiler() {
  // A function-local static initializes once, even with concurrent callers. A load failure is kept
  // in error, so dlopen is never retried.
  static const cpuProfiler* p = [] {
    auto* r = new cpuProfiler();  // lives for the whole process, as the library does
    void* lib = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = ::dlerror();
      r->error = e != nullptr ? e : "libprofiler.so.0 cannot be loaded";
      return r;
    }
    r->start = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ProfilerStart"));
    r->stop = reinterpret_cast<void (*)()>(::dlsym(lib, "ProfilerStop"));
    // Both pointers are cleared if either symbol is missing, so callers only need to test start.
    if (r->start == nullptr || r->stop == nullptr) {
      r->start = nullptr;
      r->stop = nullptr;
      r->error = "libprofiler.so.0 lacks ProfilerStart or ProfilerStop";
    }
    return r;
  }();
  return *p;
}

int64_t unixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string demangle(const char* sym) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(sym, nullptr, nullptr, &status),
                                           std::free);
  // On any demangling failure, such as a plain C name, the raw symbol is returned.
  if (status == 0 && d) return d.get();
  return sym;
}

// Executable mappings of a /proc/<pid>/maps text.
std::vector<Mapping> parseMaps(std::string_view text) {
  std::vector<Mapping> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    unsigned long long start = 0, limit = 0, offset = 0;
    char perms[8] = {};
    int path_at = -1;
    // start-limit perms offset dev inode path
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset,
                    &path_at) < 4) {
      continue;
    }
    // Only executable mappings with a positive size are kept.
    if (std::strchr(perms, 'x') == nullptr || limit <= start) continue;
    Mapping m{start, limit, offset, {}};
    if (path_at > 0 && static_cast<size_t>(path_at) <= line.size()) m.file = line.substr(path_at);
    out.push_back(std::move(m));
  }
  return out;
}

// The threads of this process: name (from comm) of every task.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".." and any other entry that is not a thread id.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string name;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::getline(in, name);
    // A thread whose comm cannot be read is named "?".
    if (name.empty()) name = "?";
    names.push_back(std::move(name));
  }
  closedir(d);
  return names;
}

// If grouped, one sample per distinct name carries the count of threads with that name. Otherwise
// each thread gets its own sample of 1, and counts stays empty.
Result<std::string> threadProfile(std::string_view type, bool grouped, Time now) {
  Builder b;
  b.AddSampleType(type, "count");
  b.SetPeriod(type, "count", 1);
  b.SetTime(unixNanos(now));
  std::map<std::string, int64_t> counts;
  for (auto& n : threadNames()) {
    if (grouped) {
      ++counts[n];
    } else {
      b.AddSample({b.NamedLocation(n)}, {1});
    }
  }
  for (const auto& [name, n] : counts) b.AddSample({b.NamedLocation(name)}, {n});
  return b.EncodeGzip();
}

Result<std::string> heapProfile(Time now) {
  Builder b;
  b.AddSampleType("inuse_space", "bytes");
  b.SetPeriod("space", "bytes", 0);
  b.SetTime(unixNanos(now));
  // uordblks is the number of bytes in use from the arenas; hblkhd is the number of bytes in
  // mmapped blocks.
  struct mallinfo2 mi = mallinfo2();
  b.AddSample({b.NamedLocation("malloc arenas")}, {static_cast<int64_t>(mi.uordblks)});
  b.AddSample({b.NamedLocation("malloc mapped blocks")}, {static_cast<int64_t>(mi.hblkhd)});
  return b.EncodeGzip();
}

// Declares the sample types but adds no samples, so the profile is well-formed but empty.
Result<std::string> waitProfile(Time now) {
  Builder b;
  b.AddSampleType("contentions", "count");
  b.AddSampleType("delay", "nanoseconds");
  b.SetPeriod("contentions", "count", 1);
  b.SetTime(unixNanos(now));
  return b.EncodeGzip();
}

}  // namespace

bool IsKind(std::string_view kind) {
  // "cpu" is accepted here even though WriteProfile refuses it; CPU profiles come from
  // CpuRecorder.
  for (std::string_view k : {"cpu", "heap", "block", "mutex", "goroutine", "threadcreate"}) {
    if (kind == k) return true;
  }
  return false;
}

Result<std::string> WriteProfile(std::string_view kind, Time now) {
  if (kind == "heap") return heapProfile(now);
  if (kind == "block" || kind == "mutex") return waitProfile(now);
  if (kind == "goroutine") return threadProfile("goroutine", true, now);
  if (kind == "threadcreate") return threadProfile("threadcreate", false, now);
  return Errf("prof: no profile of kind '{}'", kind);
}

Result<std::string> ConvertCpuProfile(std::string_view raw, Time start, Duration duration) {
  constexpr size_t kWord = sizeof(uintptr_t);
  size_t pos = 0;
  auto word = [&](uint64_t& out) {
    // pos never passes raw.size(), so the subtraction cannot wrap. The word has the native pointer
    // size and byte order.
    if (raw.size() - pos < kWord) return false;
    uintptr_t w;
    std::memcpy(&w, raw.data() + pos, kWord);
    pos += kWord;
    out = w;
    return true;
  };
  // Header: 0, header words (3), version (0), sampling period in microseconds, padding.
  uint64_t h[5];
  for (auto& w : h) {
    if (!word(w)) return Err("prof: CPU profile: truncated header");
  }
  // The period is given in microseconds. For example, 10000 gives period_ns = 10,000,000.
  if (h[0] != 0 || h[1] != 3 || h[2] != 0 || h[3] == 0) {
    return Err("prof: CPU profile: not a CPU profiler header");
  }
  const int64_t period_ns = static_cast<int64_t>(h[3]) * 1000;

  struct Stack {
    uint64_t count;
    std::vector<uint64_t> pcs;
  };
  std::vector<Stack> stacks;
  for (;;) {
    uint64_t count, depth;
    if (!word(count) || !word(depth)) return Err("prof: CPU profile: truncated record");
    // Depth is checked against the remaining words before resize. A huge depth fails instead of
    // allocating, and the reads below cannot run short.
    if (depth > (raw.size() - pos) / kWord) return Err("prof: CPU profile: truncated record");
    Stack s{count, {}};
    s.pcs.resize(depth);
    for (auto& pc : s.pcs) (void)word(pc);
    // The trailer: a record of count 0 with the one word 0.
    if (count == 0 && depth == 1 && s.pcs[0] == 0) break;
    // Records with an empty stack are dropped.
    if (depth > 0) stacks.push_back(std::move(s));
  }

  Builder b;
  b.AddSampleType("samples", "count");
  b.AddSampleType("cpu", "nanoseconds");
  b.SetPeriod("cpu", "nanoseconds", period_ns);
  b.SetTime(unixNanos(start));
  b.SetDuration(duration.count());
  // Everything after the trailer is the maps text of the recording process.
  for (const auto& m : parseMaps(raw.substr(pos))) b.AddMapping(m);
  Symbolizer sym;
  for (const auto& s : stacks) {
    std::vector<uint64_t> locs;
    locs.reserve(s.pcs.size());
    for (size_t i = 0; i < s.pcs.size(); ++i) {
      // Frames above the leaf hold return addresses: step back into the call.
      uint64_t pc = i == 0 ? s.pcs[i] : s.pcs[i] - 1;
      std::string name, sys, file;
      auto found = sym.Lookup(pc);
      if (!found.name.empty()) {
        sys = found.name;
        name = demangle(sys.c_str());
      }
      if (found.file != nullptr) file = found.file;
      locs.push_back(b.AddressLocation(pc, name, sys, file));
    }
    int64_t n = static_cast<int64_t>(s.count);
    // Each sample carries its count and its CPU time. For example, count 3 with a 10 ms period
    // gives 3 and 30,000,000 ns.
    b.AddSample(std::move(locs), {n, n * period_ns});
  }
  return b.EncodeGzip();
}

CpuRecorder::~CpuRecorder() {
  // A recording still running at destruction is stopped, and its file is deleted.
  if (Running()) {
    loadCpuProfiler().stop();
    ::unlink(path_.c_str());
  }
}

Status CpuRecorder::Start(Time now) {
  if (Running()) return Err("CPU profiling already enabled");
  const cpuProfiler& prof = loadCpuProfiler();
  if (prof.start == nullptr) return Errf("CPU profiler: {}", prof.error);
  const char* dir = std::getenv("TMPDIR");
  // mkstemp creates the file with a unique name. The descriptor is closed at once because the
  // profiler opens the file by name.
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qn-cpu-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Errf("create profile file: {}", std::strerror(errno));
  ::close(fd);
  // ProfilerStart returns 0 on failure, and the empty file is then removed.
  if (prof.start(tmpl.c_str()) == 0) {
    ::unlink(tmpl.c_str());
    return Err("CPU profiling already enabled or the profile file cannot be written");
  }
  path_ = std::move(tmpl);
  started_ = now;
  return Ok();
}

Result<std::string> CpuRecorder::Stop(Time now) {
  if (!Running()) return Err("prof: CPU profile: not recording");
  loadCpuProfiler().stop();
  // path_ is emptied before the read, and the file is deleted whatever the read returns.
  std::string path = std::move(path_);
  path_.clear();
  auto raw = readFile(path);
  ::unlink(path.c_str());
  if (!raw) return Err(raw.error());
  // The duration is measured from the Start time to the Stop time.
  return ConvertCpuProfile(*raw, started_, now - started_);
}

}  // namespace qn::agents::prof
