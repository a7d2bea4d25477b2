// Ts: a time stamp of whole seconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace qn::core::ts {

using Ts = uint32_t;

}  // namespace qn::core::ts

namespace qn {
using Ts = core::ts::Ts;
}  // namespace qn
