// Parentheses: IN lists, value lists, plain and repeated groups, subqueries.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/digest/lexer.h"
#include "core/digest/pass.h"

namespace qn::core::digest {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

constexpr std::array<bool, 256> MakeValueListStops() {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\"'$(),/")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kValueListStop = MakeValueListStops();

}  // namespace

Pos Pass::dollarStringEnd(Pos at) const {
  const std::size_t close = in(0, X_).find("$$", static_cast<std::size_t>(at) + 2);
  return close == std::string_view::npos ? S_ : static_cast<Pos>(close) + 2;
}

PassResult Pass::nestedPass(Pos from) {
  ++ctx_.depth;
  Pass inner(ctx_, b_ + from, X_ - from, true);
  PassResult res = inner.Run();
  --ctx_.depth;
  return res;
}

void Pass::openParen() {
  if (ins_start_ != -1 && insertAtParen()) return;
  if (w_ >= 3) {
    // The word before the '(' (one blank between them at most) ends at q.
    const Pos q = b_[w_ - 2] == ' ' ? w_ - 2 : w_ - 1;
    const char last = b_[q - 1];
    // A keyword that stands after a non-word byte.
    auto keyword = [&](std::string_view kw) {
      const auto n = static_cast<Pos>(kw.size());
      return q > n && std::memcmp(b_ + q - n, kw.data(), kw.size()) == 0 && !IsWord(b_[q - n - 1]);
    };
    if (last == 'n' && keyword("in")) {
      inList();
      return;
    }
    if ((last == 'e' && keyword("value")) || (last == 's' && keyword("values")) ||
        (last == 'd' && q >= 5 && std::memcmp(b_ + q - 5, "field", 5) == 0)) {
      valueList();
      return;
    }
  }
  group_start_.push(w_);
  r_ += static_cast<Pos>(skipWhitespace(in(r_, X_)));
  ++depth_;
}

void Pass::inList() {
  group_start_.push(w_);
  bool bare = true;
  bool subquery = false;
  // The read position on a local (stores through the buffer could alias the member); r_ is
  // brought up to date before every call that reads it.
  const char* const b = b_;
  const Pos S = S_, X = X_;
  Pos r = r_;
  for (;;) {
    // Mostly one blank or none before an element.
    while (r < X && IsSpace(b[r])) ++r;
    if (r >= S) break;
    const char c = b[r];
    // (No rule below takes a ',' or '?' before this one: the separators first.)
    if (c == ',' || c == '?') {
      ++r;
      bare = false;
      continue;
    }
    const std::uint8_t k = cls::kTable[static_cast<unsigned char>(c)];
    // A decimal number (no CQL UUID starts here): its digits, then what may follow them.
    if ((k & cls::kDigit) != 0 && !(cql_ && isUuid(in(r, X)))) {
      if (const auto n = static_cast<Pos>(skipNumberFromDigit(in(r, X), out())); n > 0) {
        r += n;
        bare = false;
        continue;
      }
      // (No number: the rules below give a digit no other meaning.)
      break;
    }
    if (c == '\'') {
      r += static_cast<Pos>(skipStringliteral(in(r, X), '\'', alt_quote_, pg_));
      bare = false;
      continue;
    }
    if (c == '/' && r + 1 < S && b[r + 1] == '*') {
      const CommentScan cs = skipDashStarComment(in(r, X), *ctx_.tags, ctx_.name_delim,
                                                 ctx_.pair_delim, flags_, *ctx_.comments);
      ctx_.NoteOpenComment(cs.open_at);
      r += static_cast<Pos>(cs.length);
      continue;
    }
    if (cql_ && (k & cls::kHex) != 0 && isUuid(in(r, X))) {
      r += 36;
      bare = false;
      continue;
    }
    if (IsLetter(c)) {
      const auto n = static_cast<Pos>(skipWord(in(r, S)));
      if (bare && n == 6 && r + 6 < S && EqualsFold(in(r, r + 6), "select")) {
        if (ctx_.depth >= kMaxPassDepth) break;  // left to the main pass as words
        const PassResult res = nestedPass(r);
        if (w_ + res.length <= S_) {
          std::memmove(b_ + w_, b_ + r, static_cast<std::size_t>(res.length));
          w_ += res.length;
          if (w_ < S_) {
            put(')');
            closedGroup();
          }
        }
        r += res.consumed;
        if (res.stop) {
          r_ = r;
          stop_ = true;
          stopped_by_nested_ = true;
          done_ = true;
          return;
        }
        // The ')' after the subquery belongs to whatever encloses the list.
        subquery = true;
        break;
      }
      if (n == 4 && EqualsFold(in(r, r + 4), "null")) {
        bare = false;
      } else {
        std::memmove(b_ + w_, b_ + r, static_cast<std::size_t>(n));
        w_ += n;
      }
      r += n;
      continue;
    }
    // Only these bytes can begin a number (digits were taken above).
    if (c == '.' || c == '-' || c == '+') {
      if (const auto n = static_cast<Pos>(skipNumberLiteral(in(r, X), out())); n > 0) {
        r += n;
        bare = false;
        continue;
      }
    }
    if (c == '"' && !ansi_) {
      r += static_cast<Pos>(skipStringliteral(in(r, X), '"', '\'', pg_));
      bare = false;
      continue;
    }
    if (cql_ && c == '$' && r + 1 < S && b[r + 1] == '$') {
      r = dollarStringEnd(r);
      bare = false;
      continue;
    }
    if (pg_ && c == '$' && r < S - 1 && IsDigit(b[r + 1])) {
      r += 1 + static_cast<Pos>(skipDigitLiteral(in(r + 1, X)));
      bare = false;
      continue;
    }
    if (pg_ && c == '(' && r < S - 3) {
      // "( $2 )": a parenthesised placeholder.
      Pos j = r + 1;
      j += static_cast<Pos>(skipWhitespace(in(j, X)));
      if (j < S && b[j] == '$') {
        ++j;
        const auto d = static_cast<Pos>(skipDigitLiteral(in(j, X)));
        j += d;
        if (d > 0 && j < S) {
          j += static_cast<Pos>(skipWhitespace(in(j, X)));
          if (j < S && b[j] == ')') {
            r = j + 1;
            bare = false;
            continue;
          }
        }
      }
    }
    break;
  }
  r_ = r;
  if (!bare && w_ < S_) put('?');
  if (!subquery && r_ < S_ && b_[r_] == ')') {
    ++r_;
    put(')');
    closedGroup();
  }
}

