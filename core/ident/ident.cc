#include "core/ident/ident.h"

#include <openssl/evp.h>

#include "base/task/task.h"

namespace qn::core::ident {

std::array<uint8_t, 16> Md5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // MD5 needs no provider configuration; a failure here is a broken crypto library.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size())
    throw Crash("ident: MD5 digest failed");
  return out;
}

uint64_t IDFromBytes(std::span<const uint8_t> data) {
  auto d = Md5(data);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id;
}

uint64_t IDFromString(std::string_view s) {
  return IDFromBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace qn::core::ident
