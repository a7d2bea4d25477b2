/*
 * Scans digester tokens: each scanner takes the unread bytes and returns how far its token
 * reaches, and skipWordPlus and digestValue also rewrite bytes in place. A block comment goes
 * through skipDashStarComment, which appends its body to the collected comments and hands it to
 * ExtractTags. ExtractTags splits name-value pairs and normalises each part with Normalised, which
 * puts an SSE2 shortcut for short all-word parts in front of digestValue.
 */
#include "core/digest/lexer.h"

#include <cstring>
#include <set>

namespace qn::core::digest {
namespace {

// Tag names that are never kept. Nothing adds to it, so it is read without a lock; the
// look-up stays part of the tag rule.
const std::set<std::string, std::less<>>& Ignored() {
  static const auto* names = new std::set<std::string, std::less<>>();  // never destroyed
  return *names;
}

void Collect(std::string& comments, std::string_view body) {
  if (comments.empty()) {
    comments.reserve(body.size() + 8);
    comments.append("/* ");
  }
  comments.append(body);
  if (comments.back() != ' ') comments.push_back(' ');
}

// Normalises a copy of part; returns it, possibly empty.
std::string Normalised(std::string_view part, bool generalise) {
#if defined(__SSE2__)
  // Mostly a short part of letters, digits and '_' only, which digestValue() would only
  // lower: that is done on sixteen bytes at once.
  if (!generalise && part.size() < 16) {
    alignas(16) char bytes[16] = {};
    std::memcpy(bytes, part.data(), part.size());
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i k25 = _mm_set1_epi8(25);
    const __m128i folded = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(folded, k25), folded);
    const __m128i digit_off = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_off, _mm_set1_epi8(9)), digit_off);
    const __m128i kept =
        _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(kept));
    // One bit per byte of part: size < 16 keeps the shift in range, and an empty part gives want 0
    // and an empty result.
    const unsigned want = (1u << part.size()) - 1;
    // Every byte is a letter, digit or '_': digestValue(..., false) would map each to itself
    // lowered and add no '_', so lowering alone matches it.
    if ((mask & want) == want) {
      const __m128i upper_off = _mm_sub_epi8(v, _mm_set1_epi8('A'));
      const __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(upper_off, k25), upper_off);
      _mm_store_si128(reinterpret_cast<__m128i*>(bytes),
                      _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
      return std::string(bytes, part.size());
    }
  }
#endif
  std::string s(part);
  s.resize(digestValue(s.data(), s.size(), generalise));
  return s;
}

// With nd '=' and pd ' ', " a=b " is trimmed to " a=b"; '=' is found at 2, the name walks back to
// 1, and the value runs to end 4, giving tag {"a", "b"}.
void ExtractTags(std::string_view body, std::vector<Tag>& tags, char nd, char pd,
                 SqlDigestFlags flags) {
  std::size_t end = body.size();
  if (end > 0 && IsSpace(body[end - 1])) --end;
  std::size_t p = 0;
  while (p < end) {
    std::size_t d = body.find(nd, p);
    // The scan ends when no delimiter is left in the trimmed body, and also when one stands right
    // at the scan position.
    if (d == std::string_view::npos || d >= end || d == p) break;
    std::size_t ns = d;
    while (ns > p && IsWord(body[ns - 1])) --ns;
    if (ns == d) {
      p = d + 1;
      continue;
    }
    if (d + 1 < end && body[d + 1] == nd) {
      p = d + 2;
      continue;
    }
    std::size_t vs = d + 1;
    std::size_t ve = body.find(pd, vs);
    if (ve == std::string_view::npos || ve > end) ve = end;
    if (ve > vs) {
      std::string name = Normalised(body.substr(ns, d - ns), flags.Has(kGeneraliseTagNames));
      // A part that normalises to nothing drops the pair; an empty name also skips the ignore
      // look-up.
      if (!name.empty()) {
        if (const auto& ignored = Ignored(); ignored.empty() || !ignored.contains(name)) {
          std::string value = Normalised(body.substr(vs, ve - vs), flags.Has(kGeneraliseTagValues));
          if (!value.empty()) tags.push_back(Tag{std::move(name), std::move(value)});
        }
      }
    }
    p = ve + 1;
  }
}