void Pass::valueList() {
  group_start_.push(w_);
  int level = 1;
  bool blank = true;
  bool more = false;
  // The read position on a local, as in inList().
  const char* const b = b_;
  const Pos S = S_, X = X_;
  Pos r = r_;
  while (r < S) {
    if (level > 0) {
      // Inside the parentheses only these bytes do more than mark the list as not blank.
      Pos p = r;
      bool seen = false;
      // Mostly a stop byte follows within a byte or two: those are looked at one by one.
      int looked = 0;
      for (; looked < 2 && p < S && !kValueListStop[static_cast<unsigned char>(b[p])]; ++looked) {
        seen = seen || !IsSpace(b[p]);
        ++p;
      }
#if defined(__SSE2__)
      // Then sixteen bytes at a time: the first stop byte, and whether a non-blank precedes it.
      while (looked == 2 && p + 16 <= S) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        __m128i stop = _mm_cmpeq_epi8(v, _mm_set1_epi8('\''));
        for (const char c : {'"', '$', '(', ')', ',', '/'})
          stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
        const __m128i blank_bytes =
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xA0))));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
        const unsigned filled = ~static_cast<unsigned>(_mm_movemask_epi8(blank_bytes)) & 0xFFFF;
        if (stops != 0) {
          const int at = __builtin_ctz(stops);
          seen = seen || (filled & ((1u << at) - 1)) != 0;
          p += at;
          goto scanned;
        }
        seen = seen || filled != 0;
        p += 16;
      }
#endif
      while (p < S && !kValueListStop[static_cast<unsigned char>(b[p])]) {
        seen = seen || !IsSpace(b[p]);
        ++p;
      }
#if defined(__SSE2__)
    scanned:
#endif
      if (seen) blank = false;
      r = p;
      if (r >= S) break;
    }
    const char c = b[r];
    // (Each test below but the last two takes a byte of its own: the commonest first.)
    if (c == ',') {
      ++r;
      more = level == 0;
    } else if (c == '"' && !ansi_) {
      r += static_cast<Pos>(skipStringliteral(in(r, X), '"', '\'', pg_));
      blank = false;
    } else if (c == '\'') {
      r += static_cast<Pos>(skipStringliteral(in(r, X), '\'', alt_quote_, pg_));
      blank = false;
    } else if (cql_ && c == '$' && r + 1 < S && b[r + 1] == '$') {
      r = dollarStringEnd(r);
      blank = false;
    } else if (c == '(') {
      ++r;
      ++level;
      more = false;
    } else if (c == ')') {
      if (level == 0) break;
      ++r;
      --level;
    } else if (c == '/') {
      if (r + 1 < S - 1 && b[r + 1] == '*') {
        const CommentScan cs = skipDashStarComment(in(r, X), *ctx_.tags, ctx_.name_delim,
                                                   ctx_.pair_delim, flags_, *ctx_.comments);
        ctx_.NoteOpenComment(cs.open_at);
        r += static_cast<Pos>(cs.length);
      } else {
        ++r;
      }
    } else if (level > 0) {
      ++r;
      if (!IsSpace(c)) blank = false;
    } else if (isValueTerminator(c) || (c == '!' && r + 1 < X && b[r + 1] == '=')) {
      break;
    } else {
      ++r;
    }
  }
  r_ = r;
  if (w_ < S_) {
    if (!blank) put('?');
    if (w_ < S_) {
      put(')');
      closedGroup(r_ < S_);
      if (more && r_ < S_) put(',');
    }
  }
  if (r_ < S_ && IsSpace(b_[r_ - 1])) put(' ');
}

// Whether the i-th pair from the top makes the group just closed a repeat: the bytes from its
// end e to w_ equal as many bytes before e.
bool Pass::repeatAt(std::size_t i) const {
  const Pos e = group_end_[group_end_.size() - i];
  const Pos s = group_start_[group_start_.size() - i];
  if (!(0 < e && e < s && e + 1 < w_ && w_ <= 2 * e)) return false;
  const auto len = static_cast<std::size_t>(w_ - e);
  // The last eight bytes of both halves first: most candidates differ there.
  if (len >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, b_ + w_ - 8, 8);
    std::memcpy(&y, b_ + e - 8, 8);
    if (x != y) return false;
    if (len <= 16) {
      // The first eight bytes of both halves finish the comparison.
      std::memcpy(&x, b_ + e, 8);
      std::memcpy(&y, b_ + 2 * e - w_, 8);
      return x == y;
    }
  }
  return std::memcmp(b_ + e, b_ + 2 * e - w_, len) == 0;
}

void Pass::dropRepeat(std::size_t i) {
  w_ = group_end_[group_end_.size() - i];
  const std::size_t keep = group_end_.size() - i;
  if (repeat_index_.on) {
    RepeatIndex& x = repeat_index_;
    std::vector<Pos>& heads = x.heads.get();
    std::vector<Pos>& tail = x.tail.get();
    std::vector<Pos>& older = x.older.get();
    // Each end dropped is the topmost of its bucket when its turn comes.
    for (std::size_t j = group_end_.size(); j-- > keep;) {
      if (older[j] == RepeatIndex::kUnkeyed) continue;
      heads[x.bucket(static_cast<std::uint64_t>(tail[j]))] = older[j];
    }
    tail.resize(keep);
    older.resize(keep);
  }
  group_end_.resize(keep);
  group_start_.resize(group_start_.size() - i);
}

// The index of group ends by the eight bytes before each. It is exact because, while an end
// is on the stack, nothing before the topmost end is rewritten (every rule writes at or after
// it) unless a strip rule or the cut at the length limit rewrites the digest, which turns the
// index off for the rest of the pass.
void Pass::indexEnd(std::size_t j) {
  RepeatIndex& x = repeat_index_;
  std::vector<Pos>& heads = x.heads.get();
  std::vector<Pos>& tail = x.tail.get();
  std::vector<Pos>& older = x.older.get();
  const Pos e = group_end_[j];
  std::uint64_t key = 0;
  Pos next = RepeatIndex::kUnkeyed;
  if (e >= 8) {
    std::memcpy(&key, b_ + e - 8, 8);
    Pos& head = heads[x.bucket(key)];
    next = head;
    head = static_cast<Pos>(j);
  }
  tail.push_back(static_cast<Pos>(key));
  older.push_back(next);
}

void Pass::repeatIndexOff() {
  repeat_index_.on = false;
  repeat_index_off_ = true;
}

