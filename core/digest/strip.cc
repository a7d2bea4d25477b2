// Column, table and condition stripping: the tracking of select/update/insert parts during a
// pass and the placeholders written at the end of a statement.
#include <algorithm>
#include <cstring>

#include "core/digest/lexer.h"
#include "core/digest/pass.h"

namespace qn::core::digest {
namespace {

// Linear search: true when w equals one of the listed words exactly.
bool OneOf(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

// A missing expression never matches. PartialMatch succeeds when the expression matches anywhere
// in text, not only the whole of it.
bool Pass::matches(const RE2* re, std::string_view text) const {
  return re != nullptr && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

// Each part gets a pair of switches: "always" from a flag, and "expr" only when that flag is off
// and an expression is set, so at most one of a pair is on. The OnTruncate flags count only if
// truncated_ is already set when this runs.
void Pass::stripSwitches() {
  const Settings& s = settings();
  constexpr std::uint32_t kStripBits = kStripSelectColumns | kStripSelectColumnsOnTruncate |
                                       kStripUpdateColumns | kStripUpdateColumnsOnTruncate |
                                       kStripInsertColumns | kStripSelectTablesAlways |
                                       kStripConditions | kStripConditionsOnTruncate;
  // Mostly nothing to strip: every switch stays off.
  if ((flags_.bits() & kStripBits) == 0 && !s.insert_re && !s.select_re && !s.update_re &&
      !s.tables_re && !s.conditions_re) {
    return;
  }
  const bool cut = truncated_;
  ins_always_ = flags_.Has(kStripInsertColumns);
  ins_expr_ = !ins_always_ && s.insert_re != nullptr;
  sel_always_ =
      flags_.Has(kStripSelectColumns) || (cut && flags_.Has(kStripSelectColumnsOnTruncate));
  sel_expr_ = !sel_always_ && s.select_re != nullptr;
  upd_always_ =
      flags_.Has(kStripUpdateColumns) || (cut && flags_.Has(kStripUpdateColumnsOnTruncate));
  upd_expr_ = !upd_always_ && s.update_re != nullptr;
  tab_always_ =
      flags_.Has(kStripSelectTablesAlways) || (cut && flags_.Has(kStripSelectColumnsOnTruncate));
  tab_expr_ = !tab_always_ && s.tables_re != nullptr;
  cond_always_ = flags_.Has(kStripConditions) || (cut && flags_.Has(kStripConditionsOnTruncate));
  cond_expr_ = !cond_always_ && s.conditions_re != nullptr;
  // The switches are only ever turned off during the pass: with none on, words need no tracking.
  tracking_ = ins_always_ || ins_expr_ || sel_always_ || sel_expr_ || upd_always_ || upd_expr_ ||
              tab_always_ || tab_expr_ || cond_always_ || cond_expr_;
}

// Takes the word spanning ws to w_ of the output. Each part records its start at w_, just after
// its opening word, and its end at ws, just before its closing word. The first word decides which
// verbs stay on. A list that proves short is given up by setting its start to 0.
void Pass::trackWord(Pos ws) {
  const std::string_view word = in(ws, w_);
  // Tables: after the first "select", the first "from" or "join" opens the span, and each word
  // after a "from" or "join" is kept as a name. A later where, limit, group, order or having
  // closes the span for the rest of the statement.
  if ((tab_always_ || tab_expr_) && tab_end_ == -1) {
    if (!select_seen_) {
      if (word == "select") select_seen_ = true;
    } else if (!expect_table_ && (word == "from" || word == "join")) {
      if (tab_start_ == -1) tab_start_ = w_;
      expect_table_ = true;
    } else if (expect_table_) {
      tables_.emplace_back(word);
      tables_total_ += word.size();
      expect_table_ = false;
    } else if (tab_start_ != -1 && OneOf(word, {"where", "limit", "group", "order", "having"})) {
      tab_end_ = ws;
    }
  }
  // Conditions: the span opens after the first "where" and closes at the first listed word that
  // can follow a condition.
  if ((cond_always_ || cond_expr_) && cond_end_ == -1) {
    if (word == "where") {
      if (cond_start_ == -1) cond_start_ = w_;
    } else if (cond_start_ > 0 &&
               OneOf(word, {"limit", "group", "order", "having", "union", "intersect", "for",
                            "lock", "except", "into", "fetch", "window", "offset", "procedure"})) {
      cond_end_ = ws;
    }
  }
  // sel_start_ is -1 before the first word and 0 once the list was given up, so a given-up list
  // skips this block just as a closed one does.
  if (sel_start_ != 0 && sel_end_ == -1 && (sel_always_ || sel_expr_)) {
    if (sel_start_ == -1) {
      if (word == "select") {
        sel_start_ = w_;
        active_ = Active::kSelect;
        sel_depth_ = depth_;
        ins_always_ = ins_expr_ = upd_always_ = upd_expr_ = false;
      } else if (word == "explain") {
        ins_always_ = ins_expr_ = upd_always_ = upd_expr_ = false;
        explain_ = true;
      } else if (!explain_) {
        sel_always_ = sel_expr_ = false;
      }
    } else if (word == "from" && depth_ == sel_depth_) {
      if (ws - sel_start_ < 12) {
        sel_start_ = 0;
      } else {
        sel_end_ = ws;
      }
    }
  }
  // Update works the same way, except that its list restarts after the first "set" seen at depth
  // 0.
  if (upd_start_ != 0 && upd_end_ == -1 && (upd_always_ || upd_expr_)) {
    if (upd_start_ == -1) {
      if (word == "update") {
        upd_start_ = w_;
        active_ = Active::kUpdate;
        sel_always_ = sel_expr_ = ins_always_ = ins_expr_ = false;
      } else {
        upd_always_ = upd_expr_ = false;
      }
    } else if (word == "set" && depth_ == 0 && !upd_depth_set_) {
      upd_start_ = w_;
      upd_depth_ = depth_;
      upd_depth_set_ = true;
      return;
    } else if (word == "where" && upd_depth_set_ && depth_ == upd_depth_) {
      if (ws - upd_start_ < 12) {
        upd_start_ = 0;
      } else {
        upd_end_ = ws;
      }
    }
  }
  // Insert: the first word must be insert or replace. Columns after "set" are dropped here rather
  // than at the end of the statement; a parenthesised list is left to insertAtParen.
  if (ins_always_ || ins_expr_) {
    if (ins_start_ == -1) {
      if (word == "insert" || word == "replace") {
        ins_start_ = w_;
        sel_always_ = sel_expr_ = upd_always_ = upd_expr_ = false;
      } else {
        ins_always_ = ins_expr_ = false;
      }
    } else if (word == "set") {
      // INSERT ... SET: everything after "set" is dropped.
      if (!ins_always_ && !matches(settings().insert_re.get(), in(0, S_))) {
        ins_always_ = ins_expr_ = false;
        return;
      }
      // " <columns>" is 10 bytes, so it is written only when X_ leaves that much room past w_.
      if (X_ >= w_ + 10) putStr(" <columns>");
      r_ = S_;
      done_ = true;
    }
  }
}

// Records the span ws to w_ as the table after from or join, under the same conditions as
// trackWord's table branch, and only when the span is not empty.
void Pass::trackQuotedTable(Pos ws) {
  if (!(tab_always_ || tab_expr_) || vc_ || tab_end_ != -1 || !select_seen_ || !expect_table_ ||
      w_ <= ws) {
    return;
  }
  const std::string_view word = in(ws, w_);
  tables_.emplace_back(word);
  tables_total_ += word.size();
  expect_table_ = false;
}

// A table position filled by something other than a name gets "..." (3 bytes in tables_total_),
// which buildTablesText turns into a trailing "...": the test gives "<tables: d, ...>" for "from
// (select b from c) x join d".
void Pass::trackSubqueryTable() {
  if (!(tab_always_ || tab_expr_) || tab_end_ != -1 || !select_seen_ || !expect_table_) return;
  tables_.emplace_back("...");
  tables_total_ += 3;
  expect_table_ = false;
}

// Returns false, leaving the paren to the caller, when no insert began or neither switch applies.
// Otherwise it writes "...)" (4 bytes) if it fits and ends the pass. With "insert into t ("
// written (w_ 15), it needs S_ of at least 19.
bool Pass::insertAtParen() {
  if (ins_start_ == -1) return false;
  if (!ins_always_ && !(ins_expr_ && matches(settings().insert_re.get(), in(0, S_)))) {
    return false;
  }
  const bool fits = S_ >= w_ + 4;
  if (fits) putStr("...)");
  // Truncated only when the limit left no room for the placeholder.
  truncated_ = truncated_ && !fits;
  insert_ended_ = true;
  stop_ = true;
  done_ = true;
  return true;
}

// Replacing the 14 bytes at [6, 20) with the 11 of " <columns> " gives delta -3. A mark at 25
// moves to 22, and one at 10, inside the range, moves to 17, the end of the new text. Marks at or
// before from stay, -1 and 0 among them whenever from is not negative.
void Pass::replaceOutput(Pos from, Pos to, std::string_view text) {
  const Pos delta = static_cast<Pos>(text.size()) - (to - from);
  // A grown output must stay within what has been read and within the buffer.
  if (delta > 0 && (w_ + delta > std::min(r_, X_))) return;
  // The tail is moved before the text is copied in, because a longer text would otherwise
  // overwrite the tail's first bytes. memmove allows the overlap.
  std::memmove(b_ + from + static_cast<Pos>(text.size()), b_ + to,
               static_cast<std::size_t>(w_ - to));
  std::memcpy(b_ + from, text.data(), text.size());
  w_ += delta;
  for (Pos* p : {&sel_start_, &sel_end_, &upd_start_, &upd_end_, &ins_start_, &tab_start_,
                 &tab_end_, &cond_start_, &cond_end_}) {
    if (*p <= from) continue;
    *p = *p >= to ? *p + delta : from + static_cast<Pos>(text.size());
  }
}

// The text replaces everything from at onward; nothing changes when it would pass min(max(r_, S_),
// X_).
void Pass::endOutputAt(Pos at, std::string_view text) {
  if (at + static_cast<Pos>(text.size()) > std::min(std::max(r_, S_), X_)) return;
  std::memcpy(b_ + at, text.data(), text.size());
  w_ = at + static_cast<Pos>(text.size());
}

// Runs only after a from or join opened the span. An ended span is replaced only by a shorter
// summary: for "from zeta join alpha join mid where", the 28-byte " <tables: alpha, mid, zeta> "
// is longer than the span, so the names stay. An open span ends the output if the summary fits
// before r_.
void Pass::tableSummary() {
  if (tab_start_ == -1) return;
  if (!tab_always_ && !(tab_expr_ && matches(settings().tables_re.get(), out()))) return;
  const std::string summary = buildTablesText(tables_, tables_total_);
  const Pos start = clamp(tab_start_);
  const auto len = static_cast<Pos>(summary.size());
  if (tab_end_ != -1) {
    const Pos end = clamp(tab_end_);
    if (end > start && len < end - start) replaceOutput(start, end, summary);
  } else if (len < r_ - start) {
    endOutputAt(start, summary);
  }
}

void Pass::endOfStatement(Pos p) {
  // Without tracking no part was ever marked: nothing to replace or reset.
  if (!tracking_) return;
  const Settings& s = settings();
  const Pos sel_start = clamp(sel_start_), sel_end = clamp(sel_end_);
  const Pos upd_start = clamp(upd_start_), upd_end = clamp(upd_end_);
  // A select list that ended wins over an update list. Once either has ended, the unended-list
  // case below is skipped, even if that list's switch did not apply.
  bool lists = true;
  if (sel_start_ > 0 && sel_end_ > 0 && sel_start < sel_end) {
    if (sel_always_ || (sel_expr_ && matches(s.select_re.get(), out()))) {
      replaceOutput(sel_start, sel_end, " <columns> ");
    }
    lists = false;
  } else if (upd_start_ > 0 && upd_end_ > 0 && upd_start < upd_end) {
    if (upd_always_ || (upd_expr_ && matches(s.update_re.get(), out()))) {
      replaceOutput(upd_start, upd_end, " <columns> ");
    }
    lists = false;
  }
  // A list that opened but never met its closing word: under 10 bytes it is dropped with no
  // placeholder ("select a, b, c" gives "select"); otherwise the output ends in " <columns>"
  // ("select a, b, c, d, e" gives "select <columns>").
  if (lists && active_ != Active::kNone && !closed_) {
    const Pos g = clamp(active_ == Active::kSelect ? sel_start_ : upd_start_);
    auto by = [&](Pos start, bool always, bool expr, const RE2* re) {
      return start > 0 && (always || (expr && matches(re, out())));
    };
    if (g > 0 && (by(ins_start_, ins_always_, ins_expr_, s.insert_re.get()) ||
                  by(sel_start_, sel_always_, sel_expr_, s.select_re.get()) ||
                  by(upd_start_, upd_always_, upd_expr_, s.update_re.get()))) {
      if (p - g < 10) {
        w_ = g;
      } else {
        endOutputAt(g, " <columns>");
      }
    }
  }
  // 14 and 13 are the lengths of " <conditions> " and " <conditions>", so a placeholder only ever
  // replaces something longer: " x=? " after "where" is kept.
  if (cond_start_ > 0 && (cond_always_ || (cond_expr_ && matches(s.conditions_re.get(), out())))) {
    const Pos start = clamp(cond_start_);
    if (cond_end_ != -1) {
      const Pos end = clamp(cond_end_);
      if (end - start > 14) replaceOutput(start, end, " <conditions> ");
    } else if (r_ - start > 13) {
      endOutputAt(start, " <conditions>");
    }
  }
  // The statement after a ';' is tracked afresh.
  sel_start_ = sel_end_ = upd_start_ = upd_end_ = ins_start_ = -1;
  cond_start_ = cond_end_ = tab_start_ = tab_end_ = -1;
  upd_depth_ = -1;
  upd_depth_set_ = false;
  active_ = Active::kNone;
  select_seen_ = expect_table_ = false;
  tables_.clear();
  tables_total_ = 0;
}

// tables is a copy, sorted here so the summary does not follow the query's order. Each name gets
// ", " after it, and "..." entries are left out and only set more.
std::string buildTablesText(std::vector<std::string> tables, std::size_t total) {
  std::sort(tables.begin(), tables.end());
  std::string out;
  if (total > 0) out.reserve(total + 2 * tables.size() + 10);
  out = " <tables: ";
  bool more = false;
  for (const std::string& t : tables) {
    if (t == "...") {
      more = true;
      continue;
    }
    out += t;
    out += ", ";
  }
  // Without "...", the last ", " becomes "> ". With no names, the ':' of " <tables: " becomes '>',
  // giving " <tables> ".
  if (!more) {
    out[out.size() - 2] = '>';
  } else {
    out += "...> ";
  }
  return out;
}

// An empty verb list means all three. An unsupported verb returns before its own slot is touched.
// Each slot is cleared before compiling, so a bad expression stops with that verb cleared, earlier
// verbs set and later ones untouched. An empty expression only clears. With log_errors off, errors
// come back only in the Status.
Status SetColumnStripRegexp(std::string_view expression, std::vector<std::string_view> verbs) {
  if (verbs.empty()) verbs = {"insert", "select", "update"};
  Settings& s = settings();
  for (std::string_view verb : verbs) {
    std::unique_ptr<RE2>* slot = nullptr;
    if (verb == "insert") {
      slot = &s.insert_re;
    } else if (verb == "select") {
      slot = &s.select_re;
    } else if (verb == "update") {
      slot = &s.update_re;
    } else {
      return Errf("unsupported verb: {}", verb);
    }
    slot->reset();
    if (expression.empty()) continue;
    RE2::Options options;
    options.set_log_errors(false);
    auto re =
        std::make_unique<RE2>(re2::StringPiece(expression.data(), expression.size()), options);
    if (!re->ok()) return Err(re->error());
    *slot = std::move(re);
  }
  return Ok();
}

}  // namespace qn::core::digest
