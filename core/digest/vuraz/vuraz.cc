/*
 * Passes the query and delimiters to Digest with the CQL flag ORed into the caller's flags.
 */
#include "core/digest/vuraz/vuraz.h"

namespace qn::core::digest::vuraz {

DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags,
                          std::string_view delimiters) {
  return Digest(query, flags | kCQL, delimiters);
}

}  // namespace qn::core::digest::vuraz
