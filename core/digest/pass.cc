// The main pass: whitespace, comments, literals, words and operators.
#include "core/digest/pass.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "core/digest/lexer.h"

namespace qn::core::digest {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// How the main loop starts on a byte. Only the bytes of kLeadOther can begin more than one
// rule; the others go straight to the one rule they can begin.
enum Lead : std::uint8_t {
  kLeadOther,   // the full rule order
  kLeadLetter,  // a word, unless a quote follows
  kLeadDigit,   // a UUID, a number or a word
  kLeadSpace,
  kLeadOpen,   // '('
  kLeadClose,  // ')'
  kLeadOp,     // '<' '=' '>'
  kLeadPlain,  // copied as it is
  kLeadQuote,  // '\'': always a string literal
  kLeadDot,    // '.': a number, or the dot of a qualified name
  kLeadSign,   // '-' '+': a signed number, or the rules of kLeadOther
};
constexpr std::array<Lead, 256> MakeLeads() {
  std::array<Lead, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (cls::kTable[c] & cls::kSpace) {
      t[c] = kLeadSpace;
    } else if (cls::kTable[c] & cls::kDigit) {
      t[c] = kLeadDigit;
    } else if (cls::kTable[c] & cls::kAlnum) {
      t[c] = kLeadLetter;
    } else {
      t[c] = kLeadPlain;
    }
  }
  // Bytes some rule before the plain copy looks at, or that the copy follows with a rule.
  for (char c : std::string_view("/*-#'\"_$`.+;[!:")) t[static_cast<unsigned char>(c)] = kLeadOther;
  t['\''] = kLeadQuote;
  t['.'] = kLeadDot;
  t['-'] = t['+'] = kLeadSign;
  t['('] = kLeadOpen;
  t[')'] = kLeadClose;
  t['<'] = t['='] = t['>'] = kLeadOp;
  return t;
}
constexpr std::array<Lead, 256> kLeads = MakeLeads();

// The thread's spare vectors, by capacity (largest last), and their positions in all; the tag
// list the thread's calls collect into; and how many calls in a row needed no large storage.
struct Spares {
  std::vector<std::vector<Pos>> kept;
  std::size_t positions = 0;
  std::vector<Tag> tags;
  bool large_used = false;
  std::uint32_t idle_calls = 0;
};
thread_local Spares t_spares;

}  // namespace

constinit thread_local bool t_end_of_call_work = false;

std::vector<Pos> TakeSpare() {
  Spares& s = t_spares;
  if (s.kept.empty()) return {};
  std::vector<Pos> v = std::move(s.kept.back());
  s.kept.pop_back();
  s.positions -= v.capacity();
  if (v.capacity() > kSpareSmall) s.large_used = t_end_of_call_work = true;
  return v;
}

void GiveSpare(std::vector<Pos>&& v) {
  Spares& s = t_spares;
  const std::size_t cap = v.capacity();
  if (cap > kSpareSmall) s.large_used = t_end_of_call_work = true;
  if (cap == 0 || cap > kSparePositions) return;
  // Room is made by freeing the smallest kept vectors, never for a vector smaller than them.
  while (!s.kept.empty() &&
         (s.kept.size() >= kSpareVectors || s.positions + cap > kSparePositions)) {
    if (s.kept.front().capacity() >= cap) return;
    s.positions -= s.kept.front().capacity();
    s.kept.erase(s.kept.begin());
  }
  v.clear();
  auto at =
      std::lower_bound(s.kept.begin(), s.kept.end(), cap,
                       [](const std::vector<Pos>& k, std::size_t c) { return k.capacity() < c; });
  s.positions += cap;
  s.kept.insert(at, std::move(v));
}

std::vector<Tag>& TagScratch() {
  std::vector<Tag>& t = t_spares.tags;
  t.clear();
  // A call that threw after growing the list never reached its end-of-call work: this call's
  // end does it instead.
  if (t.capacity() > kSpareSmallTags) t_end_of_call_work = true;
  return t;
}

void EndOfCallWork(std::size_t tags_collected) {
  Spares& s = t_spares;
  if (s.tags.capacity() > kSpareTags) std::vector<Tag>().swap(s.tags);
  if (s.large_used || tags_collected > kSpareSmallTags) {
    s.large_used = false;
    s.idle_calls = 0;
    t_end_of_call_work = true;
    return;
  }
  const bool large_kept = (!s.kept.empty() && s.kept.back().capacity() > kSpareSmall) ||
                          s.tags.capacity() > kSpareSmallTags;
  // Nothing large kept: nothing to count or release until a call uses large storage again.
  t_end_of_call_work = large_kept;
  if (!large_kept || ++s.idle_calls < kSpareIdleCalls) return;
  // Long unused: only small storage stays.
  s.idle_calls = 0;
  std::erase_if(s.kept, [&](const std::vector<Pos>& v) {
    if (v.capacity() <= kSpareSmall) return false;
    s.positions -= v.capacity();
    return true;
  });
  if (s.tags.capacity() > kSpareSmallTags) std::vector<Tag>().swap(s.tags);
  t_end_of_call_work = false;
}

