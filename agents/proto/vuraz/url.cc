// URL parsing by the generic syntax, the bridge address rules and the masked text form.
#include <cstdint>

#include "agents/proto/vuraz/vuraz.h"
#include "base/text/text.h"

namespace qn::agents::proto::vuraz {
namespace {

// ASCII-only checks, independent of locale.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

// Each byte not kept becomes % and two uppercase hex digits: a space becomes %20, and '@' in user
// information becomes %40.
template <typename Keep>
std::string escape(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// ':' and '@' are escaped, so a name or password cannot split the user information when the URL is
// read back.
std::string escapeUserinfo(std::string_view s) {
  return escape(s, [](char c) {
    return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=';
  });
}

// Decodes %XX sequences; a broken one is an error naming it.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Errf("invalid URL escape {}", text::Quote(bad));
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// '@' is allowed because the authority is split at its last '@', and '%' because escapes are
// decoded afterwards.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isUnreserved(c)) continue;
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validHostChar(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// A bracketed host may be followed only by nothing or a ':' part, whose digits are checked later
// by validPort. Every character, brackets included, must be a host character.
Status parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return Err("missing ']' in host");
    std::string_view after = host.substr(end + 1);
    if (!after.empty() && after[0] != ':')
      return Errf("invalid port {} after host", text::Quote(after));
  }
  for (char c : host) {
    if (!validHostChar(c)) return Errf("invalid character {} in host name", text::Quote({&c, 1}));
  }
  return Ok();
}

// Order of steps: reject control bytes, cut the fragment at the first '#', read the scheme, cut
// the raw query at the first '?', then take an opaque part, an authority or a path. Only the
// fragment, user information and path are unescaped.
Result<URL> parseGeneric(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Err("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    QN_ASSIGN_OR_RETURN(u.fragment, unescape(rest.substr(h + 1)));
    rest = rest.substr(0, h);
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to the first ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err("missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(s >= 'A' && s <= 'Z' ? s + 32 : s);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // rest.find('/') is npos when there is no slash, so any colon fails then. For example, "1a:b"
    // is refused because its digit prevents a scheme.
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return Err("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' splits, so earlier ones belong to the user information. The password is
    // present, possibly empty, whenever a ':' follows the name: "u:@h" gives password "".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view ui = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!validUserinfo(ui)) return Err("net/url: invalid userinfo");
      UserInfo info;
      size_t colon = ui.find(':');
      QN_ASSIGN_OR_RETURN(info.username, unescape(ui.substr(0, colon)));
      if (colon != std::string_view::npos) {
        QN_ASSIGN_OR_RETURN(auto pw, unescape(ui.substr(colon + 1)));
        info.password = std::move(pw);
      }
      u.user = std::move(info);
    }
    QN_TRY(parseHost(host));
    u.host.assign(host);
  }
  QN_ASSIGN_OR_RETURN(u.path, unescape(rest));
  return u;
}

// Splits "host:port" / "[v6]:port"; false when it does not split.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view after = hostport.substr(end + 1);
    if (after.empty() || after[0] != ':') return false;
    host = hostport.substr(1, end - 1);
    port = after.substr(1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    size_t colon = hostport.find(':');
    if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos)
      return false;
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  return port.find_first_of("[]") == std::string_view::npos;
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  // Up to five digits: "0" and "65535" are refused, while "08080" reads as 8080 and passes.
  return v >= 1 && v <= 65534;
}

}  // namespace

Result<URL> ParseGenericURL(std::string_view text) {
  auto u = parseGeneric(text);
  if (!u) return Errf("parse {}: {}", text::Quote(text), u.error().message());
  return u;
}

namespace {

// The text of a refused address as its errors show it: a non-empty password in its user
// information becomes "....", as UrlMaskPassword writes it. The user information is taken to
// run to the last '@': a bridge address has no path, query or fragment, so an '@' anywhere is
// meant to end it, even when the password holds a '/', '?' or '#' that the parser reads as
// the end of the host.
std::string shownText(std::string_view raw) {
  size_t scheme = raw.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  size_t colon = raw.substr(start, at - start).find(':');
  if (colon == std::string_view::npos || start + colon + 1 == at) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "....";
  out += raw.substr(at);
  return out;
}

}  // namespace

// Every error quotes the masked text. When the raw text fails and has a password, the masked text
// is parsed too. If that also fails, its error is shown. If it succeeds, the password was the
// cause, and a fixed user-information error is reported. A parsed URL must be http or https with a
// host and port, and no path, query or fragment.
Result<URL> ParseURL(std::string_view raw) {
  const std::string shown = shownText(raw);
  auto u = ParseGenericURL(raw);
  if (!u) {
    if (shown == raw) return Errf("{} is not an URL: {}", text::Quote(raw), u.error().message());
    // The parser's error may quote the password or a piece of it: say what the text is
    // without it, from the same text with its password hidden.
    auto again = ParseGenericURL(shown);
    if (!again) return Errf("{} is not an URL: {}", text::Quote(shown), again.error().message());
    return Errf("{} is not an URL: parse {}: net/url: invalid userinfo", text::Quote(shown),
                text::Quote(shown));
  }
  if (!u->opaque.empty()) return Errf("{} is not an URL: <nil>", text::Quote(shown));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->path.empty() ||
      u->raw_query || u->fragment)
    return Errf("invalid Joolokia URL: {}", text::Quote(shown));
  std::string_view host, port;
  if (!splitHostPort(u->host, host, port) || host.empty() || port.empty())
    return Errf("invalid Joolokia URL: {}", text::Quote(shown));
  if (!validPort(port)) return Errf("invalid Joolokia URL [port]: {}", text::Quote(shown));
  return u;
}

std::string EscapePath(std::string_view path) {
  return escape(path, [](char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

// Writes "//" whenever there is a scheme, host or user. A relative path after a host gets a '/'
// before it. The query goes out as stored, and the fragment is escaped with a wider kept set than
// the path.
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      out += "//";
      if (user) {
        out += escapeUserinfo(user->username);
        if (user->password) {
          out += ':';
          out += escapeUserinfo(*user->password);
        }
        out += '@';
      }
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += EscapePath(path);
  }
  if (raw_query) {
    out += '?';
    out += *raw_query;
  }
  if (fragment) {
    out += '#';
    out += escape(*fragment, [](char c) {
      return isUnreserved(c) ||
             std::string_view("$&+,/:;=?@!()*").find(c) != std::string_view::npos;
    });
  }
  return out;
}

std::string UrlMaskPassword(const URL& u) {
  if (!u.user || !u.user->password) return u.String();
  URL m = u;
  // Works on a copy: an empty password shows as "..." and any other as "....". A URL without a
  // password is written unchanged.
  m.user->password = u.user->password->empty() ? "..." : "....";
  return m.String();
}

}  // namespace qn::agents::proto::vuraz
