// Network setup of the process: the one HTTP transport (see http.h), the dialer with
// time-outs, and the bind-string operations that read and normalise address-and-port texts.
//
// Bind strings never fail loudly: a text that does not fit gives an empty result.
// All functions here may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xnet/http.h"
#include "xnet/proxy/proxy.h"

namespace qn::xnet {

using IP = proxy::IP;

// An IPv4 or IPv6 address, possibly in brackets; IPv4 (also IPv4-mapped) in 4-byte form.
std::optional<IP> GetIP(std::string_view s);
// The canonical text of GetIP's address, or "".
std::string GetIPStr(std::string_view s);
// "a.b.c.d:port" or "[v6]:port" for an address-and-port text ("0:22" is "[::]:22"), or "".
std::string GetBindStr(std::string_view s);
// Host (brackets dropped) and port of "host:port", or {"", 0}.
std::pair<std::string, int> SplitHostAndPort(std::string_view s);
// GetBindStr's text alone when there is one; else the host resolved by the system resolver,
// one normalised text per address in the resolver's order (empty when nothing fits).
std::vector<std::string> GetOrResolveBindStr(std::string_view s);

}  // namespace qn::xnet