void PosStack::grow() {
  std::vector<Pos>& h = heap_.get();
  if (data_ == inline_) {
    h.assign(inline_, inline_ + n_);
  }
  // Only what is asked for is sized (resize writes every element): a spare larger than that
  // keeps its room for the next growth without being filled on every call that takes it.
  h.resize(2 * cap_);
  data_ = h.data();
  cap_ = h.size();
}

Pass::Pass(CallContext& ctx, char* buf, Pos n, bool nested)
    : ctx_(ctx), b_(buf), flags_(ctx.flags), nested_(nested) {
  const Settings& s = settings();
  prefixes_ = &s.prefixes;
  has_prefixes_ = !s.prefixes.empty();
  const std::int64_t limit = s.length_limit;
  if (n < 0) n = 0;
  if (limit >= n || flags_.Has(kNoLengthLimit)) {
    S_ = X_ = n;
  } else {
    X_ = (limit + 63 < n) ? limit + 63 : n;
    S_ = limit;
  }
  truncated_ = S_ < X_;
}

namespace {

#if defined(__SSE2__)
// Writes the first len (< 16) bytes of run at out in at most two overlapping stores, so that
// nothing past out + len is touched.
[[gnu::always_inline]] inline void storeRun(char* const out, const char* const run, int len) {
  if (len >= 8) {
    std::memcpy(out, run, 8);
    std::memcpy(out + len - 8, run + len - 8, 8);
  } else if (len >= 4) {
    std::memcpy(out, run, 4);
    std::memcpy(out + len - 4, run + len - 4, 4);
  } else if (len >= 2) {
    std::memcpy(out, run, 2);
    std::memcpy(out + len - 2, run + len - 2, 2);
  } else if (len == 1) {
    out[0] = run[0];
  }
}
#endif

// The sixteen bytes at r in one go: when they begin with a run of letters and '_' shorter than
// sixteen that no digit ends, the run is written lowered at w and r, w move past it.
[[gnu::always_inline]] inline bool LowerWordRun16(char* const b, Pos& r, Pos& w) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + r));
  const __m128i k25 = _mm_set1_epi8(25);
  const __m128i folded = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(folded, k25), folded);
  const __m128i word = _mm_or_si128(letter, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(word));
  if (mask == 0xFFFF) return false;
  const int len = __builtin_ctz(~mask);
  if (IsDigit(b[r + len])) return false;
  const __m128i upper_off = _mm_sub_epi8(v, _mm_set1_epi8('A'));
  const __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(upper_off, k25), upper_off);
  const __m128i lowered = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  const Pos gap = r - w;
  if (gap + len >= 16) {
    // The bytes written past the run lie before r + len: read already, free to overwrite.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + w), lowered);
  } else if (gap != 0 ||
             (static_cast<unsigned>(_mm_movemask_epi8(upper)) & ((1u << len) - 1)) != 0) {
    // Exactly the run's room is written, in two overlapping pieces: a wider store would reach
    // the bytes the next token is read from, and that read would wait for the store.
    alignas(16) char low[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(low), lowered);
    storeRun(b + w, low, len);
  }
  // (In place with no capital in the run: nothing to write.)
  r += len;
  w += len;
  return true;
#else
  // (Without SSE2 the byte loop of word() does it all.)
  (void)b;
  (void)r;
  (void)w;
  return false;
#endif
}

// The four bytes of a word as one load from the buffer reads them.
constexpr std::uint32_t Word4(const char (&s)[5]) {
  const auto u = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
  };
  if constexpr (std::endian::native == std::endian::little) {
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
  } else {
    return u(3) | u(2) << 8 | u(1) << 16 | u(0) << 24;
  }
}

// The literal words' last four bytes by a hash of them: a word's last four bytes x end one
// exactly when kLiteralEnds[LiteralSlot(x)] == x (the spare slot repeats one of them).
constexpr std::uint32_t LiteralSlot(std::uint32_t x) { return (x * 135u) >> 30; }
constexpr std::array<std::uint32_t, 4> MakeLiteralEnds() {
  std::array<std::uint32_t, 4> t{};
  t.fill(Word4("null"));
  for (const std::uint32_t x : {Word4("null"), Word4("true"), Word4("alse")}) t[LiteralSlot(x)] = x;
  return t;
}
constexpr std::array<std::uint32_t, 4> kLiteralEnds = MakeLiteralEnds();
static_assert(kLiteralEnds[LiteralSlot(Word4("null"))] == Word4("null") &&
              kLiteralEnds[LiteralSlot(Word4("true"))] == Word4("true") &&
              kLiteralEnds[LiteralSlot(Word4("alse"))] == Word4("alse"));