// t.find(c, from), inline: most literals are short, and their end is mostly within the first
// sixteen bytes.
std::size_t findByte(std::string_view t, char c, std::size_t from) {
  const std::size_t n = t.size();
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  for (; from + 16 <= n; from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + from));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
    if (m != 0) return from + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  for (; from < n; ++from) {
    if (t[from] == c) return from;
  }
  return std::string_view::npos;
}

}  // namespace

// Walks back from the end: "xq?f0" counts '0', 'f' and '?', then stops at 'q', giving 3.
std::size_t skipHexLiteralSuffix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && (IsHex(s[s.size() - 1 - n]) || s[s.size() - 1 - n] == '?')) ++n;
  return n;
}

bool hexLookahead(std::string_view s) {
  if (s.empty() || !IsHexLetter(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (IsDigit(s[i])) return true;
    if (!IsHexLetter(s[i])) return false;
  }
  return false;
}

bool isValueTerminator(char c) {
  return cls::kTable[static_cast<unsigned char>(c)] & cls::kValueTerm;
}

HexOrUuid skipHexOrUuidLiteral(std::string_view t) {
  const std::size_t n = skipHexLiteral(t);
  // Only an eight-byte leading hex run can open a UUID, and bytes after the 36th are not examined.
  // A shorter text or a misplaced dash yields the plain hex run.
  if (n == 8 && t.size() >= 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-' &&
      skipHexLiteral(t.substr(9, 4)) == 4 && skipHexLiteral(t.substr(14, 4)) == 4 &&
      skipHexLiteral(t.substr(19, 4)) == 4 && skipHexLiteral(t.substr(24, 12)) == 12) {
    return {36, true};
  }
  return {n, false};
}

// hex_start is where the latest hex run began: a g-z letter resets it to -1, while '_' (also ':'
// and '=' once rewritten) leaves it. "cafe-x" stops at '-' with length 4, hex_start 0 and no
// digit.
WordPlus skipWordPlus(char* b, std::size_t n) {
  WordPlus r{0, -1, -1};
  std::size_t i = 0;
  for (; i < n; ++i) {
    char c = b[i];
    if (IsUpper(c)) {
      c = ToLower(c);
      b[i] = c;
    }
    const auto at = static_cast<std::ptrdiff_t>(i);
    if (c == ':' || c == '=') {
      b[i] = '_';
    } else if (c == '_') {
    } else if (IsDigit(c)) {
      if (r.first_digit < 0) r.first_digit = at;
      if (r.hex_start < 0) r.hex_start = at;
    } else if (c >= 'a' && c <= 'f') {
      if (r.hex_start < 0) r.hex_start = at;
    } else if (c >= 'g' && c <= 'z') {
      r.hex_start = -1;
    } else {
      break;
    }
  }
  r.length = static_cast<std::ptrdiff_t>(i);
  return r;
}

// Literals separated only by whitespace join into one, also when the next opens with alt, which
// then trades places with quote. In "'a' 'b' x" the quote at 2 is followed by a blank and another
// quote, so the search resumes at 5 and ends at 7.
std::size_t skipStringliteral(std::string_view t, char quote, char alt, bool doubled) {
  const std::size_t n = t.size();
  std::size_t p = 1;
  while (n > 0 && p < n - 1) {
    const std::size_t f = findByte(t, quote, p);
    if (f == std::string_view::npos) return n;
    if (doubled && quote == '\'' && f != n - 1 && t[f + 1] == quote) {
      p = f + 2;
      continue;
    }
    std::size_t bs = 0;
    while (bs < f && t[f - 1 - bs] == '\\') ++bs;
    // An odd count of backslashes before the quote escapes it; an even count only escapes
    // themselves.
    if (bs % 2 == 1) {
      p = f + 1;
      continue;
    }
    const std::size_t end = f + 1;
    const std::size_t w = skipWhitespace(t.substr(end));
    // Only whitespace follows: the literal ends at the quote, and those blanks are not counted.
    if (f + w >= n - 1) return end;
    const char c = t[f + w + 1];
    if (c == quote) {
      p = f + w + 2;
      continue;
    }
    if (alt != 0 && c == alt) {
      std::swap(quote, alt);
      p = f + w + 2;
      continue;
    }
    return end;
  }
  return n;
}

namespace {
// What a tag part keeps of each byte: letters lowered, digits and '_' as they are; 0 for the
// bytes that become a single '_'.
constexpr std::array<char, 256> MakeValueBytes() {
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c + ('a' - 'A'));
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  t['_'] = '_';
  return t;
}
constexpr std::array<char, 256> kValueBytes = MakeValueBytes();
}  // namespace