// The group just closed at w_ repeats what stands before it when, for one of the most recent
// group ends e (the i-th from the top, paired with the i-th group start s from the top), the
// bytes from e to w_ equal the as many bytes before e; the repeat is dropped. Only the most
// recent kMaxRepeatWalk pairs are looked at, which bounds the work per group.
void Pass::repeatedGroup() {
  std::size_t i = 1;
  // With both stacks ascending, the ends e below the top fall as i grows and the starts s do
  // too, so only a range of i can meet e < s (e below the top start) and w_ <= 2e (e in the
  // upper half of the digest); the rest cannot match and is skipped without a look. The
  // range is found before any match: a match changes the stacks, and the walk then goes on
  // one pair at a time.
  const std::size_t m0 = std::min({group_end_.size(), group_start_.size(), kMaxRepeatWalk});
  std::size_t last = m0;
  const bool ascending = group_end_.ascending() && group_start_.ascending();
  if (!ascending && repeat_index_.on) repeatIndexOff();
  bool changed = false;
  if (m0 > 0 && ascending) {
    const Pos* E = group_end_.data();
    const std::size_t ne = group_end_.size();
    const Pos s1 = group_start_[group_start_.size() - 1];
    // No end below the top start: no pair can match (deeply nested texts, at each ')').
    if (E[ne - m0] >= s1) return;
    // First i with e_i < s1 (e_i falls with i).
    std::size_t lo = 1, hi = m0 + 1;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (E[ne - mid] < s1) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    i = lo;
    // Last i with 2 e_i >= w_.
    std::size_t a = 0, b = m0;  // answer in [0, m0]; 0: none
    while (a < b) {
      const std::size_t mid = (a + b + 1) / 2;
      if (2 * E[ne - mid] >= w_) {
        a = mid;
      } else {
        b = mid - 1;
      }
    }
    last = a;
    // Made the first time a long stack has candidates to look at (deeply nested texts never do).
    if (!repeat_index_.on && !repeat_index_off_ && !tracking_ && ne >= kRepeatIndexFrom &&
        i <= last && w_ >= 8) {
      repeat_index_.on = true;
      repeat_index_.heads->assign(RepeatIndex::kBuckets, RepeatIndex::kNone);
      for (std::size_t j = 0; j < ne; ++j) indexEnd(j);
    }
    if (repeat_index_.on && i <= last && w_ >= 8) {
      // Pairs whose half is shorter than eight bytes (ends above w_ - 8) are looked at one by
      // one; for the others the eight bytes before e must equal the last eight, so only the
      // ends indexed under those bytes can match.
      std::size_t found = 0;
      for (; i <= last && E[ne - i] > w_ - 8; ++i) {
        if (repeatAt(i)) {
          found = i;
          break;
        }
      }
      if (found == 0 && i <= last) {
        std::uint64_t key;
        std::memcpy(&key, b_ + w_ - 8, 8);
        const RepeatIndex& x = repeat_index_;
        const Pos* tail = x.tail->data();
        const Pos* older = x.older->data();
        // Down the chain of the bucket of those bytes, from the top: places from the top grow.
        for (Pos j = x.heads->data()[x.bucket(key)]; j >= 0; j = older[j]) {
          const std::size_t at = ne - static_cast<std::size_t>(j);  // the pair's place
          if (at > last) break;
          if (at < i || static_cast<std::uint64_t>(tail[j]) != key) continue;
          if (repeatAt(at)) {
            found = at;
            break;
          }
        }
      }
      if (found == 0) return;
      dropRepeat(found);
      changed = true;
      i = found + 1;
    }
  }
  for (; i <= std::min({group_end_.size(), group_start_.size(), kMaxRepeatWalk}); ++i) {
    if (!changed && i > last) break;
    if (repeatAt(i)) {
      dropRepeat(i);
      changed = true;
    }
  }
}

bool Pass::subqueryRule(Pos ws, Pos rs) {
  if (!(ws > 0 && b_[ws - 1] == '(' && w_ - ws == 6 && in(ws, w_) == "select")) return false;
  if (ctx_.depth >= kMaxPassDepth) return false;  // digested as a plain group
  w_ = ws;
  r_ = rs;
  std::memcpy(b_ + r_, "select", 6);
  const PassResult res = nestedPass(r_);
  if (w_ + res.length > S_) {
    if (w_ <= S_) {
      const std::string_view head = in(r_, r_ + std::min(res.length, S_ - w_ + 1));
      const std::size_t space = head.rfind(' ');
      if (space != std::string_view::npos) {
        std::memmove(b_ + w_, head.data(), space + 1);
        w_ += static_cast<Pos>(space + 1);
      }
    }
  } else {
    std::memmove(b_ + w_, b_ + r_, static_cast<std::size_t>(res.length));
    w_ += res.length;
    if (w_ < S_ && res.closed) {
      put(')');
      --depth_;
      closedGroup();
    }
  }
  r_ += res.consumed;
  trackSubqueryTable();
  if (res.stop) {
    stop_ = true;
    stopped_by_nested_ = true;
    done_ = true;
  }
  return true;
}

}  // namespace qn::core::digest