// The four bytes before w as a little-endian load reads them (zero bytes in front where
// w < 4).
[[gnu::always_inline]] inline std::uint32_t ReadBefore4(const char* b, Pos w) {
  std::uint32_t x = 0;
  if (w >= 4) {
    std::memcpy(&x, b + w - 4, 4);
  } else {
    char bytes[4] = {};
    std::memcpy(bytes + 4 - w, b, static_cast<std::size_t>(w));
    std::memcpy(&x, bytes, 4);
  }
  return x;
}

}  // namespace

// The rules after a word written from ws (read from rs).
[[gnu::always_inline]] inline void Pass::wordEnd(Pos ws, Pos rs) {
  // The literal words end in "null", "true" or "alse".
  if (w_ > 5) {
    const char* last4 = b_ + w_ - 4;
    if (std::memcmp(last4, "null", 4) == 0 || std::memcmp(last4, "true", 4) == 0 ||
        std::memcmp(last4, "alse", 4) == 0) {
      literalWord();
    }
  }
  if (pg_ && w_ - ws == 17 && in(ws, w_) == "start_replication" && r_ < S_) {
    const Pos j = r_ + static_cast<Pos>(skipWhitespace(in(r_, X_)));
    const auto run = static_cast<Pos>(skipNonwhitespace(in(j, X_)));
    if (run > 0 && !(run == 4 && EqualsFold(in(j, j + 4), "slot"))) {
      r_ = j + run;
      // One byte read with no blank before it leaves room for the '?' only.
      if (w_ + 2 <= r_) {
        putStr(" ?");
      } else {
        put('?');
      }
    }
  }
  if (w_ > S_) {
    repeatIndexOff();
    while (w_ > 1 && (IsLower(b_[w_ - 1]) || b_[w_ - 1] == '_' || b_[w_ - 1] == '?')) --w_;
    if (w_ > 1) --w_;
  }
  // "select" right after '(' opens a subquery.
  if (w_ - ws == 6 && ws > 0 && b_[ws - 1] == '(' && subqueryRule(ws, rs)) return;
  if (tracking_ && !vc_ && w_ > ws) trackWord(ws);
}

