// 64-bit identifiers of texts: the first eight bytes of the MD5 digest, read big-endian.
// Query identifiers are made this way from digest texts. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qn::core::ident {

std::array<uint8_t, 16> Md5(std::span<const uint8_t> data);

uint64_t IDFromBytes(std::span<const uint8_t> data);
uint64_t IDFromString(std::string_view s);

}  // namespace qn::core::ident
