// One pass of the digester over a buffer (internal to core/digest).
//
// A pass reads at r and writes the digest at w over the same bytes, w never ahead of r while
// there is input left to read. Subqueries and the statement after ';' get passes of their own
// over the rest of the buffer, sharing the call's tag list and comment buffer.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/lexer.h"

namespace qn::core::digest {

using Pos = std::int64_t;

// Passes deeper than this treat "(select" as a plain group and stop at a second statement,
// so a crafted text cannot exhaust the stack.
inline constexpr int kMaxPassDepth = 128;

// The repeated-group rule compares a closed group with at most this many groups before it.
inline constexpr std::size_t kMaxRepeatWalk = 256;

// From this many group ends on, the repeated-group rule finds its candidates through an index.
inline constexpr std::size_t kRepeatIndexFrom = 64;

// The process-wide settings (written at start-up only).
struct Settings {
  std::int64_t length_limit = 2147483583;
  std::int64_t output_cap = -1;
  std::vector<std::string> markers;
  SqlDigestFlags marker_flags;
  std::vector<std::string> prefixes;
  std::vector<std::string> cut_markers;
  std::unique_ptr<RE2> insert_re, select_re, update_re, tables_re, conditions_re;
};
// The settings live in constant-initialised storage that is never destroyed (digests may run
// at exit): a read costs no guard check and no call.
union SettingsStorage {
  Settings value;
  constexpr SettingsStorage() : value() {}
  ~SettingsStorage() {}
};
extern constinit SettingsStorage g_settings;
inline Settings& settings() { return g_settings.value; }

// What every pass of one Digest call shares.
struct CallContext {
  SqlDigestFlags flags;
  char name_delim;
  char pair_delim;
  std::vector<Tag>* tags;
  std::string* comments;
  int depth = 0;  // passes currently running
  // Where the first comment with no end begins in *comments (npos while none).
  std::size_t* open_comment = nullptr;
  void NoteOpenComment(std::size_t at) const {
    if (at != std::string::npos && open_comment && *open_comment == std::string::npos)
      *open_comment = at;
  }
};

struct PassResult {
  Pos length = 0;    // digest bytes at the start of the pass's buffer
  Pos consumed = 0;  // input bytes read, a closing ')' included
  bool closed = false;
  bool stop = false;
  bool truncated = false;
  bool insert_ended = false;  // the insert rule at '(' ended it: no cut markers
};

// Storage for positions that outgrew inline room, lent per thread: a vector handed back is
// kept for the next call of this thread (while the thread keeps no more than kSpareVectors of
// them, holding kSparePositions positions in all; larger ones are freed), so texts with many
// groups do not pay for fresh memory, and its first touches, on every call. Vectors of more
// than kSpareSmall positions are freed once kSpareIdleCalls calls in a row needed none.
inline constexpr std::size_t kSpareVectors = 8;
inline constexpr std::size_t kSparePositions = std::size_t{2} << 20;  // 16 MiB
inline constexpr std::size_t kSpareSmall = std::size_t{1} << 12;      // 32 KiB
inline constexpr std::uint32_t kSpareIdleCalls = 1024;
// The thread's tag list keeps up to kSpareTags tags' room (more than kSpareSmallTags only
// while the thread's calls need it, as above).
inline constexpr std::size_t kSpareTags = std::size_t{1} << 16;
inline constexpr std::size_t kSpareSmallTags = 64;
// The largest spare vector of this thread (empty, perhaps with capacity), or a new one.
std::vector<Pos> TakeSpare();
// Keeps v's storage for later calls of this thread, within the bounds above.
void GiveSpare(std::vector<Pos>&& v);
// The thread's tag list, emptied: a call collects its tags there and hands over a copy of
// exactly their number, so that a text with many tags does not grow a fresh list each time.
std::vector<Tag>& TagScratch();
// Applies the release rules above; the last step of every call, which collected
// tags_collected tags. Only a thread that used or keeps large storage has anything to do
// there (t_end_of_call_work), so the others pay a test of one flag.
extern constinit thread_local bool t_end_of_call_work;
void EndOfCallWork(std::size_t tags_collected);
inline void EndOfCall(std::size_t tags_collected) {
  if (t_end_of_call_work || tags_collected > kSpareSmallTags) EndOfCallWork(tags_collected);
}

// A vector of positions whose storage comes from and goes back to the thread's spares.
class SpareVec {
 public:
  SpareVec() = default;
  SpareVec(const SpareVec&) = delete;
  SpareVec& operator=(const SpareVec&) = delete;
  ~SpareVec() {
    if (v_.capacity() != 0) GiveSpare(std::move(v_));
  }
  std::vector<Pos>& get() {
    if (!taken_) {
      taken_ = true;
      v_ = TakeSpare();
    }
    return v_;
  }
  std::vector<Pos>* operator->() { return &get(); }
  const std::vector<Pos>* operator->() const { return &v_; }
  // The vector as it stands, without taking a spare.
  const std::vector<Pos>& peek() const { return v_; }

