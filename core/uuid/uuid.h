// Random identifiers (event identifiers, which also name fault files).
//
// Rand gives n bytes of the kernel's cryptographic random source (getrandom) as lower-case
// hexadecimal. A failing random source ends the process with a FATAL line rather than
// handing out predictable or repeated identifiers. Safe from any task.
#pragma once

#include <cstddef>
#include <string>

namespace qn::core::uuid {

std::string Rand(std::size_t n = 16);

}  // namespace qn::core::uuid
