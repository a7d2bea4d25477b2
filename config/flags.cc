// The option set: value kinds, their text parsers and the argument-list parser.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "config/config.h"

namespace qn::config {

// The closure captures this, so the value must outlive it; it restores the saved text through Set
// and ignores the status.
std::function<void()> Value::Save() {
  return [this, s = String()] { (void)Set(s); };
}

// ---- custom values ----

StringChoose::StringChoose(std::string def, std::vector<std::string> opts) : choice(def) {
  // The default is always among the allowed options.
  options.insert(std::move(def));
  for (auto& o : opts) options.insert(std::move(o));
}

StringChoose NewStringChoose(std::string def, std::vector<std::string> options) {
  return StringChoose(std::move(def), std::move(options));
}

Status StringChoose::Set(std::string_view text) {
  // The match is exact and case-sensitive.
  if (options.count(std::string(text)) == 0) return Err("value not allowed");
  choice = text;
  return Ok();
}

std::function<void()> StringChoose::Save() {
  return [this, c = choice] { choice = c; };
}

// Empty pieces are dropped: "a,,b," gives ["a","b"], while "," alone gives nothing and is refused.
Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A refused text leaves the list as it was, like every other kind.
  if (out.empty()) return Err("empty list");
  entries = std::move(out);
  return Ok();
}

// Entries are joined with commas; since Set splits on commas, no entry holds one.
std::string StringSlice::String() const {
  std::string s;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) s += ',';
    s += entries[i];
  }
  return s;
}

std::function<void()> StringSlice::Save() {
  return [this, e = entries] { entries = e; };
}

Status Bundle::Set(std::string_view text) {
  if (options.count(std::string(text)) == 0)
    return Err("invalid bundle value " + std::string(text));
  selected = text;
  return Ok();
}

std::function<void()> Bundle::Save() {
  return [this, s = selected] { selected = s; };
}

// A selected option listing {"fast","level=3"} gives fast=true and level=3; an empty or unknown
// selection gives an empty map.
std::map<std::string, std::string> Bundle::Values() const {
  std::map<std::string, std::string> out;
  auto it = options.find(selected);
  if (selected.empty() || it == options.end()) return out;
  for (const auto& e : it->second) {
    size_t eq = e.find('=');
    if (eq == std::string::npos)
      out[e] = "true";
    else
      out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

// ---- text parsers ----

namespace detail {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base, so the caller rejects the character.
  return 99;
}

// Unsigned magnitude with the base taken from the prefix; the whole text must be digits.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(ErrParse());
  unsigned base = 10;
  // "0x1F" is read as hex 31 and "017" as octal 15; "0" alone stays decimal, and "08" fails
  // because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return std::unexpected(ErrParse());
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return std::unexpected(ErrParse());
    // Overflow is only noted here, so the scan goes on and a bad digit later in the text still
    // yields a parse error rather than a range error.
    if (v > (UINT64_MAX - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return std::unexpected(ErrRange());
  return v;
}

// Folding is ASCII-only.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal float: digits with an optional point and fraction (at least one digit), then an
// optional exponent.
bool isDecimalFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // digits counts both sides of the point, so "." and "-" fail while ".5" and "5." pass.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == n;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  QN_ASSIGN_OR_RETURN(uint64_t m, parseMagnitude(s));
  if (neg) {
    // A negative value may be one larger in magnitude: "-9223372036854775808" wraps 0 - m to
    // INT64_MIN.
    if (m > static_cast<uint64_t>(INT64_MAX) + 1) return std::unexpected(ErrRange());
    return static_cast<int64_t>(0 - m);
  }
  if (m > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(ErrRange());
  return static_cast<int64_t>(m);
}

Result<uint64_t> ParseUint(std::string_view s) { return parseMagnitude(s); }

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // "inf" and "infinity" match in any case and take the sign.
  if (equalFold(body, "inf") || equalFold(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  // NaN is accepted only without a sign, since s rather than body is compared.
  if (equalFold(s, "nan")) return std::nan("");
  // The syntax check comes first, so forms strtod would also take, such as hex floats or leading
  // spaces, are refused.
  if (!isDecimalFloat(s)) return std::unexpected(ErrParse());
  std::string z(s);  // NUL-terminated for strtod
  errno = 0;
  double v = std::strtod(z.c_str(), nullptr);
  // Overflow to infinity is a range error; a result that underflows is accepted as strtod returns
  // it.
  if (std::isinf(v)) return std::unexpected(ErrRange());
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or "TrUe" fail.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::unexpected(ErrParse());
}

}  // namespace detail

// ---- option set ----

void FlagSet::Register(std::string name, std::string usage, std::unique_ptr<detail::FlagValue> v) {
  // A duplicate name throws Crash instead of returning a status.
  if (formal_.count(name)) throw Crash(fmt::format("{} flag redefined: {}", name_, name));
  // The default text is the value's String at registration time.
  Flag f{name, std::move(usage), v->String(), std::move(v)};
  formal_.emplace(std::move(name), std::move(f));
}

const FlagSet::Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

FlagSet::Flag* FlagSet::Lookup(const std::string& name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(const std::string& name, std::string_view text) {
  Flag* f = Lookup(name);
  if (!f) return Errf("no such flag -{}", name);
  QN_TRY(f->value->Set(text));
  // actual_ records the names set explicitly, whether through Set or Parse.
  actual_.insert(name);
  return Ok();
}

// The syntax, one option at a time from the front:
//  - an empty argument, one not beginning with "-", or "-" alone ends the options (unread);
//  - "--" alone ends the options and is consumed;
//  - otherwise the name is the argument without its one or two dashes; "name=value" gives
//    the value (the "=" must come after the name's first character);
//  - a bool takes a value only after "=" and alone means true; any other option without
//    "=" takes the next argument, whatever it looks like.
Status FlagSet::Parse(const std::vector<std::string>& args, std::vector<std::string>* set_names) {
  // When the secret callback flags a name, error messages show "<sensitive>" in place of the
  // value.
  auto quote = [this](const std::string& name, std::string_view v) {
    return secret && secret(name) ? text::Quote("<sensitive>") : text::Quote(v);
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // "-" alone, an empty argument or one such as "file" stops parsing and is left unread.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string name = s.substr(dashes);
    // "---x", "--=v" and "-=v" are refused as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errf("bad flag syntax: {}", s);
    ++i;
    bool has_value = false;
    std::string value;
    // "-n=5" splits into name "n" and value "5"; "-n=" gives an empty value that is still passed
    // to Set.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = Lookup(name);
    if (!f) return Errf("flag provided but not defined: -{}", name);
    if (f->value->IsBool()) {
      if (has_value) {
        if (auto st = f->value->Set(value); !st)
          return Errf("invalid boolean value {} for -{}: {}", quote(name, value), name,
                      st.error().message());
      } else {
        (void)f->value->Set("true");
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) return Errf("flag needs an argument: -{}", name);
        // The next argument is taken whatever it is: "-o -v" sets o to "-v".
        value = args[i++];
      }
      if (auto st = f->value->Set(value); !st)
        return Errf("invalid value {} for flag -{}: {}", quote(name, value), name,
                    st.error().message());
    }
    // A name is recorded each time it appears, so set_names may hold duplicates.
    actual_.insert(name);
    if (set_names) set_names->push_back(name);
  }
  return Ok();
}

}  // namespace qn::config