 private:
  std::vector<Pos> v_;
  bool taken_ = false;
};

// A stack of output positions with room for the usual number of groups inline. Its elements
// are always at data_[0, n_): inline, or (once more were pushed than fit there) in a vector
// from the thread's spares kept sized to its capacity, so that a look at the stack costs no
// test of where it lives.
class PosStack {
 public:
  PosStack() = default;
  PosStack(const PosStack&) = delete;
  PosStack& operator=(const PosStack&) = delete;
  std::size_t size() const { return n_; }
  Pos operator[](std::size_t i) const { return data_[i]; }
  const Pos* data() const { return data_; }
  void push(Pos p) {
    if (n_ > 0 && p < data_[n_ - 1]) ascending_ = false;
    if (n_ == cap_) grow();
    data_[n_++] = p;
  }
  void resize(std::size_t n) {
    if (n == 0) ascending_ = true;
    n_ = std::min(n_, n);
  }
  // True while every element is at least the one below it (pops keep that; a push below the
  // top ends it until the stack is empty again).
  bool ascending() const { return ascending_; }

 private:
  // Moves the elements to a vector of twice the room.
  void grow();
  static constexpr std::size_t kInline = 24;
  Pos inline_[kInline];
  Pos* data_ = inline_;
  std::size_t n_ = 0;
  std::size_t cap_ = kInline;
  SpareVec heap_;
  bool ascending_ = true;
};

// Group ends by the eight bytes before each, for texts with many groups: a chained hash table
// whose chains run from the topmost end of a bucket down, so that dropping ends from the top
// of the stack only resets bucket heads. A look-up only wants ends among the topmost
// kMaxRepeatWalk, and walks a chain only until it is past them: a few buckets, small enough
// to stay in cache, keep the walks short however many ends there are.
struct RepeatIndex {
  static constexpr Pos kNone = -1, kUnkeyed = -2;
  static constexpr int kBucketBits = 10;
  static constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  bool on = false;
  SpareVec heads;  // per bucket: the topmost keyed end in it, or kNone
  SpareVec tail;   // per end: its eight bytes
  SpareVec older;  // per end: the next lower end in its bucket, kNone, or kUnkeyed
  std::size_t bucket(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - kBucketBits));
  }
};

class Pass {
 public:
  Pass(CallContext& ctx, char* buf, Pos n, bool nested);
  PassResult Run();

 private:
  enum class Active { kNone, kSelect, kUpdate };

  // main loop rules
  [[gnu::noinline]] void step();
  void put(char c) { b_[w_++] = c; }
  void putStr(std::string_view s);
  std::string_view out() const { return {b_, static_cast<std::size_t>(w_)}; }
  std::string_view in(Pos from, Pos to) const {
    return {b_ + from, static_cast<std::size_t>(to - from)};
  }
  bool outEndsWith(std::string_view s) const;
  void skipToLineEnd(Pos from);
  bool stringRule(char c);
  void dollarQuote(Pos tag_start);
  Pos dollarStringEnd(Pos at) const;  // after the "$$" closing a CQL $$ string at `at`
  void quotedIdentifier(char q);
  bool prefixRule(Pos match_limit, Pos skip_limit);
  void word();
  void wordEnd(Pos ws, Pos rs);
  // The single blank after a token, as the main loop would take it.
  void blankAfterToken() {
    if (!done_ && r_ + 1 < S_ && IsSpace(b_[r_]) && !IsSpace(b_[r_ + 1])) {
      ++r_;
      if (w_ > 0 && b_[w_ - 1] != ' ') put(' ');
    }
  }
  void literalWord();  // a word ending in null, true or false
  void hexRun(Pos limit);
  void signedNumber(Pos k);
  void operatorRule(char c);
  void arrayRule();
  void secondStatement();
  void endPass();

