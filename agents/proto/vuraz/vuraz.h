// Endpoint URL rules of the Jolokia bridge.
//
// ParseURL accepts exactly a bridge base address: "http" or "https", a host with a port from
// 1 to 65534, optional user information, and nothing after the port (no path, not even "/",
// no query, no fragment). UrlMaskPassword is the only form in which such an address is ever
// written into a log line or an error text: the password never appears in it.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qn::agents::proto::vuraz {

// User information of a URL: a name and, when a colon followed it, a password (possibly
// empty).
struct UserInfo {
  std::string username;
  std::optional<std::string> password;
};

// A parsed URL (generic syntax). Texts are held decoded; String() re-encodes them.
struct URL {
  std::string scheme;  // lower case
  std::optional<UserInfo> user;
  std::string host;  // the authority's host part with its port: "127.0.0.1:8778", "[::1]:8778"
  std::string path;  // decoded
  std::optional<std::string> raw_query;  // after '?', as written; absent without '?'
  std::optional<std::string> fragment;   // after '#', decoded; absent without '#'
  std::string opaque;                    // the part after "scheme:" of a URL like "mailto:x"

  // The standard serialisation: scheme "://" [user [":" password] "@"] host path ["?" query]
  // ["#" fragment], with the path percent-encoded as an RFC 3986 path.
  std::string String() const;
};

// Parses text by the generic URL syntax (no bridge rules): the error reads
// `parse "<text>": <reason>`.
[[nodiscard]] Result<URL> ParseGenericURL(std::string_view text);

// Parses and checks a Jolokia base URL.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// The URL's text with a set password replaced by "...." ("..." when it is empty).
std::string UrlMaskPassword(const URL& u);

// A path percent-encoded as an RFC 3986 path: letters, digits and "-_.~$&+,/:;=@" as they
// are, every other byte as '%' and two upper-case hex digits.
std::string EscapePath(std::string_view path);

}  // namespace qn::agents::proto::vuraz