PassResult Pass::Run() {
  if (S_ <= 0) return {};
  const Settings& s = settings();
  for (const std::string& m : s.markers) {
    if (!m.empty() && in(0, X_).find(m) != std::string_view::npos) {
      flags_ = flags_ | s.marker_flags;
      break;
    }
  }
  mysql_ = flags_.Has(kMySQL);
  pg_ = flags_.Has(kPgSQL);
  cql_ = flags_.Has(kCQL);
  ansi_ = flags_.Has(kAnsiQuotes);
  alt_quote_ = (mysql_ && !ansi_) ? '"' : 0;
  stripSwitches();

  char* const b = b_;
  const Pos S = S_, X = X_;
  // (Fixed for the pass: stripSwitches() only turns single switches off later.)
  const bool cql = cql_;
#if defined(__SSE2__)
  const bool quick_words = !has_prefixes_;
  // A word written past this needs wordEnd(): past S it is cut, and any word is tracked.
  const Pos word_limit = tracking_ ? -1 : S;
#endif
  Pos r = static_cast<Pos>(skipWhitespace(in(0, X)));
  Pos w = 0;
  // The common tokens are handled here on locals: a store through the buffer could alias any
  // member, so the positions kept there would be reloaded after every byte written. Every
  // other token goes to step(), on the members.
  const auto blank_after = [&] {
    if (r + 1 < S && IsSpace(b[r]) && !IsSpace(b[r + 1])) {
      ++r;
      if (w > 0 && b[w - 1] != ' ') b[w++] = ' ';
    }
  };
  while (r < S) {
    // The digest never overtakes the bytes still to be read.
    assert(w <= r);
    const char c = b[r];
    const Lead lead = kLeads[static_cast<unsigned char>(c)];
    // Words are most tokens: they are tested for before the dispatch on the other leads.
    if (lead == kLeadLetter) {
#if defined(__SSE2__)
      // word()'s common case: a run of letters and '_' shorter than 16 bytes that no digit
      // ends. What the rules ask of the run comes from one load of the sixteen bytes at r, and
      // of the byte after it from one table look-up. (Bytes past the run are only looked at
      // while they lie before S.) The length is data the branch predictor cannot learn: a
      // test on it is folded into another where that costs an instruction or two.
      if (!quick_words) goto slow;
      // Near the end of the buffer the load is taken from a copy padded with zero bytes,
      // which end a run as the end of the text does.
      const char* src = b + r;
      alignas(16) char tail[32];
      if (X - r < 16) {
        if (X >= 16) {
          // The last sixteen bytes of the text, then sixteen zero bytes (the digest written
          // before r may have changed the bytes before it, which are not read).
          _mm_store_si128(reinterpret_cast<__m128i*>(tail),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + X - 16)));
          _mm_store_si128(reinterpret_cast<__m128i*>(tail + 16), _mm_setzero_si128());
          src = tail + 16 - (X - r);
        } else {
          std::memset(tail, 0, sizeof tail);
          std::memcpy(tail, src, static_cast<std::size_t>(X - r));
          src = tail;
        }
      }
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i k25 = _mm_set1_epi8(25);
      const __m128i folded = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
      const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(folded, k25), folded);
      const auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(letter, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')))));
      if (mask == 0xFFFF) goto slow;
      const int len = __builtin_ctz(~mask);
      // The byte that ends the run, by its class (a zero byte past the text: a blank).
      const std::uint8_t after = cls::kTable[static_cast<unsigned char>(src[len])];
      // A digit after the run takes the hex rules; a quote after one letter may open a
      // prefixed literal; a CQL UUID has eight hex letters and a '-' at 8 (a run of other
      // length ends at a byte that no UUID has there).
      if ((after & cls::kDigit) != 0 || (len == 1 && src[1] == '\'') ||
          (cql && len == 8 && src[8] == '-' && isUuid(in(r, X)))) {
        goto slow;
      }
      const __m128i upper_off = _mm_sub_epi8(v, _mm_set1_epi8('A'));
      const __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(upper_off, k25), upper_off);
      const __m128i lowered = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
      alignas(16) char low[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(low), lowered);
      // "select" right after '(' may open a subquery (the byte before the word is read
      // before the word is written; at w = 0 it is whatever input byte stood at position 0,
      // which at worst sends the word through wordEnd() for nothing: its own subquery test
      // needs a byte before the word).
      const bool after_paren = (len == 6) & (b[w - (w != 0)] == '(');
      // The four digest bytes before the word: a lower-case letter in them may begin a
      // literal word that a run shorter than four completes.
      const std::uint32_t before4 = ReadBefore4(b, w);
      const Pos ws = w, rs = r;
      if (r - w + len >= 16) {
        // The bytes written past the run lie before r + len: read already, free to
        // overwrite.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + w), lowered);
      } else {
        // Exactly the run's room is written, in two overlapping pieces: a wider store would
        // reach the bytes the next token is read from. (In place with no capital this
        // writes the bytes already there: cheaper than a branch that often goes wrong.)
        storeRun(b + w, low, len);
      }
      r += len;
      w += len;
      // The literal words end in "null", "true" or "alse": the last four digest bytes
      // once the run is written are the run's last four, or (a shorter run) the bytes
      // before it and then the run, taken from registers rather than read back from the
      // digest. (Each of the three is lower-case letters only, so nothing but letters the
      // digest has right before the run can complete one.)
      std::uint32_t tail4;
      std::memcpy(&tail4, low + std::max(len - 4, 0), 4);
      const auto head4 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(lowered));
      const auto short4 =
          static_cast<std::uint32_t>(((std::uint64_t{head4} << 32) | before4) >> (8 * (len & 3)));
      const std::uint32_t last4 = len >= 4 ? tail4 : short4;
      const bool literal = (w > 5) & (kLiteralEnds[LiteralSlot(last4)] == last4);
      // wordEnd() has nothing to do unless one of its rules may apply: tracking (folded
      // into word_limit), a cut, "select" after '(' (the run is shorter than 16 bytes:
      // never "start_replication"), or a literal word.
      if ((w > word_limit) | after_paren | literal) {
        r_ = r;
        w_ = w;
        wordEnd(ws, rs);
        blankAfterToken();
        r = r_;
        w = w_;
        if (done_) goto out;
        continue;
      }
      // One blank after the word (the byte after it lies before S) is written as ' '.
      if (r + 1 < S && (after & cls::kSpace) != 0 && !IsSpace(b[r + 1])) {
        ++r;
        b[w++] = ' ';
      }
      continue;
#else
      goto slow;
