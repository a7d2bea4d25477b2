// The host-name resolver of the common package, with the address-name sets built beside it.
//
// StartResolver (called once from start-up) starts two tasks: one clears the name-to-address
// map every 30 minutes, the other resolves the names put on the queue and stores them. Nothing
// in this agent feeds it yet; it runs idle.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/chan/chan.h"
#include "base/clock/clock.h"
#include "xnet/xnet.h"

namespace qn::agents::common {

class Resolver {
 public:
  explicit Resolver(Clock& clock) : clock_(clock), names_(256) {}
  // Starts the two tasks; they run until stop closes.
  void Start(std::shared_ptr<Signal> stop);
  // Offers a name without blocking; false when the queue is full or closed.
  bool Offer(std::string name) { return names_.TrySend(std::move(name)) == ChanStatus::kOk; }
  // The stored address of a name ("" for a failed lookup); false when not stored.
  bool Lookup(const std::string& name, std::string& addr);

 private:
  Clock& clock_;
  Chan<std::string> names_;
  std::mutex mu_;
  std::map<std::string, std::string> addrs_;
};

// The local-address names and the loopback names.
const std::set<std::string>& LocalAddressNames();
const std::set<std::string>& LoopbackNames();
// Splits "host:port" at the last colon when digits follow it.
bool SplitHostPortText(const std::string& s, std::string& host, std::string& port);

}  // namespace qn::agents::common
