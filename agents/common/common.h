// Small shared agent utilities.
//
// ErrLogger: the repeated-error logger. Update logs an error as a warning when its code is
// new, and again only after the interval (at debug level when the interval is 0); unless
// sticky, a success forgets the last error so that its next occurrence logs at once.
// A CurrentError belongs to one task; it has no lock.
#pragma once

#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace qn::agents::common {

class CurrentError {
 public:
  // Logs err (a success when empty); true when it logged a new error.
  bool Update(const std::optional<Error>& err);
  bool Update(const Status& st) { return Update(st ? std::nullopt : std::optional<Error>(st.error())); }

 private:
  friend CurrentError ErrLogger(const std::string& prefix, Duration interval, bool sticky,
                                Clock* clock);
  std::string lastErrCode_;
  std::string prefix_;
  std::optional<Time> lastLog_;
  Duration interval_{};
  bool sticky_ = false;
  Clock* clock_ = nullptr;
};

// A repeated-error logger whose lines begin with prefix and a blank (none when empty).
CurrentError ErrLogger(const std::string& prefix, Duration interval, bool sticky,
                       Clock* clock = nullptr);

}  // namespace qn::agents::common