#endif
    }
    switch (lead) {
      case kLeadLetter:
        break;
      case kLeadDigit: {
        // A CQL UUID literal whose first group starts with a digit is still one literal.
        if (cql && isUuid(in(r, X))) break;
        const auto k =
            static_cast<Pos>(skipNumberFromDigit(in(r, X), {b, static_cast<std::size_t>(w)}));
        if (k == 0) break;
        // (A digit: no sign to keep.)
        r += k;
        if (w < S) b[w++] = '?';
        blank_after();
        continue;
      }
      case kLeadSpace:
        // Mostly a single blank between two tokens.
        r += (r + 1 < S && !IsSpace(b[r + 1])) ? 1 : static_cast<Pos>(skipWhitespace(in(r, X)));
        if (w > 0 && b[w - 1] != ' ') b[w++] = ' ';
        continue;
      case kLeadOpen: {
        // openParen()'s common case: no insert tracked and no keyword before the '(' (every
        // keyword of its lists ends in 'n', 'e', 's' or 'd').
        if (ins_start_ != -1) break;
        const char before = w >= 2 ? b[w - 1] == ' ' ? b[w - 2] : b[w - 1] : 0;
        if (before == 'n' || before == 'e' || before == 's' || before == 'd') break;
        ++r;
        b[w++] = c;
        group_start_.push(w);
        r += static_cast<Pos>(skipWhitespace(in(r, X)));
        ++depth_;
        continue;
      }
      case kLeadClose:
        // (A ')' that closes a nested pass goes to step().)
        if (nested_ && depth_ <= 0) break;
        ++r;
        b[w++] = c;
        if (w > 1 && b[w - 2] == ' ') {
          b[w - 2] = ')';
          --w;
        }
        --depth_;
        if (repeat_index_.on || !noRepeatPossible()) {
          r_ = r;
          w_ = w;
          closedGroup();
          w = w_;
        } else {
          group_end_.push(w);
        }
        blank_after();
        continue;
      case kLeadOp:
        ++r;
        b[w++] = c;
        if (w > 1 && b[w - 2] == ' ') {
          b[w - 2] = c;
          --w;
        }
        r += static_cast<Pos>(skipWhitespace(in(r, X)));
        continue;
      case kLeadPlain:
        ++r;
        b[w++] = c;
        blank_after();
        continue;
      case kLeadQuote:
        // stringRule() on a '\'': always a literal.
        r += static_cast<Pos>(
            skipStringliteral(in(r, X), '\'', mysql_ ? alt_quote_ : 0, !mysql_ && pg_));
        b[w++] = '?';
        blank_after();
        continue;
      case kLeadDot:
        // After a word byte or '?' a '.' begins no number: outside a version comment it is the
        // dot of a qualified name (no other rule takes a '.'), with no blank after it.
        if (w == 0 || vc_ || !(IsWord(b[w - 1]) || b[w - 1] == '?')) break;
        ++r;
        r += static_cast<Pos>(skipWhitespace(in(r, X)));
        b[w++] = '.';
        continue;
      case kLeadSign: {
        // A sign and a number: no rule before the number rule takes a '+', nor a '-' that no
        // second '-' follows (the line comment).
        if (c == '-' && r + 1 < S && b[r + 1] == '-') break;
        const auto k =
            static_cast<Pos>(skipNumberLiteral(in(r, X), {b, static_cast<std::size_t>(w)}));
        if (k == 0) break;
        // signedNumber(): the sign stays after a value or a name.
        bool keep = false;
        if (w > 0) {
          const char last = b[w - 1];
          keep = last == '?' || last == '_' || IsLower(last) ||
                 (last == ' ' && w > 1 && b[w - 2] == '?');
        }
        r += k;
        if (keep) b[w++] = c;
        if (w < S) b[w++] = '?';
        continue;
      }
      case kLeadOther:
        break;
    }
  slow:
    r_ = r;
    w_ = w;
    step();
    r = r_;
    w = w_;
    if (done_) break;
  }
#if defined(__SSE2__)
out:
#endif
  r_ = r;
  w_ = w;
  endPass();
  PassResult res;
  res.length = w_;
  res.consumed = std::min(r_, X_);
  res.closed = closed_;
  res.stop = stop_;
  res.truncated = truncated_;
  res.insert_ended = insert_ended_;
  return res;
}

