// Heap allocations counted for the benchmarks: linking this package replaces every form of
// the global operator new and delete of the binary (malloc, posix_memalign and free
// underneath) with ones that count every allocation.
//
// Thread contract: the count is one relaxed atomic; any thread may allocate and read it.
#pragma once

#include <cstdint>

namespace qn::bench {

// Allocations through operator new (any form) since the process began.
std::uint64_t Allocs();

}  // namespace qn::bench
