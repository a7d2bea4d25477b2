// Fuzz entry of the digester (test-only): one input is (flags, limit, query bytes).
//
// Layout: 4 bytes flags (little-endian), 2 bytes limit (little-endian; 0xFFFF means no limit),
// then the query. The entry sets the process-wide length limit, so it is for single-threaded
// drivers only. It aborts when a digest breaks an invariant: longer than the query, not the
// front of the caller's buffer, a verb outside a-z and '_', a malformed tag or comment text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qn::core::digest {

void FuzzDigest(const std::uint8_t* data, std::size_t size);

// Builds an input of the layout above.
std::string FuzzInput(std::uint32_t flags, std::uint16_t limit, std::string_view query);

}  // namespace qn::core::digest
