// libFuzzer entry of the digester: flags, length limit and query drawn from the input, the
// invariants checked by FuzzDigest (see fuzz.h).
#include "base/fuzz/fuzz.h"
#include "core/digest/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::core::digest::FuzzDigest(data, size);
  return 0;
}
