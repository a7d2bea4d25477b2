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

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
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
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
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

}  // namespace qn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
