// Test helpers shared by the HTTP client's tests.
#pragma once

#include <zlib.h>

#include <string>

namespace qn::xnet::testing {

// One gzip member holding plain (best compression).
inline std::string GzipMember(const std::string& plain) {
  std::string packed(compressBound(plain.size()) + 32, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

}  // namespace qn::xnet::testing
