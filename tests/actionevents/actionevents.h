// Tests only: an event client for action timers (and whatever else takes an
// action::EventClient) that keeps every event it is handed, in order.
//
// Create may be called from any task (timers raise their events on their own); the test reads
// what was kept with Got or waits for it with WaitFor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "agents/action/action.h"
#include "api-client/api_client.h"

namespace qn::tests::actionevents {

class Recorder final : public agents::action::EventClient {
 public:
  // Keeps e; answers with an error ("refused") while Fail(true) holds, the event kept all the
  // same.
  Status Create(api_client::Event& e) override;
  // From now on every Create fails (or succeeds again).
  void Fail(bool on);
  // The events kept so far.
  std::vector<api_client::Event> Got();
  // Waits until at least n events were kept; false after limit of real time.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<api_client::Event> got_;
  bool fail_ = false;
};

}  // namespace qn::tests::actionevents
