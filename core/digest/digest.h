// Query digester: reduces a query text to its digest, a canonical form without literals.
//
// Digest rewrites the caller's buffer in place: whitespace folded, comments dropped (their
// name-value tags and, on request, their text collected), every literal replaced by '?', words
// lower-cased, digit runs inside names folded, IN lists and value rows folded into one "(?)",
// repeated groups dropped, subqueries digested on their own, and (on request) column lists,
// table lists and WHERE conditions replaced by placeholders. The result's digest is a view of
// the front of the caller's buffer (no copy); a caller that needs the text after the buffer is
// reused copies it first. The query is handled as bytes, never decoded as characters.
//
// Thread contract: the process-wide settings below (length limit, tag delimiters, strip
// expressions, output cap, marker, prefix and cut-marker lists) are set once at start-up,
// before any query is digested, and are read afterwards without a lock. Each Digest call owns
// its buffer, tag list and comment buffer, so any number of tasks may digest at once.
//
// Cost: one forward pass over at most limit + 63 bytes (nested passes for subqueries, at
// most 128 deep, continue where the enclosing pass stands). No heap allocation when the query
// has no tags and no collected comment and the verb fits the string's inline storage; more
// than 24 parenthesised groups use storage kept per thread from earlier calls (allocated when
// a thread first needs that much); table stripping (0x8000, 0x40) copies the tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qn::core::digest {

// One name-value pair found in a block comment of a query ("/* app=web */"); both parts are
// normalised (A-Z lowered, a-z 0-9 '_' kept, other bytes '_' but never first or doubled).
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// The digester's option bits. 0x1 and the bits above 0x40000 mean nothing.
inline constexpr std::uint32_t kMySQL = 0x2;                          // "mysql"
inline constexpr std::uint32_t kPgSQL = 0x4;                          // "pgsql"
inline constexpr std::uint32_t kCQL = 0x8;                            // "vuraz"
inline constexpr std::uint32_t kAnsiQuotes = 0x10;                    // "ansi_quotes"
inline constexpr std::uint32_t kStripSelectColumns = 0x20;            // "strip_select_columns"
inline constexpr std::uint32_t kStripSelectColumnsOnTruncate = 0x40;  // also tables when cut
inline constexpr std::uint32_t kStripUpdateColumns = 0x80;            // "strip_update_columns"
inline constexpr std::uint32_t kStripUpdateColumnsOnTruncate = 0x100;
inline constexpr std::uint32_t kStripInsertColumns = 0x200;  // "strip_insert_columns"
inline constexpr std::uint32_t kGeneraliseTagNames = 0x400;
inline constexpr std::uint32_t kGeneraliseTagValues = 0x800;
inline constexpr std::uint32_t kCollectComments = 0x1000;
inline constexpr std::uint32_t kNoLengthLimit = 0x2000;
inline constexpr std::uint32_t kTruncateMultiStmt = 0x4000;  // "truncate_multi_stmt"
inline constexpr std::uint32_t kStripSelectTablesAlways = 0x8000;
inline constexpr std::uint32_t kStripSelectTablesOnTruncate = 0x10000;  // named only
inline constexpr std::uint32_t kStripConditions = 0x20000;
inline constexpr std::uint32_t kStripConditionsOnTruncate = 0x40000;

// The 32-bit flag set of the digester.
class SqlDigestFlags {
 public:
  constexpr SqlDigestFlags(std::uint32_t bits = 0) : bits_(bits) {}  // NOLINT: implicit
  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool Has(std::uint32_t bit) const { return (bits_ & bit) != 0; }
  constexpr SqlDigestFlags operator|(SqlDigestFlags o) const { return bits_ | o.bits_; }
  constexpr bool operator==(const SqlDigestFlags&) const = default;
  // The names of the set bits that have one, joined by " | "; "" when none.
  std::string String() const;

 private:
  std::uint32_t bits_;
};

// The value kind of the `tag-delimiters` option: two bytes, the name delimiter (between a
// tag's name and value) and the pair delimiter (after a value).
class delimitersFlag {
 public:
  // Refuses a text longer than 2 bytes ("too many delimiters provided") and keeps the old
  // value; otherwise stores the text padded with spaces to two bytes.
  [[nodiscard]] Status Set(std::string_view text);
  std::string String() const { return value_; }
  char NameDelimiter() const { return value_[0]; }
  char PairDelimiter() const { return value_[1]; }

 private:
  std::string value_ = "= ";
};

// The process-wide `tag-delimiters` value (initially "= ").
delimitersFlag& TagDelimiters();

// What one Digest call gives.
struct DigestResult {
  std::string_view digest;  // the front of the caller's buffer
  std::string verb;         // statement verb: a-z and '_' ("select"), or empty
  std::vector<Tag> tags;    // comment tags in the order found
  std::string comments;     // collected block comments "/* ... */" (flag 0x1000), or empty
  bool truncated = false;   // the query was cut at the length limit or output cap
  // Where in comments the first comment with no "*/" within the digest's reach begins
  // (npos when every collected comment ended); everything from there on is its text.
  std::size_t open_comment = std::string::npos;
};

// Digests query in place. delimiters, when exactly two bytes, replaces the `tag-delimiters`
// value for this call.
DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters = {});

// The statement verb of a digest: after leading whitespace, '(' and "/*!...*/" version
// comments, the run of a-z and '_' (not starting with '_'); empty when a byte of 0x7F or
// above follows it.
std::string_view getVerb(std::string_view digest);

// --- Process-wide settings (start-up only) ---

// The length limit from the `max-digest-length` option: the value taken as unsigned, and
// 2147483583 when that is larger (so -1, "infinite", gives 2147483583).
void SetMaxDigestLength(std::int64_t option_value);
std::int64_t LengthLimit();

// Column-strip expressions (RE2 syntax) per verb; no verbs means "insert", "select" and
// "update". An empty expression clears the verb's expression. Errors: "unsupported verb: X"
// (verbs before it are already set) or the compile error (that verb's expression cleared).
[[nodiscard]] Status SetColumnStripRegexp(std::string_view expression,
                                          std::vector<std::string_view> verbs = {});

// Settings that nothing in this program changes from their initial values; they exist so an
// embedding application can tune the digester.
void SetOutputCap(std::int64_t cap);  // -1: no cap
// The first marker found anywhere in a query adds extra_flags to that query's flags.
void SetMarkers(std::vector<std::string> markers, SqlDigestFlags extra_flags);
// A word starting with a prefix (case-insensitive) is written as the stored prefix and '?'.
void SetPrefixes(std::vector<std::string> prefixes);
// The digest ends after the earliest occurrence of any cut marker.
void SetCutMarkers(std::vector<std::string> cut_markers);

// The table summary of a SELECT's table list: " <tables: a, b> ", " <tables: d, ...> ".
std::string buildTablesText(std::vector<std::string> tables, std::size_t total);

}  // namespace qn::core::digest
