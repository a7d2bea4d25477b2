#include "agents/common/common.h"

#include "log/log.h"

namespace qn::agents::common {

CurrentError ErrLogger(const std::string& prefix, Duration interval, bool sticky, Clock* clock) {
  CurrentError e;
  e.prefix_ = prefix.empty() ? "" : prefix + " ";
  e.interval_ = interval;
  e.sticky_ = sticky;
  e.clock_ = clock ? clock : &RealClock();
  return e;
}

bool CurrentError::Update(const std::optional<Error>& err) {
  if (!err) {
    if (!sticky_ && !lastErrCode_.empty()) {
      lastErrCode_.clear();
      lastLog_.reset();
    }
    return false;
  }
  const std::string& code = err->Key();
  if (code != lastErrCode_) {
    lastErrCode_ = code;
    lastLog_ = clock_->Now();
    log::Warnln(prefix_ + err->message());
    return true;
  }
  if (interval_ == Duration::zero()) {
    log::Debugln(prefix_ + err->message());
  } else {
    Time now = clock_->Now();
    if (!lastLog_ || now - *lastLog_ >= interval_) {
      lastLog_ = now;
      log::Warnln(prefix_ + err->message());
    }
  }
  return false;
}

}  // namespace qn::agents::common
