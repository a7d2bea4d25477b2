/*
 * Fills n bytes from getrandom and writes each byte as two lower-case hex digits, high nibble
 * first.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/log.h"

namespace qn::core::uuid {

std::string Rand(std::size_t n) {
  std::vector<unsigned char> buf(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      log::Fatalf("uuid: reading the random source: {}", std::strerror(errno));
    }
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    got += static_cast<std::size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[buf[i] >> 4];
    out[2 * i + 1] = kHex[buf[i] & 0xf];
  }
  return out;
}

}  // namespace qn::core::uuid
