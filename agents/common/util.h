// Small shared values of the agent: the atomic flag, the loggable connection-settings text
// and the well-known query identifiers.
//
// AtomicBool may be read and set from any task (Get is a plain atomic load, Set an
// atomic exchange). LoggingDSN is a pure function.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qn::agents::common {

class AtomicBool {
 public:
  explicit AtomicBool(bool v) : word_(v ? 1 : 0) {}
  AtomicBool(const AtomicBool&) = delete;
  AtomicBool& operator=(const AtomicBool&) = delete;

  bool Get() const { return word_.load() != 0; }
  // Stores v; gives the previous value.
  bool Set(bool v) { return word_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> word_;
};

// A flag shared between the tasks that hold it.
std::shared_ptr<AtomicBool> NewAtomicBool(bool v);

// "user:pass@host:port/db" from the settings "user", "pass", "host", "port" and "db"
// (missing ones empty). With mask the password is "****", or "***" when it is empty; log
// and error texts use only the masked form.
std::string LoggingDSN(const std::map<std::string, std::string>& settings, bool mask);

// Identifiers (IDFromString) of the texts "unknown prepared statement", "login",
// "malformed query" and "".
inline constexpr uint64_t UnknownPreparedQueryID = 0x4cf73f7d53fb0056ull;
inline constexpr uint64_t LoginQueryID = 0xd56b699830e77ba5ull;
inline constexpr uint64_t MalformedQueryID = 0xd4b19dbe58d566caull;
inline constexpr uint64_t EmptyQueryID = 0xd41d8cd98f00b204ull;

}  // namespace qn::agents::common
