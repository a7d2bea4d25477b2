#include "base/testing/heaptrim/heaptrim.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>

namespace {
std::atomic<int> g_trims{0};
}  // namespace

// Defined in the test binary, so every caller in it (the code under test included) reaches
// this one; a test's reference to Trims is what links it in.
extern "C" int malloc_trim(size_t pad) noexcept {
  g_trims.fetch_add(1);
  using Fn = int (*)(size_t);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "malloc_trim"));
  return next ? next(pad) : 0;
}

namespace qn::base::testing::heaptrim {

int Trims() { return g_trims.load(); }

}  // namespace qn::base::testing::heaptrim