// One token of the main loop that Run() did not take on its locals, on the members.
void Pass::step() {
  // The digest never overtakes the bytes still to be read.
  assert(w_ <= r_);
  const char c = b_[r_];
  const bool has_next = r_ + 1 < S_;
  const char next = has_next ? b_[r_ + 1] : 0;

  switch (kLeads[static_cast<unsigned char>(c)]) {
    case kLeadLetter:
      // A letter not followed by a quote starts no other rule (the prefixed string literals
      // of the rules below all need the quote). (Run() has already tried the one-load path,
      // and word() tries its own.)
      if (next == '\'') break;
      word();
      blankAfterToken();
      return;
    case kLeadDigit:
      // Run() leaves a digit here only when it begins a CQL UUID or no number: a word.
      word();
      blankAfterToken();
      return;
    case kLeadSpace:
      // Mostly a single blank between two tokens.
      r_ += (has_next && !IsSpace(next)) ? 1 : static_cast<Pos>(skipWhitespace(in(r_, X_)));
      if (w_ > 0 && b_[w_ - 1] != ' ') put(' ');
      return;
    case kLeadOpen:
      // (Run() has taken the common case: no insert tracked and no keyword before the '('.)
      ++r_;
      put(c);
      openParen();
      return;
    case kLeadClose:
      ++r_;
      put(c);
      closeParen();
      blankAfterToken();
      return;
    case kLeadOp:
      ++r_;
      put(c);
      operatorRule(c);
      return;
    case kLeadPlain:
      ++r_;
      put(c);
      blankAfterToken();
      return;
    case kLeadQuote:
      stringRule(c);
      blankAfterToken();
      return;
    case kLeadDot:
    case kLeadSign:
    case kLeadOther:
      break;
  }
  if (c == '/' && next == '*') {
    if (r_ + 2 == S_) {
      r_ = S_;
      return;
    }
    if (mysql_ && b_[r_ + 2] == '!' && X_ - (r_ + 2) > 9 && IsSpace(b_[r_ + 8])) {
      const std::string_view v = in(r_ + 3, r_ + 8);
      if (std::all_of(v.begin(), v.end(), IsDigit) && v >= "10000" && v <= "89999") {
        r_ += 3;
        putStr("/*!");
        vc_ = true;
        return;
      }
    }
    const CommentScan cs = skipDashStarComment(in(r_, X_), *ctx_.tags, ctx_.name_delim,
                                               ctx_.pair_delim, flags_, *ctx_.comments);
    ctx_.NoteOpenComment(cs.open_at);
    r_ += static_cast<Pos>(cs.length);
    if (cs.whitespace_followed && w_ > 0 && b_[w_ - 1] != ' ') put(' ');
    return;
  }
  if (c == '*' && next == '/') {
    r_ += 2;
    putStr("*/");
    vc_ = false;
    return;
  }
  if (c == '-' && next == '-') {
    if (r_ + 2 >= S_) {
      r_ = S_;
      return;
    }
    if (IsSpace(b_[r_ + 2])) {
      skipToLineEnd(r_ + 2);
      return;
    }
  }
  if (cql_ && c == '/' && next == '/') {
    if (r_ + 2 >= S_) {
      r_ = S_;
      return;
    }
    skipToLineEnd(r_ + 2);
    return;
  }
  if (mysql_ && c == '#') {
    skipToLineEnd(r_ + 1);
    return;
  }
  if ((c == 'B' || c == 'X' || c == 'b' || c == 'x' || (pg_ && (c == 'E' || c == 'e'))) &&
      next == '\'') {
    r_ += 1 + static_cast<Pos>(skipStringliteral(in(r_ + 1, X_), '\'', 0, false));
    put('?');
    return;
  }
  // Only these bytes can open a string literal.
  if ((c == '\'' || c == '"' || c == '_' || c == 'N' || c == 'n') && stringRule(c)) return;
  if (c == '$' && ((pg_ && (r_ + 1 == S_ || !IsDigit(b_[r_ + 1]))) || (cql_ && next == '$'))) {
    dollarQuote(r_);
    return;
  }
  if ((c == '`' && mysql_) || (c == '"' && ansi_)) {
    quotedIdentifier(c);
    return;
  }
  // A CQL UUID literal whose first group starts with a digit is still one literal.
  if (cql_ && IsDigit(c) && isUuid(in(r_, X_))) {
    word();
    return;
  }
  if (IsDigit(c) || c == '.' || c == '-' || c == '+') {
    const auto k = static_cast<Pos>(skipNumberLiteral(in(r_, X_), out()));
    if (k > 0) {
      signedNumber(k);
      return;
    }
  }
  if (IsAlnum(c)) {
    word();
    return;
  }
  if (c == '.' && !vc_) {
    ++r_;
    r_ += static_cast<Pos>(skipWhitespace(in(r_, X_)));
    if (w_ > 0 && b_[w_ - 1] == ' ') {
      b_[w_ - 1] = '.';
    } else {
      put('.');
    }
    return;
  }
  // Past the depth bound the rest is digested in this pass: whether anything but ';' and
  // blanks follows is all the enclosing passes ask of it.
  if (c == ';' && flags_.Has(kTruncateMultiStmt) && !nested_ && ctx_.depth < kMaxPassDepth) {
    secondStatement();
    return;
  }
  if (c == ';') {
    endOfStatement(r_);
    ++r_;
    put(';');
    return;
  }
  ++r_;
  put(c);
  if (c == '[' && pg_) {
    arrayRule();
  } else if (c == '<' || c == '=' || c == '>' ||
             ((c == '!' || c == ':') && r_ < X_ && b_[r_] == '=')) {
    operatorRule(c);
  } else if (c == '(') {
    openParen();
  } else if (c == ')') {
    closeParen();
  }
}