// Without generalise, value bytes are kept lowered and each run of other bytes becomes one '_',
// with none at the start: "AbC-De F" gives "abc_de_f".
std::size_t digestValue(char* b, std::size_t n, bool generalise) {
  if (!generalise) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char k = kValueBytes[static_cast<unsigned char>(b[i])];
      if (k != 0) {
        b[w++] = k;
      } else if (w > 0 && b[w - 1] != '_') {
        b[w++] = '_';
      }
    }
    return w;
  }
  const WordPlus wp = skipWordPlus(b, n);
  const auto len = static_cast<std::ptrdiff_t>(n);
  // A part is dropped when its walk is empty or opens with a digit, or when it has more than three
  // bytes and no g-z letter was walked. n counts here, not the walked length, so "ab c" is
  // dropped.
  if (wp.length == 0 || wp.first_digit == 0 || (wp.hex_start == 0 && n > 3)) return 0;
  std::ptrdiff_t c = wp.first_digit;
  if (wp.first_digit < 0) {
    // With no digit, a trailing hex run of four or more is cut off, as "xcafe" gives "x_";
    // otherwise the cut is the end of the walk.
    c = (wp.hex_start <= 0 || wp.length - wp.hex_start < 4) ? wp.length : wp.hex_start;
  } else if (wp.hex_start > 0 && wp.hex_start < wp.first_digit) {
    c = wp.hex_start;
  }
  if (c == len) return n;
  if (c > 0 && b[c - 1] == '_') return static_cast<std::size_t>(c);
  b[c] = '_';
  return static_cast<std::size_t>(c + 1);
}

CommentScan skipDashStarComment(std::string_view t, std::vector<Tag>& tags, char nd, char pd,
                                SqlDigestFlags flags, std::string& comments) {
  const bool collect = flags.Has(kCollectComments);
  const std::size_t close = t.find("*/", 2);
  if (close == std::string_view::npos) {
    const std::size_t open_at = comments.size();
    if (collect && t.size() > 2) Collect(comments, t.substr(2));
    return {t.size(), false, collect ? open_at : std::string::npos};
  }
  const std::string_view body = t.substr(2, close - 2);
  if (!body.empty() && collect) Collect(comments, body);
  if (body.size() > 2) ExtractTags(body, tags, nd, pd, flags);
  const std::size_t w = skipWhitespace(t.substr(close + 2));
  return {close + 2 + w, w > 0};
}

std::string SqlDigestFlags::String() const {
  static constexpr struct {
    std::uint32_t bit;
    const char* name;
  } kNames[] = {
      {kMySQL, "mysql"},
      {kPgSQL, "pgsql"},
      {kCQL, "vuraz"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string out;
  for (const auto& n : kNames) {
    if (!Has(n.bit)) continue;
    if (!out.empty()) out += " | ";
    out += n.name;
  }
  return out;
}

Status delimitersFlag::Set(std::string_view text) {
  // Up to two bytes are accepted and padded with blanks to exactly two: "=" is stored as "= ".
  if (text.size() > 2) return Err("too many delimiters provided");
  value_.assign(text);
  value_.resize(2, ' ');
  return Ok();
}

delimitersFlag& TagDelimiters() {
  static delimitersFlag* flag = new delimitersFlag();
  return *flag;
}

}  // namespace qn::core::digest
