// The CQL entry of the query digester: Digest with the CQL dialect flag (0x8) added ("//"
// comments, UUID literals, bare null, $$ strings). Same thread contract as core/digest.
#pragma once

#include <span>
#include <string_view>

#include "core/digest/digest.h"

namespace qn::core::digest::vuraz {

DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags,
                          std::string_view delimiters = {});

}  // namespace qn::core::digest::vuraz
