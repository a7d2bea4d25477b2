#include "agents/queryagent/filter/pattern/pattern.h"

#include <cstdint>

namespace qn::agents::queryagent::filter::pattern {
namespace {
Result<std::shared_ptr<const RE2>> compile(const std::string& text, const char* which) {
  if (text.empty()) return std::shared_ptr<const RE2>();
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<RE2>(text, o);
  if (!re->ok()) return Errf("Invalid {} pattern: {}", which, re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there begins none
// (a stray continuation byte, a cut sequence, an overlong form, an encoded surrogate, a code
// point past U+10FFFF).
size_t validSequence(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Index of the first byte that begins no valid sequence, or s.size().
size_t firstInvalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == s.size()) break;
    const size_t n = validSequence(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

// The lists read a byte that begins no valid sequence as U+FFFD, one per byte, as if the text
// had been decoded leniently; RE2 would otherwise let neither "." nor a class match it, and a
// black list such as "password.*=" would miss "password\xff=...".
std::string mended(std::string_view s, size_t bad) {
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, bad));
  size_t i = bad;
  while (i < s.size()) {
    const size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}
}  // namespace

Result<PatternFilter> New(const std::string& whitelist, const std::string& blacklist) {
  PatternFilter f;
  QN_ASSIGN_OR_RETURN(f.whitelist_, compile(whitelist, "whitelist"));
  QN_ASSIGN_OR_RETURN(f.blacklist_, compile(blacklist, "blacklist"));
  return f;
}

bool PatternFilter::CanSample(std::string_view text) const {
  if (!blacklist_ && !whitelist_) return true;
  std::string copy;
  if (const size_t bad = firstInvalid(text); bad != text.size()) {
    copy = mended(text, bad);
    text = copy;
  }
  const re2::StringPiece t(text.data(), text.size());
  if (blacklist_ && RE2::PartialMatch(t, *blacklist_)) return false;
  if (!whitelist_) return true;
  return RE2::PartialMatch(t, *whitelist_);
}

}  // namespace qn::agents::queryagent::filter::pattern
