#include "base/text/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/text/uri.h"

namespace qn::text {
namespace {

// Shortest scientific digits of v (v finite, not zero): digits without the point and the
// decimal exponent of the first digit.
template <typename F>
void shortestDigits(F v, std::string& digits, int& exp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
}

std::string expForm(bool neg, const std::string& digits, int exp) {
  std::string out;
  if (neg) out.push_back('-');
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

std::string plainForm(bool neg, const std::string& digits, int exp) {
  std::string out;
  if (neg) out.push_back('-');
  int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(dp - digits.size(), '0');
  } else {
    out.append(digits, 0, dp);
    out.push_back('.');
    out.append(digits, dp);
  }
  return out;
}

const char* nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

void fmtFrac(std::string& out, uint64_t frac, int prec) {
  if (frac == 0) return;
  std::string d(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    d[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!d.empty() && d.back() == '0') d.pop_back();
  out.push_back('.');
  out += d;
}

void appendRuneEscape(std::string& out, uint32_t r) {
  if (r <= 0xFFFF)
    out += fmt::format("\\u{:04x}", r);
  else
    out += fmt::format("\\U{:08x}", r);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, r = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, r = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, r = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

struct RuneRange {
  uint32_t lo, hi;
};
constexpr RuneRange kPrintable[] = {
#include "base/text/printable.inc"
};

bool isPrintRune(uint32_t r) {
  const RuneRange* end = kPrintable + std::size(kPrintable);
  const RuneRange* it =
      std::upper_bound(kPrintable, end, r, [](uint32_t x, const RuneRange& g) { return x < g.lo; });
  return it != kPrintable && r <= (it - 1)->hi;
}

// The quoting of the duration parser's error texts: bytes below 0x20 and every byte of a
// non-ASCII character as \xNN, '"' and '\\' behind a backslash.
std::string durationQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

template <typename J>
void dumpValue(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += FormatJSONFloat(j.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      out += JSONString(j.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        dumpValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += JSONString(it.key());
        out.push_back(':');
        dumpValue(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
  }
}

template <typename F>
std::string formatFloat(F v) {
  if (const char* w = nonFinite(v)) return w;
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp;
  shortestDigits(v, digits, exp);
  bool neg = v < 0;
  if (exp < -4 || exp >= 6) return expForm(neg, digits, exp);
  return plainForm(neg, digits, exp);
}

}  // namespace

std::string FormatFloat(double v) { return formatFloat(v); }
std::string FormatFloat32(float v) { return formatFloat(v); }

std::string FormatJSONFloat(double v) {
  if (const char* w = nonFinite(v)) return w;  // not valid JSON; callers keep such values out
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp;
  shortestDigits(v, digits, exp);
  bool neg = v < 0;
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    std::string s = expForm(neg, digits, exp);
    // "e-07" is written "e-7", as the design's writer does.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return plainForm(neg, digits, exp);
}

std::string FormatFixed(double v, int prec) {
  if (const char* w = nonFinite(v)) return w;
  return fmt::format("{:.{}f}", v, prec);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", r);
          else
            appendRuneEscape(out, r);
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    out = std::to_string(u / p);
    fmtFrac(out, u % p, prec);
    out += unit;
  } else {
    uint64_t secs = u / 1000000000ULL;
    std::string sec = std::to_string(secs % 60);
    fmtFrac(sec, u % 1000000000ULL, 9);
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      if (hours > 0) out += std::to_string(hours) + "h";
      out += std::to_string(mins % 60) + "m";
    }
    out += sec + "s";
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  constexpr uint64_t kMax = uint64_t{1} << 63;
  auto invalid = [&] { return Err("time: invalid duration " + durationQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    for (; u < s.size() && !(s[u] == '.' || isDigit(s[u])); ++u) {
    }
    if (u == 0) return Err("time: missing unit in duration " + durationQuote(orig));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitName == "ns")
      unit = 1;
    else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs")
      unit = 1000;
    else if (unitName == "ms")
      unit = 1000000;
    else if (unitName == "s")
      unit = 1000000000ULL;
    else if (unitName == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unitName == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      return Err("time: unknown unit " + durationQuote(unitName) + " in duration " +
                 durationQuote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string JSONString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        out.push_back(static_cast<char>(b));
      } else if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
      }
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string Dump(const Json& j) {
  std::string out;
  dumpValue(out, j);
  return out;
}

std::string Dump(const nlohmann::json& j) {
  std::string out;
  dumpValue(out, j);
  return out;
}

std::string JoinPlain(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0 && !ops[i].is_string && !ops[i - 1].is_string) out.push_back(' ');
    out += ops[i].text;
  }
  return out;
}

std::string JoinLine(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += ops[i].text;
  }
  out.push_back('\n');
  return out;
}

std::string MaskURIPassword(const std::string& value, std::string_view repl) {
  // Only "scheme://user:password@host..." (or "//user:password@host...") carries one.
  size_t slashes = value.find("//");
  if (slashes == std::string::npos) return value;
  if (slashes > 0) {
    if (value[slashes - 1] != ':') return value;
    std::string_view scheme(value.data(), slashes - 1);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return value;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return value;
  }
  size_t start = slashes + 2;
  size_t end = value.find_first_of("/?#", start);
  if (end == std::string::npos) end = value.size();
  std::string_view authority(value.data() + start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return value;
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return value;
  return value.substr(0, start + colon + 1) + std::string(repl) + value.substr(start + at);
}

}  // namespace qn::text