void Pass::putStr(std::string_view s) {
  std::memmove(b_ + w_, s.data(), s.size());
  w_ += static_cast<Pos>(s.size());
}

bool Pass::outEndsWith(std::string_view s) const { return out().ends_with(s); }

void Pass::skipToLineEnd(Pos from) {
  const std::size_t nl = in(0, X_).find('\n', static_cast<std::size_t>(from));
  if (nl == std::string_view::npos) {
    r_ = S_;
    done_ = true;
    return;
  }
  r_ = static_cast<Pos>(nl) + 1;
  r_ += static_cast<Pos>(skipWhitespace(in(r_, X_)));
}

bool Pass::stringRule(char c) {
  auto literal = [&](Pos at, char quote, char alt, bool doubled) {
    r_ = at + static_cast<Pos>(skipStringliteral(in(at, X_), quote, alt, doubled));
    put('?');
    return true;
  };
  if (!mysql_) {
    if (c == '\'') return literal(r_, '\'', 0, pg_);
    return false;
  }
  if (c == '\'') return literal(r_, '\'', alt_quote_, false);
  if (c == '"' && !ansi_) return literal(r_, '"', '\'', false);
  if ((c == 'N' || c == 'n') && r_ < S_ - 1 && b_[r_ + 1] == '\'') {
    return literal(r_ + 1, '\'', alt_quote_, false);
  }
  if (c == '_' && r_ + 2 < S_) {
    Pos j = r_ + 1;
    const auto a = static_cast<Pos>(skipAlphanumeric(in(j, X_)));
    if (a == 0) return false;
    j += a;
    j += static_cast<Pos>(skipWhitespace(in(j, X_)));
    if (j < X_ && b_[j] == '\'') return literal(j, '\'', alt_quote_, false);
    if (j < X_ && !ansi_ && b_[j] == '"') return literal(j, '"', '\'', false);
  }
  return false;
}

void Pass::dollarQuote(Pos tag_start) {
  const std::string_view all = in(0, X_);
  const std::size_t second = all.find('$', static_cast<std::size_t>(tag_start) + 1);
  if (second == std::string_view::npos) {
    r_ = S_;
  } else {
    const std::string_view tag = in(tag_start, static_cast<Pos>(second) + 1);
    const std::size_t close = all.find(tag, second + 1);
    r_ = close == std::string_view::npos ? S_ : static_cast<Pos>(close + tag.size());
  }
  put('?');
}

void Pass::quotedIdentifier(char q) {
  const Pos end = r_ + static_cast<Pos>(skipStringliteral(in(r_, X_), q, 0, false));
  const Pos ws = w_;
  ++r_;
  put(q);
  const Pos after_quote = w_;
  bool try_prefix = true;
  char prev = q;
  while (r_ < end) {
    if (try_prefix) {
      try_prefix = false;
      if (prefixRule(end, end)) continue;
    }
    const char ch = b_[r_];
    if (IsDigit(ch) || (IsHexLetter(ch) && prev == '_' && hexLookahead(in(r_, end)))) {
      hexRun(end);
      prev = '0';
      continue;
    }
    ++r_;
    put(ToLower(ch));
    prev = ch;
    if (ch == '.') try_prefix = true;
  }
  if (w_ > S_) {
    w_ = after_quote;
    repeatIndexOff();
  }
  trackQuotedTable(ws);
}

bool Pass::prefixRule(Pos match_limit, Pos skip_limit) {
  if (prefixes_->empty()) return false;
  for (const std::string& p : *prefixes_) {
    const auto len = static_cast<Pos>(p.size());
    if (len == 0 || r_ + len > match_limit || !EqualsFold(in(r_, r_ + len), p)) continue;
    r_ += len;
    putStr(p);
    const auto k = static_cast<Pos>(skipWord(in(r_, skip_limit)));
    if (k > 0) {
      r_ += k;
      put('?');
    }
    return true;
  }
  return false;
}

void Pass::hexRun(Pos limit) {
  const auto a = static_cast<Pos>(skipHexLiteral(in(r_, limit)));
  const auto b = static_cast<Pos>(skipHexLiteralSuffix(out()));
  if (b > 1 || a > 1) {
    w_ -= b;
  } else if (b == 1 && a == 1 && b_[w_ - 1] == '?') {
    w_ -= 1;
  }
  r_ += a;
  put('?');
}

