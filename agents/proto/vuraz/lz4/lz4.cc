#include "agents/proto/vuraz/lz4/lz4.h"

namespace qn::agents::proto::vuraz::lz4 {

// Made on first use, so that linking the package runs nothing at start-up.
const Error& ErrCorrupt() {
  static const Error e("corrupt input");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e("input too large");
  return e;
}

}  // namespace qn::agents::proto::vuraz::lz4
