/*
 * Resolves queued host names to numeric address text on one task and caches the results in a
 * mutex-guarded map, which a second task empties every 1800 seconds; Lookup only reads that map.
 * Beside it sit fixed sets of local and loopback names and a host:port splitter.
 */
#include "agents/common/resolver.h"

#include <netdb.h>

#include <algorithm>

#include "base/task/task.h"

namespace qn::agents::common {

void Resolver::Start(std::shared_ptr<Signal> stop) {
  Go("resolverReset", [this, stop] {
    while (clock_.Sleep(std::chrono::seconds(1800), stop.get())) {
      std::lock_guard<std::mutex> l(mu_);
      addrs_.clear();
    }
  });
  Go("resolver", [this, stop] {
    while (auto name = names_.Recv(stop.get())) {
      std::string addr;
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      // Only the first getaddrinfo result is used. A failed lookup leaves addr empty and is still
      // stored, so Lookup then reports the name as found, with an empty address.
      if (getaddrinfo(name->c_str(), nullptr, &hints, &res) == 0 && res) {
        char buf[NI_MAXHOST];
        if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
          addr = xnet::GetIPStr(buf);
        freeaddrinfo(res);
      }
      // The lock is taken only after the blocking resolve, and only for the map write.
      std::lock_guard<std::mutex> l(mu_);
      addrs_[*name] = addr;
    }
  });
}

bool Resolver::Lookup(const std::string& name, std::string& addr) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = addrs_.find(name);
  if (it == addrs_.end()) return false;
  addr = it->second;
  return true;
}

const std::set<std::string>& LocalAddressNames() {
  static const std::set<std::string> s = {"localhost", "127.0.0.1", "0.0.0.0", "%", "'%'",
                                          "[::]",      "::1",       "[::1]",   "::", "0"};
  return s;
}

const std::set<std::string>& LoopbackNames() {
  static const std::set<std::string> s = {"localhost", "127.0.0.1", "::1"};
  return s;
}

// Example: "[::1]:9" gives host "[::1]" and port "9". The inputs "host:", "a:b" and "" give false
// and leave host and port untouched.
bool SplitHostPortText(const std::string& s, std::string& host, std::string& port) {
  auto c = s.rfind(':');
  if (c == std::string::npos || c + 1 >= s.size()) return false;
  std::string p = s.substr(c + 1);
  if (!std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
  host = s.substr(0, c);
  port = p;
  return true;
}

}  // namespace qn::agents::common