void Pass::signedNumber(Pos k) {
  const char sign = b_[r_];
  r_ += k;
  if (sign == '-' || sign == '+') {
    bool keep = false;
    if (w_ > 0) {
      const char last = b_[w_ - 1];
      keep = last == '?' || last == '_' || IsLower(last) ||
             (last == ' ' && w_ > 1 && b_[w_ - 2] == '?');
    }
    if (keep) put(sign);
  }
  if (w_ < S_) put('?');
}

void Pass::word() {
  if (has_prefixes_ && prefixRule(S_, X_)) return;
  const Pos ws = w_;
  const Pos rs = r_;
  if (cql_ && isUuid(in(r_, X_))) {
    r_ += 36;
    put('?');
  }
  char prev = rs > 0 ? b_[rs - 1] : 0;
  // Locals: stores through the char buffer could alias the members, which would make the
  // compiler reload them for every byte.
  char* const b = b_;
  const Pos x = X_;
  Pos r = r_, w = w_;
  if (r + 16 <= x && LowerWordRun16(b, r, w)) {
    // The run was shorter than 16 bytes and is copied; the byte after it is no word byte.
    r_ = r;
    w_ = w;
    wordEnd(ws, rs);
    return;
  }
  {
    // A run of letters and '_' that no digit ends cannot meet the hex rules: it is only
    // lowered. (w <= r: each byte is read before a write can reach it.)
    Pos e = r;
    while (e < x && (cls::kTable[static_cast<unsigned char>(b[e])] & (cls::kWord | cls::kDigit)) ==
                        cls::kWord) {
      ++e;
    }
    if (e == x || !IsDigit(b[e])) {
      for (; r < e; ++r) b[w++] = ToLower(b[r]);
    }
  }
  while (r < x) {
    const char ch = b[r];
    const std::uint8_t k = cls::kTable[static_cast<unsigned char>(ch)];
    if ((k & cls::kDigit) || ((k & cls::kHexLetter) && prev == '_' && hexLookahead(in(r, x)))) {
      r_ = r;
      w_ = w;
      hexRun(x);
      r = r_;
      w = w_;
      prev = '0';
      continue;
    }
    if (!(k & cls::kWord)) break;
    b[w++] = ToLower(ch);
    ++r;
    prev = ch;
  }
  r_ = r;
  w_ = w;
  wordEnd(ws, rs);
}

void Pass::literalWord() {
  if (outEndsWith("=null") || outEndsWith("= null")) {
    w_ -= 4;
    put('?');
  } else if (cql_ && outEndsWith("null")) {
    w_ -= 4;
    put('?');
  } else if (outEndsWith("true")) {
    w_ -= 4;
    put('?');
  } else if (w_ > 6 && outEndsWith("false")) {
    w_ -= 5;
    put('?');
  }
}

void Pass::operatorRule(char c) {
  if (w_ > 1 && b_[w_ - 2] == ' ') {
    b_[w_ - 2] = c;
    --w_;
  }
  r_ += static_cast<Pos>(skipWhitespace(in(r_, X_)));
}

void Pass::arrayRule() {
  const bool array = (outEndsWith("array[") && w_ > 6 && !IsWord(b_[w_ - 7])) ||
                     (outEndsWith("array [") && w_ > 7 && !IsWord(b_[w_ - 8]));
  if (!array) return;
  int depth = 1;
  bool value = false;
  while (r_ < S_) {
    const char ch = b_[r_];
    if (ch == '[') {
      ++depth;
      value = true;
    } else if (ch == ']') {
      if (--depth == 0) break;
    } else if (IsDigit(ch)) {
      value = true;
    }
    ++r_;
  }
  if (value) put('?');
  if (r_ < S_) {
    ++r_;
    put(']');
  }
}

void Pass::secondStatement() {
  if (w_ > 0 && b_[w_ - 1] == ' ') --w_;
  if (w_ < S_ - 1) {
    ++ctx_.depth;
    Pass rest(ctx_, b_ + r_ + 1, X_ - (r_ + 1), false);
    const PassResult res = rest.Run();
    --ctx_.depth;
    if (res.length > 0) {
      putStr(
          std::string_view(";...").substr(0, static_cast<std::size_t>(std::min<Pos>(4, S_ - w_))));
      truncated_ = true;
    }
  }
  r_ = S_;
  done_ = true;
}

void Pass::endPass() {
  if (insert_ended_) return;
  tableSummary();
  endOfStatement(stopped_by_nested_ ? r_ : S_);
  while (w_ > 0 && (b_[w_ - 1] == ' ' || b_[w_ - 1] == ';')) --w_;
}

}  // namespace qn::core::digest
