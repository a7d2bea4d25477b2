/*
 * Records events for tests under one mutex. Create appends each event before checking fail_, so a
 * refused event is still kept, and it notifies cv_ so WaitFor wakes once enough events have
 * arrived.
 */
#include "tests/actionevents/actionevents.h"

namespace qn::tests::actionevents {

Status Recorder::Create(api_client::Event& e) {
  std::lock_guard l(mu_);
  got_.push_back(e);
  cv_.notify_all();
  if (fail_) return Err("refused");
  return Ok();
}

void Recorder::Fail(bool on) {
  std::lock_guard l(mu_);
  fail_ = on;
}

std::vector<api_client::Event> Recorder::Got() {
  std::lock_guard l(mu_);
  return got_;
}

bool Recorder::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // The predicate is checked on entry, so a count already reached returns true at once.
  return cv_.wait_for(l, limit, [&] { return got_.size() >= n; });
}

}  // namespace qn::tests::actionevents
