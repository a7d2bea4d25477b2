// Byte classes and token scanners of the digester (internal to core/digest).
//
// Every scanner works on the bytes it is given (the digester hands it the rest of its buffer)
// and returns a count; none keeps state, so any number of tasks may scan at once. Only
// skipWordPlus and digestValue rewrite bytes, in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest/digest.h"

namespace qn::core::digest {

namespace cls {
inline constexpr std::uint8_t kSpace = 1;
inline constexpr std::uint8_t kWord = 2;   // A-Z a-z 0-9 _
inline constexpr std::uint8_t kAlnum = 4;  // A-Z a-z 0-9
inline constexpr std::uint8_t kHex = 8;    // 0-9 a-f A-F
inline constexpr std::uint8_t kDigit = 16;
inline constexpr std::uint8_t kHexLetter = 32;  // a-f A-F
inline constexpr std::uint8_t kValueTerm = 64;  // word bytes and = > < ` # " + - * / % ;

constexpr std::array<std::uint8_t, 256> MakeTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] |= kSpace;
  t[0xA0] |= kSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kWord | kAlnum | kHex | kDigit | kValueTerm;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kWord | kAlnum | kValueTerm;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kWord | kAlnum | kValueTerm;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex | kHexLetter;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex | kHexLetter;
  t['_'] |= kWord | kValueTerm;
  for (char c : std::string_view("=><`#\"+-*/%;")) t[static_cast<unsigned char>(c)] |= kValueTerm;
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kTable = MakeTable();
}  // namespace cls

inline bool IsSpace(char c) { return cls::kTable[static_cast<unsigned char>(c)] & cls::kSpace; }
inline bool IsWord(char c) { return cls::kTable[static_cast<unsigned char>(c)] & cls::kWord; }
inline bool IsAlnum(char c) { return cls::kTable[static_cast<unsigned char>(c)] & cls::kAlnum; }
inline bool IsHex(char c) { return cls::kTable[static_cast<unsigned char>(c)] & cls::kHex; }
inline bool IsDigit(char c) { return cls::kTable[static_cast<unsigned char>(c)] & cls::kDigit; }
inline bool IsHexLetter(char c) {
  return cls::kTable[static_cast<unsigned char>(c)] & cls::kHexLetter;
}
inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsLetter(char c) { return IsUpper(c) || IsLower(c); }
inline char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// Lengths of the leading run of one byte class (0 when the first byte does not belong).
inline std::size_t skipClass(std::string_view s, std::uint8_t mask) {
  std::size_t i = 0;
  while (i < s.size() && (cls::kTable[static_cast<unsigned char>(s[i])] & mask)) ++i;
  return i;
}
inline std::size_t skipWhitespace(std::string_view s) { return skipClass(s, cls::kSpace); }
inline std::size_t skipNonwhitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !IsSpace(s[i])) ++i;
  return i;
}
inline std::size_t skipAlphanumeric(std::string_view s) { return skipClass(s, cls::kAlnum); }
inline std::size_t skipWord(std::string_view s) { return skipClass(s, cls::kWord); }
// The run of decimal digits at the start of s; sixteen bytes at a time while they last.
inline std::size_t skipDigitLiteral(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  while (s.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i off = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const auto digits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(9)), off)));
    if (digits != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~digits));
    i += 16;
  }
#endif
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}
inline std::size_t skipHexLiteral(std::string_view s) { return skipClass(s, cls::kHex); }

// Trailing bytes (counted from the end) that are hex digits or '?'.
std::size_t skipHexLiteralSuffix(std::string_view s);
// True when s starts with a hex letter and a decimal digit follows after zero or more hex
// letters.
bool hexLookahead(std::string_view s);
bool isValueTerminator(char c);

// Length of the number literal at the start of text (0: none); output is the digest written
// so far and is read only at its last byte.
inline std::size_t skipNumberLiteral(std::string_view t, std::string_view output) {
  const std::size_t n = t.size();
  std::size_t i = 0;
  if (n > 0 && (t[0] == '-' || t[0] == '+')) i = 1;
  // End of a literal at i: no number when a word byte is glued to it.
  auto finish = [&](std::size_t at) -> std::size_t {
    if (at == n) return n;
    return IsWord(t[at]) ? 0 : at;
  };
  if (n - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'b')) {
    std::size_t j = i + 2;
    while (j < n && IsHex(t[j])) ++j;
    return finish(j);
  }
  const std::size_t start = i;
  i += skipDigitLiteral(t.substr(i));
  bool digits = i > start;
  if (i < n && t[i] == '.') {
    if (i == 0 && !output.empty() && (output.back() == '?' || IsWord(output.back()))) return 0;
    ++i;
    const std::size_t f = i;
    i += skipDigitLiteral(t.substr(i));
    digits = digits || i > f;
  }
  if (!digits) return 0;
  if (i == n) return n;
  if (t[i] != 'e' && t[i] != 'E') return IsWord(t[i]) ? 0 : i;
  ++i;
  if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
  while (i < n && IsDigit(t[i])) ++i;
  return finish(i);
}

