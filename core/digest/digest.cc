#include "core/digest/digest.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <iterator>

#include "core/digest/lexer.h"
#include "core/digest/pass.h"

namespace qn::core::digest {

constinit SettingsStorage g_settings;

void SetMaxDigestLength(std::int64_t option_value) {
  constexpr std::uint64_t kMax = 2147483583;
  // A negative option turns into a huge unsigned value here, so -1 is clamped to kMax like any
  // value above it.
  const auto v = static_cast<std::uint64_t>(option_value);
  settings().length_limit = static_cast<std::int64_t>(std::min(v, kMax));
}
std::int64_t LengthLimit() { return settings().length_limit; }
void SetOutputCap(std::int64_t cap) { settings().output_cap = cap; }
void SetMarkers(std::vector<std::string> markers, SqlDigestFlags extra_flags) {
  settings().markers = std::move(markers);
  settings().marker_flags = extra_flags;
}
void SetPrefixes(std::vector<std::string> prefixes) { settings().prefixes = std::move(prefixes); }
void SetCutMarkers(std::vector<std::string> cut_markers) {
  settings().cut_markers = std::move(cut_markers);
}

std::string_view getVerb(std::string_view d) {
#if defined(__SSE2__)
  // Mostly the digest starts with its verb: the run of a-z and '_' in one 16-byte load.
  if (d.size() >= 16 && IsLower(d[0])) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data()));
    // Subtracting 'a' maps a..z to 0..25 and every other byte above 25 unsigned, so the min with
    // 25 equals the byte only for lowercase letters; '_' is or'ed in, giving one mask bit per
    // matching byte.
    const __m128i off = _mm_sub_epi8(v, _mm_set1_epi8('a'));
    const __m128i lower = _mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(25)), off);
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(lower, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')))));
    // When all 16 bytes match, the verb may run past the load, so the scalar loop below scans it
    // again from the start.
    if (mask != 0xFFFF) {
      // The first clear bit marks the byte that ends the verb; a byte of 0x7F or above there
      // rejects the verb, as in the scalar path.
      const auto n = static_cast<std::size_t>(__builtin_ctz(~mask));
      if (static_cast<unsigned char>(d[n]) >= 0x7F) return {};
      return d.substr(0, n);
    }
  }
#endif
  std::size_t i = 0;
  for (;;) {
    while (i < d.size() && (IsSpace(d[i]) || d[i] == '(')) ++i;
    if (d.size() - i >= 3 && d.substr(i, 3) == "/*!") {
      const std::size_t close = d.find("*/", i + 3);
      if (close == std::string_view::npos) return {};
      i = close + 2;
      continue;
    }
    break;
  }
  const std::size_t start = i;
  // A word that begins with '_' yields no verb.
  if (i < d.size() && d[i] == '_') return {};
  while (i < d.size() && (IsLower(d[i]) || d[i] == '_')) ++i;
  if (i < d.size() && static_cast<unsigned char>(d[i]) >= 0x7F) return {};
  return d.substr(start, i - start);
}

DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters) {
  DigestResult res;
  const Settings& s = settings();
  std::vector<Tag>& tags = TagScratch();
  CallContext ctx{flags, 0, 0, &tags, &res.comments};
  ctx.open_comment = &res.open_comment;
  // Exactly two characters set the name and pair delimiters; any other length uses the configured
  // TagDelimiters.
  if (delimiters.size() == 2) {
    ctx.name_delim = delimiters[0];
    ctx.pair_delim = delimiters[1];
  } else {
    const delimitersFlag& d = TagDelimiters();
    ctx.name_delim = d.NameDelimiter();
    ctx.pair_delim = d.PairDelimiter();
  }
  Pass pass(ctx, query.data(), static_cast<Pos>(query.size()), false);
  const PassResult pr = pass.Run();
  std::string_view d(query.data(), static_cast<std::size_t>(pr.length));
  // The verb comes from the whole pass output, before the cut marker and the cap shorten it.
  res.verb = getVerb(d);
  if (!pr.insert_ended) {
    std::size_t cut = d.size();
    // Empty markers are skipped because find would match them at 0. A marker replaces the cut only
    // if it starts before the current cut end: with ";" then "--" in "a;b--c", ";" cuts at 2 and
    // "--" at 3 is ignored.
    for (const std::string& m : s.cut_markers) {
      if (m.empty()) continue;
      const std::size_t at = d.find(m);
      if (at != std::string_view::npos && at < cut) cut = at + m.size();
    }
    d = d.substr(0, cut);
  }
  res.truncated = pr.truncated;
  if (!res.comments.empty()) res.comments += "*/";
  // A cap of zero or less turns the cap off, as does kNoLengthLimit.
  if (s.output_cap > 0 && static_cast<std::int64_t>(d.size()) > s.output_cap &&
      !flags.Has(kNoLengthLimit)) {
    d = d.substr(0, static_cast<std::size_t>(s.output_cap));
    res.truncated = true;
  }
  res.digest = d;
  const std::size_t tag_count = tags.size();
  if (tag_count != 0) {
    res.tags.reserve(tag_count);
    // The tags are moved out and the scratch vector cleared, so the next call starts with it
    // empty.
    std::move(tags.begin(), tags.end(), std::back_inserter(res.tags));
    tags.clear();
  }
  EndOfCall(tag_count);
  return res;
}

}  // namespace qn::core::digest
