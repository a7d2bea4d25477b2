// Ts: a time stamp of whole seconds since the Unix epoch, and its helpers.
//
// RandomlyWithin spreads periodic work: every time stamp of the same interval-long slot
// gives the same pseudo-random second inside that slot, fixed by the slot and a salt.
// Pure functions; safe from any task.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/clock/clock.h"

namespace qn::core::ts {

using Ts = uint32_t;

// The clock's current time in whole Unix seconds, cut to 32 bits.
Ts Now(Clock& clock = RealClock());

// The time at that second.
qn::Time Time(Ts t);

// t plus h modulo interval, where h is the first four bytes (big-endian) of the MD5 digest
// of the four big-endian bytes of t plus the first salt (32-bit wrap-around); further salts
// are ignored. An interval of 0 gives t.
Ts RandomlyWithinNext(Ts t, uint32_t interval, std::initializer_list<uint32_t> salts = {});

// RandomlyWithinNext of the start of the interval-long slot that holds t.
Ts RandomlyWithin(Ts t, uint32_t interval, std::initializer_list<uint32_t> salts = {});

}  // namespace qn::core::ts

namespace qn {
using Ts = core::ts::Ts;
}  // namespace qn