// skipNumberLiteral(t, output) for a t that starts with a digit: sixteen bytes in one go when
// a run of digits shorter than that ends at a byte that is neither a word byte nor '.' (no
// hex prefix, fraction or exponent can follow it then).
inline std::size_t skipNumberFromDigit(std::string_view t, std::string_view output) {
#if defined(__SSE2__)
  if (t.size() >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
    const __m128i off = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const auto digits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(9)), off)));
    if (digits != 0xFFFF) {
      const auto len = static_cast<std::size_t>(__builtin_ctz(~digits));
      if ((IsWord(t[len]) | (t[len] == '.')) == 0) return len;
    }
  }
#endif
  return skipNumberLiteral(t, output);
}

struct HexOrUuid {
  std::size_t length;
  bool uuid;
};
HexOrUuid skipHexOrUuidLiteral(std::string_view text);
#if defined(__SSE2__)
// Per byte of the sixteen at p: 0xFF for a hex digit, 1 for '-', else 0.
inline std::uint32_t HexDashMask16(const char* p, std::uint32_t& dashes) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i digit_off = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_off, _mm_set1_epi8(9)), digit_off);
  const __m128i letter_off = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(letter_off, _mm_set1_epi8(5)), letter_off);
  dashes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
}
#endif

// skipHexOrUuidLiteral(text).uuid, quick to refuse.
inline bool isUuid(std::string_view text) {
  if (text.size() < 36 || text[8] != '-') return false;
#if defined(__SSE2__)
  // Bytes 0-15, 16-31 and 20-35: hex digits everywhere but the dashes at 8, 13, 18 and 23.
  std::uint32_t d0, d1, d2;
  const std::uint32_t h0 = HexDashMask16(text.data(), d0);
  const std::uint32_t h1 = HexDashMask16(text.data() + 16, d1);
  const std::uint32_t h2 = HexDashMask16(text.data() + 20, d2);
  constexpr std::uint32_t kD0 = (1u << 8) | (1u << 13), kD1 = (1u << 2) | (1u << 7), kD2 = 1u << 3;
  return h0 == (0xFFFFu & ~kD0) && (d0 & kD0) == kD0 && h1 == (0xFFFFu & ~kD1) &&
         (d1 & kD1) == kD1 && h2 == (0xFFFFu & ~kD2) && (d2 & kD2) == kD2;
#else
  return text[13] == '-' && text[18] == '-' && text[23] == '-' && skipHexOrUuidLiteral(text).uuid;
#endif
}

struct WordPlus {
  std::ptrdiff_t length;
  std::ptrdiff_t first_digit;  // -1: none
  std::ptrdiff_t hex_start;    // -1: unset
};
// Walks letters, digits, '_', ':' and '='; lowers A-Z and turns ':' and '=' into '_' in place.
WordPlus skipWordPlus(char* bytes, std::size_t n);

// Length of the string literal opening with text[0]; quote and alt are bytes (0: none).
std::size_t skipStringliteral(std::string_view text, char quote, char alt, bool doubled);

// Normalises a tag part in place over the front of bytes; returns the result's length.
std::size_t digestValue(char* bytes, std::size_t n, bool generalise);

struct CommentScan {
  std::size_t length;        // bytes consumed, the whitespace after "*/" included
  bool whitespace_followed;  // whitespace stood after "*/"
  // With kCollectComments, where in the collected comments a comment with no "*/" begins.
  std::size_t open_at = std::string::npos;
};
// text begins with "/*". Appends the comment's tags to tags and, with kCollectComments,
// collects its body into comments.
CommentScan skipDashStarComment(std::string_view text, std::vector<Tag>& tags, char name_delim,
                                char pair_delim, SqlDigestFlags flags, std::string& comments);

}  // namespace qn::core::digest
