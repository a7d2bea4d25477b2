// The counting replacements of the global allocation functions.
#include "bench/allocs/allocs.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced new and delete below are a matched malloc/free pair; GCC cannot see that once
// they are inlined into standard-library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qn::bench {

std::uint64_t Allocs() { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace qn::bench
