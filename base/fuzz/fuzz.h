// Support for fuzz harnesses of parsers that read outside bytes.
//
// A harness defines LLVMFuzzerTestOneInput and states with QN_FUZZ_CHECK what must hold for
// every input (bounded output, round trips, agreement of two paths). The same harness is
// built two ways (cmake/qn.cmake, qn_fuzz): with clang and libFuzzer to search for inputs
// (scripts/fuzz), and with the normal compiler under the sanitizers as a ctest that replays
// the package's corpus (replay_main.cc), so what the engine found stays checked.
//
// Input draws: Input hands out bytes of the fuzzer's data front to back for the settings a
// harness varies (flags, limits, modes), and the rest as the text to parse.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

// A broken property: report and abort, so that libFuzzer and the replay both see a crash.
#define QN_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace qn::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The next byte, or 0 when none is left.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Big-endian. The two reads are named so that they run in this order: the operands of
  // one expression are unsequenced, and GCC (the replays) and clang (the campaigns) would
  // otherwise be free to read the same input differently.
  uint16_t U16() {
    const uint16_t hi = Byte();
    const uint16_t lo = Byte();
    return static_cast<uint16_t>(hi << 8 | lo);
  }
  uint32_t U32() { return uint32_t{U16()} << 16 | U16(); }
  bool Bool() { return Byte() & 1; }
  // Everything not yet drawn.
  std::span<const uint8_t> Rest() const { return {data_ + pos_, size_ - pos_}; }
  std::string_view RestText() const {
    return {reinterpret_cast<const char*>(data_ + pos_), size_ - pos_};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A folder for a harness's scratch files: TMPDIR, else /dev/shm where it exists (a harness
// that writes a file per input runs several times faster on tmpfs), else /tmp.
inline std::string ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// Replaces the content of the file at path (created 0600 if missing) with bytes, with plain
// system calls: no stream buffers to allocate per input.
inline void PutFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  QN_FUZZ_CHECK(fd >= 0);
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    QN_FUZZ_CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace qn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
