// What each profile kind captures, written as a gzip-compressed pprof profile.
//
//   cpu           sampled stacks of every thread over the recording (the CPU profiler of
//                 gperftools, 100 samples a second, turned into the pprof form here)
//   heap          the allocator's bytes in use (glibc's malloc statistics: one sample for
//                 the arenas, one for the directly mapped blocks); no per-stack sampling
//   goroutine     the live task threads, one sample per thread name with their count
//   threadcreate  the threads made and still alive, one sample per thread under its name
//   block, mutex  valid profiles with their sample types and no samples: waits on queues
//                 and locks are not recorded
//
// Only one CPU recording can run in the process at a time. The other kinds are read from
// the process at the moment they are written; safe from any task.
#pragma once

#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace qn::agents::prof {

// The six kinds, as the option names them.
bool IsKind(std::string_view kind);

// A CPU recording into a private temporary file, turned into a pprof profile when stopped.
class CpuRecorder {
 public:
  CpuRecorder() = default;
  ~CpuRecorder();
  CpuRecorder(const CpuRecorder&) = delete;
  CpuRecorder& operator=(const CpuRecorder&) = delete;

  [[nodiscard]] Status Start(Time now);
  // Stops the recording and gives the profile (gzip-compressed pprof).
  [[nodiscard]] Result<std::string> Stop(Time now);
  bool Running() const { return !path_.empty(); }

 private:
  std::string path_;
  Time started_{};
};

// Converts the CPU profiler's own output (its binary sample records followed by the
// process's memory map) into a gzip-compressed pprof profile.
[[nodiscard]] Result<std::string> ConvertCpuProfile(std::string_view raw, Time start,
                                                    Duration duration);

// The profile of a kind other than "cpu", as it stands now.
[[nodiscard]] Result<std::string> WriteProfile(std::string_view kind, Time now);

}  // namespace qn::agents::prof
