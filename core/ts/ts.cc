/*
 * Turns clock readings into 32-bit time stamps and spreads periodic work. A salted stamp is hashed
 * with MD5, and the hash modulo the interval is added to the stamp.
 */
#include "core/ts/ts.h"

#include <array>

#include "core/ident/ident.h"

namespace qn::core::ts {

Ts Now(Clock& clock) { return static_cast<Ts>(clock.UnixSeconds()); }

qn::Time Time(Ts t) { return qn::Time(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, uint32_t interval, std::initializer_list<uint32_t> salts) {
  if (interval == 0) return t;
  uint32_t v = t;
  if (salts.size() > 0) v += *salts.begin();
  std::array<uint8_t, 4> b = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  auto d = ident::Md5(b);
  uint32_t h = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return t + h % interval;
}

Ts RandomlyWithin(Ts t, uint32_t interval, std::initializer_list<uint32_t> salts) {
  if (interval == 0) return t;
  // Rounds down to the slot start, so 1700000047 with interval 60 hashes 1700000040.
  return RandomlyWithinNext(t - t % interval, interval, salts);
}

}  // namespace qn::core::ts