  // groups, lists, subqueries
  void openParen();
  void closeParen();
  void inList();
  void valueList();
  bool subqueryRule(Pos ws, Pos rs);
  void closedGroup(bool repeat = true);
  // The repeated-group rule's quick refusals, where it would change nothing: no pair to look
  // at, or (both stacks ascending) no end among the pairs below the topmost group start.
  // (A stack that stopped ascending must still turn the index off there.)
  bool noRepeatPossible() const {
    const bool ascending = group_end_.ascending() && group_start_.ascending();
    if (!ascending && repeat_index_.on) return false;
    const std::size_t ne = group_end_.size(), ns = group_start_.size();
    const std::size_t m0 = std::min({ne, ns, kMaxRepeatWalk});
    if (m0 == 0) return true;
    return ascending && group_end_[ne - m0] >= group_start_[ns - 1];
  }
  void repeatedGroup();
  bool repeatAt(std::size_t i) const;
  void dropRepeat(std::size_t i);
  void indexEnd(std::size_t j);
  void repeatIndexOff();
  PassResult nestedPass(Pos from);

  // column stripping
  void stripSwitches();
  void trackWord(Pos ws);
  void trackQuotedTable(Pos ws);
  void trackSubqueryTable();
  bool insertAtParen();
  void endOfStatement(Pos p);
  void tableSummary();
  void replaceOutput(Pos from, Pos to, std::string_view text);
  void endOutputAt(Pos at, std::string_view text);
  bool matches(const RE2* re, std::string_view text) const;
  Pos clamp(Pos p) const { return p > w_ ? w_ : p; }

  CallContext& ctx_;
  const std::vector<std::string>* prefixes_;
  bool has_prefixes_;
  char* b_;
  Pos X_, S_;
  Pos r_ = 0, w_ = 0;
  SqlDigestFlags flags_;
  bool mysql_, pg_, cql_, ansi_;
  char alt_quote_;
  bool nested_;
  bool vc_ = false;  // inside a "/*!NNNNN" version comment
  bool truncated_ = false;
  bool done_ = false;  // a rule stopped the pass

  Pos depth_ = 0;
  PosStack group_start_, group_end_;
  RepeatIndex repeat_index_;
  bool repeat_index_off_ = false;
  bool closed_ = false;
  bool stop_ = false;
  bool stopped_by_nested_ = false;
  bool paren_closed_pass_ = false;  // a ')' closed this (nested) pass
  bool insert_ended_ = false;       // the insert rule at '(' ended the digest

  // strip switches
  bool ins_always_ = false, ins_expr_ = false;
  bool sel_always_ = false, sel_expr_ = false;
  bool upd_always_ = false, upd_expr_ = false;
  bool tab_always_ = false, tab_expr_ = false;
  bool cond_always_ = false, cond_expr_ = false;
  bool tracking_ = false;  // some switch above was on at the start

  // trackers: -1 not yet, 0 given up
  Pos sel_start_ = -1, sel_end_ = -1, sel_depth_ = 0;
  bool explain_ = false;
  Pos upd_start_ = -1, upd_end_ = -1, upd_depth_ = -1;
  bool upd_depth_set_ = false;
  Pos ins_start_ = -1;
  Active active_ = Active::kNone;
  bool select_seen_ = false, expect_table_ = false;
  Pos tab_start_ = -1, tab_end_ = -1;
  std::vector<std::string> tables_;
  std::size_t tables_total_ = 0;
  Pos cond_start_ = -1, cond_end_ = -1;
};

// Inline for the main loop: most groups close with no repeat to look for.
inline void Pass::closedGroup(bool repeat) {
  if (repeat && !noRepeatPossible()) repeatedGroup();
  group_end_.push(w_);
  if (repeat_index_.on) indexEnd(group_end_.size() - 1);
}

inline void Pass::closeParen() {
  if (w_ > 1 && b_[w_ - 2] == ' ') {
    b_[w_ - 2] = ')';
    --w_;
  }
  if (!nested_ || depth_ > 0) {
    --depth_;
    closedGroup();
    return;
  }
  --w_;
  closed_ = true;
  done_ = true;
}

}  // namespace qn::core::digest
