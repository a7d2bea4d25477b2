// Counts the heap trims of a test process. A test binary linked with this package holds a
// malloc_trim of its own that counts every call and passes it on to the C library's, so a
// test sees whether the code under it handed the heap's free memory back to the system.
//
// Thread contract: Trims may be called from any thread; it counts the calls of every thread.
#pragma once

namespace qn::base::testing::heaptrim {

// The calls of malloc_trim in this process so far.
int Trims();

}  // namespace qn::base::testing::heaptrim
