// Error values of the CQL frame decompressor. No decompressor is built into this agent: the
// decoder only accepts uncompressed bodies, and a frame reader that meets a compressed one
// reports it with these values.
#pragma once

#include "base/error/error.h"

namespace qn::agents::proto::vuraz::lz4 {

// "corrupt input": a compressed body that does not decode.
const Error& ErrCorrupt();
// "input too large": a body that would decompress past the frame limit.
const Error& ErrTooLarge();

}  // namespace qn::agents::proto::vuraz::lz4
