// A small URI parser for proxy settings and request URLs, following the usual generic
// syntax (scheme://userinfo@host:port/path?query#fragment). Errors say what is wrong and
// never repeat the text, which may hold a password.
#include <cctype>

#include "xnet/proxy/proxy.h"

namespace qn::xnet::proxy {

namespace {

// Returns the value of one hex digit in either case, or -1 for any other character.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes: 'p%40ss' gives 'p@ss'. A '%' without two hex digits after it, such as '%4'
// at the end or '%zz', is an error. After a decode, i skips the two digits.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexVal(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Err("invalid URL escape");
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// Allows letters, digits and the listed punctuation. '%' passes so that escapes reach unescape.
// '@' passes because the userinfo ends at the last '@' of the authority, so in 'a@b@h' the
// userinfo is 'a@b'.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

// A ':' with no digits after it is accepted too, so 'host:' passes.
bool validPort(std::string_view p) {
  // After the host: empty or ':' followed by digits only.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A bracketed host may be followed only by a port after its last ']'. Otherwise the part from the
// last ':' must be a port, so 'a:b:c' fails on ':c'.
Status parseHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return Err("invalid character in host name");
    }
  }
  if (!host.empty() && host[0] == '[') {
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Err("missing ']' in host");
    if (!validPort(host.substr(end + 1))) return Err("invalid port after host");
    return Ok();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validPort(host.substr(colon))) {
    return Err("invalid port after host");
  }
  return Ok();
}

}  // namespace

Result<URL> ParseURL(std::string_view s) {
  // Control bytes are refused before anything else. The fragment is then dropped without being
  // stored.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return Err("invalid control character in URL");
  }
  URL u;
  if (size_t h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  if (s.empty()) return Err("empty URL");
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err("missing protocol scheme");
      for (char k : s.substr(0, i)) u.scheme += static_cast<char>(std::tolower(k));
      rest = s.substr(i + 1);
    }
    break;
  }
  // The query is cut off before the opaque check, so 'mailto:a@b?x' gives opaque 'a@b' and
  // raw_query 'x'.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference: its first segment must not look like "a:b".
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Err("first path segment in URL cannot contain colon");
    }
  }
  // '//u:p%40ss@h:1080/x' gives user 'u', password 'p@ss', host 'h:1080' and path '/x'. Only the
  // first ':' of the userinfo splits user from password. has_user and has_password tell 'u@' and
  // 'u:@' apart from having no userinfo.
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    if (slash != std::string_view::npos) auth = auth.substr(0, slash);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view ui = auth.substr(0, at);
      if (!validUserinfo(ui)) return Err("invalid userinfo");
      u.has_user = true;
      size_t colon = ui.find(':');
      QN_ASSIGN_OR_RETURN(u.user, unescape(ui.substr(0, colon)));
      if (colon != std::string_view::npos) {
        u.has_password = true;
        QN_ASSIGN_OR_RETURN(u.password, unescape(ui.substr(colon + 1)));
      }
      auth = auth.substr(at + 1);
    }
    QN_TRY(parseHost(auth));
    u.host = std::string(auth);
  }
  u.path = std::string(rest);
  return u;
}

// '[::1]:80' gives '::1' and 'h:80' gives 'h'. An unclosed bracket keeps everything after the '['.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

// A ':' inside brackets belongs to the address, so '[::1]' has no port while '[::1]:80' gives
// '80'. h is non-empty whenever a ':' was found, so h[0] is in range.
std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (h[0] == '[' && h.rfind(']') > colon) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::Redacted() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty()) out += "//" + host;
    out += path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

}  // namespace qn::xnet::proxy
