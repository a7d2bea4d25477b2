/*
 * Checks the digester against tables of input text and expected output (digest, verb, tags,
 * collected comments, open-comment position and truncation), mostly through the Dig helper, with a
 * few calls to Digest on a caller-owned buffer. The length limit, tag delimiters, prefixes, cut
 * markers, output cap and markers are all process-wide, so each test sets what it needs right
 * before digesting. Most tests reset these settings afterwards, because later tests read the same
 * globals. The spare-storage tests run in a new std::thread, so the per-thread spares start with
 * nothing left by earlier calls in the test thread.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/digest/pass.h"
#include "core/digest/test_util.h"

namespace qn::core::digest {
namespace {

using testing::Dig;
using testing::DigestTest;

// One table row. flags is an OR of the option constants, and limit is handed to
// SetMaxDigestLength, where -1 maps to the 2147483583 cap, far above any input here.
struct Case {
  std::uint32_t flags;
  std::int64_t limit;  // -1: none
  std::string in;
  std::string want;
};

// The limit has to be set before every Dig, because Digest reads it from the process-wide setting.
// The failure message prints flags in hex so it can be compared with the constants. EXPECT_EQ does
// not stop the test, so the loop always reaches the reset at the end.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SetMaxDigestLength(c.limit);
    EXPECT_EQ(Dig(c.flags, c.in).digest, c.want)
        << "flags " << std::hex << c.flags << std::dec << " limit " << c.limit << ": " << c.in;
  }
  // Restores the effectively unlimited length so that later tests are not cut by the last row's
  // limit.
  SetMaxDigestLength(-1);
}

// A "--" right after a token starts a comment to the end of the line ("1-- x\n" leaves "?from"). "
// --x" with a space before it and none after stays as text. A '-' before a number is kept as an
// operator, or dropped when it follows a blank or '('. Whitespace before '=' and '.' is dropped,
// but not before ','.
TEST_F(DigestTest, TokensAndWhitespace) {
  Check({
      {0, -1, "SELECT * FROM t WHERE a = 1", "select * from t where a=?"},
      {0, -1, "select  a\t\n b", "select a b"},
      {0, -1, "select a/*x*/b", "select ab"},
      {0, -1, "select a /*x*/ b", "select a b"},
      {0, -1, "select 1-- x\nfrom t", "select ?from t"},
      {0, -1, "select 1 --x\nfrom t", "select ? --x from t"},
      {0, -1, "select a-5, a -5, a - 5, (-5), ?-5, ? -5 from x",
       "select a-?, a ?, a - ?, (?), ?-?, ? -? from x"},
      {0, -1, "select a != 1 and b <> 2 and c := 3", "select a!=? and b<>? and c:=?"},
      {0, -1, "a . b", "a.b"},
      {0, -1, "select a , b", "select a , b"},
      {0, -1, "select 1a, 0x1F, 1e5, abc123def, table1_name from x",
       "select ?, ?, ?, ?, table?_name from x"},
      {0, -1, "select t.5, x = .5", "select t.?, x=?"},
      {0, -1, "select table1, table12, abc123, t12, db1, col_a1, c_abg1",
       "select table?, tabl?, ?, t?, ?, col_?, c_abg?"},
      {0, -1, "   ", ""},
      {0, -1, "/* only */", ""},
      {0, -1, "select 1 -- trailing", "select ?"},
  });
}

// Single quotes always make a literal. Double quotes make one only under kMySQL; under kAnsiQuotes
// they quote a name, which is lower-cased. The limit rows show that a backquoted name is not kept
// in part: "select `abcdef`" is 15 bytes, so it fits at 15, while at 10 only the opening backquote
// remains.
TEST_F(DigestTest, StringsAndDialects) {
  Check({
      {0, -1, "select 'abc', \"abc\" from t", "select ?, \"abc\" from t"},
      {kMySQL, -1, "select 'abc', \"abc\" from t", "select ?, ? from t"},
      {kAnsiQuotes, -1, "select 'abc', \"abc\" from t", "select ?, \"abc\" from t"},
      {0, -1, "select x'ff', b'01', E'x', N'x', _utf8'x' from t",
       "select ?, ?, e?, n?, _utf?? from t"},
      {kMySQL, -1, "select x'ff', b'01', E'x', N'x', _utf8'x' from t",
       "select ?, ?, e?, ?, ? from t"},
      {kPgSQL, -1, "select x'ff', b'01', E'x', N'x', _utf8'x' from t",
       "select ?, ?, ?, n?, _utf?? from t"},
      {0, -1, "select 'it''s', 'a' 'b', 'a\\'b', 'a\\\\' from t", "select ?, ?, ?, ? from t"},
      {kMySQL, -1, "select 'a' \"b\" from t", "select ? from t"},
      {0, -1, "select 'unterminated", "select ?"},
      {kMySQL, -1, "/*!40101 SET NAMES utf8 */", "/*!? set names utf? */"},
      {0, -1, "/*!40101 SET NAMES utf8 */", ""},
      {kMySQL, -1, "/*!4010 SET x */ select 1", "select ?"},
      {kMySQL, -1, "/*!99999 SET x */ select 1", "select ?"},
      {kMySQL, -1, "select a#b from t", "select a"},
      {0, -1, "select a#b from t", "select a#b from t"},
      {kMySQL, -1, "select `Tab1`.`col` from t", "select `t?`.`col` from t"},
      {kAnsiQuotes, -1, "select \"Col\" from t", "select \"col\" from t"},
      {kMySQL, 10, "select `abcdef` from t", "select `"},
      {kMySQL, 15, "select `abcdef` from t", "select `abcdef`"},
  });
}

// Under kCQL a UUID is a single literal. Without kCQL, each hex group becomes its own '?', joined
// by '-'. null becomes '?' under kCQL or after '=', and true only after another word. "afalse" and
// "isnull" stay unchanged because the literal must be a whole word.
TEST_F(DigestTest, CqlAndLiteralWords) {
  Check({
      {kCQL, -1, "select * from t where id = abcdef01-1234-1234-1234-123456789abc",
       "select * from t where id=?"},
      // Every UUID is one literal in CQL, whatever its groups start with.
      {kCQL, -1, "select * from t where id = 550e8400-e29b-41d4-a716-446655440000",
       "select * from t where id=?"},
      {kCQL, -1, "select * from t where id = 12345678-abcd-abcd-abcd-abcdefabcdef",
       "select * from t where id=?"},
      {kCQL, -1,
       "select * from t where id in (12345678-abcd-abcd-abcd-abcdefabcdef, "
       "abcdef01-1234-1234-1234-123456789abc)",
       "select * from t where id in (?)"},
      {0, -1, "select * from t where id = 550e8400-e29b-41d4-a716-446655440000",
       "select * from t where id=?-?-?-?-?"},
      {0, -1, "select * from t where id = 12345678-1234-1234-1234-123456789abc",
       "select * from t where id=?-?-?-?-?"},
      {0, -1, "select * from t where id = abcdef01-1234-1234-1234-123456789abc",
       "select * from t where id=?-?-?-?-?"},
      {kCQL, -1, "select null", "select ?"},
      {0, -1, "select null", "select null"},
      {0, -1, "x=NULL", "x=?"},
      {0, -1, "x = null", "x=?"},
      {0, -1, "y= null", "y=?"},
      {0, -1, "true", "true"},
      {0, -1, "a true", "a ?"},
      {0, -1, "afalse", "afalse"},
      {0, -1, "isnull", "isnull"},
      {0, -1, "untrue", "un?"},
      {kCQL, -1, "select a // note\nfrom t", "select a from t"},
      {0, -1, "select a // note\nfrom t", "select a // note from t"},
      // A $$ string is a literal in CQL: no literal text stays in the digest.
      {kCQL, -1, "insert into f (a) values ($$secret text$$)", "insert into f (a) values (?)"},
      {kCQL, -1, "select $$a$$, $$b", "select ?, ?"},
      {kCQL, -1, "select a from t where b in ($$x$$, $$y$$)", "select a from t where b in (?)"},
      {kCQL, -1, "insert into f (a) values ($$a)b$$)", "insert into f (a) values (?)"},
      {0, -1, "select $$a$$", "select $$a$$"},
  });
}

// In Postgres mode, positional parameters keep their '$'. Dollar-quoted strings ($$...$$ and
// $tag$...$tag$) and array constructors fold to '?'. The last row shows that the replication
// position "." still fits within the bytes that were read, because the digest is written over the
// input.
TEST_F(DigestTest, PostgresRules) {
  Check({
      {kPgSQL, -1, "START_REPLICATION SLOT s1 LOGICAL 0/0",
       "start_replication slot s? logical ?/?"},
      {kPgSQL, -1, "START_REPLICATION 0/1234ABCD", "start_replication ?"},
      {kPgSQL, -1, "select $1, $$abc$$ from t", "select $?, ? from t"},
      {kPgSQL, -1, "select $x, 1 from t", "select ?"},
      {kPgSQL, -1, "select $tag$ a $tag$ from t", "select ? from t"},
      {kPgSQL, -1, "select array[1,2], array[[1],[2]], array['a'], array[]",
       "select array[?], array[?], array[], array[]"},
      {kPgSQL, -1, "select 'it''s'", "select ?"},
      {kPgSQL, -1, "where x in ($1, ( $2 ) )", "where x in (?)"},
      // The replaced run never makes the digest outgrow what was read.
      {kPgSQL, -1, "START_REPLICATION.", "start_replication?"},
  });
}

// The limit counts input bytes read, not output bytes. The query is 41 bytes, so at 41 the final
// "1" is read and becomes '?'. At 40 it is not read, which leaves "x=". At 25 the read stops
// inside "tablename", and that partial word is dropped.
TEST_F(DigestTest, LengthLimitSweep) {
  const std::string q = "select a, b, c from tablename where x = 1";
  const std::vector<std::pair<std::int64_t, std::string>> want = {
      {0, ""},
      {1, "s"},
      {5, "s"},
      {6, "select"},
      {8, "select a"},
      {9, "select a,"},
      {25, "select a, b, c from"},
      {40, "select a, b, c from tablename where x="},
      {41, "select a, b, c from tablename where x=?"},
  };
  for (const auto& [limit, digest] : want) {
    SetMaxDigestLength(limit);
    auto o = Dig(0, q);
    EXPECT_EQ(o.digest, digest) << "limit " << limit;
    // The table gives truncated as false at limit 0 even though the digest is empty. It is true
    // for every limit from 1 to 40.
    EXPECT_EQ(o.truncated, limit > 0 && limit < 41) << "limit " << limit;
  }
  // Every limit: the digest never outgrows the limit and is a prefix-shaped cut.
  for (std::int64_t limit = 0; limit <= 45; ++limit) {
    SetMaxDigestLength(limit);
    auto o = Dig(0, q);
    // The digest cannot be longer than the limit, since it is never longer than the input bytes it
    // was built from.
    EXPECT_LE(o.digest.size(), static_cast<std::size_t>(limit));
    EXPECT_TRUE(std::string("select a, b, c from tablename where x=?").starts_with(o.digest))
        << limit << ": " << o.digest;
  }
  SetMaxDigestLength(5);
  // kNoLengthLimit ignores the process-wide limit of 5 and digests the whole query.
  EXPECT_EQ(Dig(kNoLengthLimit, q).digest, "select a, b, c from tablename where x=?");
  EXPECT_FALSE(Dig(kNoLengthLimit, q).truncated);
}

TEST_F(DigestTest, ResultIsThePrefixOfTheCallersBuffer) {
  std::string buf = "SELECT * FROM t WHERE a = 1";
  const char* data = buf.data();
  // The std::string converts to std::span<char>. The returned view points into buf, so it stays
  // valid only while buf is alive and unchanged.
  DigestResult r = Digest(buf, 0);
  EXPECT_EQ(r.digest.data(), data);
  EXPECT_EQ(r.digest, "select * from t where a=?");
  EXPECT_EQ(r.verb, "select");
  EXPECT_FALSE(r.truncated);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.comments.empty());
}

// The verb is taken from the digest, after any leading '(' is skipped. In "seléct" the run "sel"
// is followed by a byte of 0x7F or above, so the verb is empty. In "abc~" the '~' just ends the
// run. "_abc" gives nothing because a verb cannot start with '_'.
TEST_F(DigestTest, Verb) {
  const std::vector<std::tuple<std::uint32_t, std::string, std::string, std::string>> cases = {
      {0, "(((", "(((", ""},
      {0, "(x)", "(x)", "x"},
      {0, "seléct",
       "sel\xc3\xa9"
       "ct",
       ""},
      {0, "abc~", "abc~", "abc"},
      {0, "((select 1))", "((select ?))", "select"},
      {0, "with x as (select 1) select 2", "with x as (select ?) select ?", "with"},
      {0, "_abc", "_abc", ""},
      {0, "?", "?", ""},
      {kMySQL, "/*!40101 SET NAMES utf8 */", "/*!? set names utf? */", ""},
      {0, "INSERT INTO t VALUES (1)", "insert into t values (?)", "insert"},
  };
  for (const auto& [flags, in, digest, verb] : cases) {
    auto o = Dig(flags, in);
    EXPECT_EQ(o.digest, digest) << in;
    EXPECT_EQ(o.verb, verb) << in;
  }
  EXPECT_EQ(getVerb("/*!? x"), "");
}

TEST_F(DigestTest, CommentsAndTags) {
  struct TagCase {
    std::uint32_t flags;
    std::string in;
    std::string digest;
    std::vector<Tag> tags;
    std::string comments;
  };
  const std::vector<TagCase> cases = {
      {kCollectComments,
       "select /* a=b c=d */ 1",
       "select ?",
       {{"a", "b"}, {"c", "d"}},
       "/*  a=b c=d */"},
      {kCollectComments,
       "/* app=foo,user=bar */ select 1",
       "select ?",
       {{"app", "foo_user_bar"}},
       "/*  app=foo,user=bar */"},
      {0, "/* a==b c=d */ s", "s", {{"c", "d"}}, ""},
      {0, "/*=b c=d*/ s", "s", {}, ""},
      {0, "/* =b */ s", "s", {}, ""},
      {0, "/* a= */ s", "s", {}, ""},
      {0, "/* Name-X=Val:ue Y=Z */ s", "s", {{"x", "val_ue"}, {"y", "z"}}, ""},
      {0, "/* a=b=c */ s", "s", {{"a", "b_c"}}, ""},
      {0, "/* a:b=c d */ s", "s", {{"b", "c"}}, ""},
      {kCollectComments, "select /**/ 1", "select ?", {}, ""},
      {kCollectComments, "select /*", "select", {}, ""},
      {kCollectComments, "select /*x", "select", {}, "/* x */"},
      {kCollectComments, "/* a=b\t*/ s", "s", {{"a", "b"}}, "/*  a=b\t */"},
      {kCollectComments, "/*a*/select/*b */1/* c*/", "select?", {}, "/* a b  c */"},
      {kCollectComments, "/* a */ x /*b*/", "x", {}, "/*  a b */"},
      {kCollectComments, "-- a=b\nselect 1", "select ?", {}, ""},
      {kCollectComments | kTruncateMultiStmt,
       "select 1; /* x=y */ select 2",
       "select ?;...",
       {{"x", "y"}},
       "/*  x=y */"},
      {kCollectComments,
       "select * from t where a in (/* k=v */ 1, 2) and b in (select x /* n=m */ from u)",
       "select * from t where a in (?) and b in (select x from u)",
       {{"k", "v"}, {"n", "m"}},
       "/*  k=v  n=m */"},
      {kGeneraliseTagNames | kGeneraliseTagValues,
       "/* user123=name_0001 */ s",
       "s",
       {{"user_", "nam_"}},
       ""},
      {kGeneraliseTagValues, "/* a=cafe b=abc */ s", "s", {{"b", "abc"}}, ""},
  };
  for (const auto& c : cases) {
    auto o = Dig(c.flags, c.in);
    EXPECT_EQ(o.digest, c.digest) << c.in;
    EXPECT_EQ(o.tags, c.tags) << c.in;
    EXPECT_EQ(o.comments, c.comments) << c.in;
  }
}

// Where a comment with no end begins in the collected comments; CQL's $$ strings and //
// comments hide a "/*".
TEST_F(DigestTest, OpenCommentIsReported) {
  // Marks the cases where every collected comment was closed.
  constexpr std::size_t kNone = std::string::npos;
  const struct {
    std::uint32_t flags;
    std::string in;
    std::string comments;
    std::size_t open;
  } cases[] = {
      {kCollectComments, "select 1 /* a */", "/*  a */", kNone},
      {kCollectComments, "select /*x", "/* x */", 0},
      {kCollectComments, "select /* a */ 1 /* b", "/*  a  b */", 6},
      {kCollectComments | kCQL, "insert into t (a) values ($$a /* b$$, 'secret')", "", kNone},
      {kCollectComments | kCQL, "select 1 // x /* y\n", "", kNone},
      {kCollectComments | kCQL, "select 1 /* a */ and $$ /* $$ /* b", "/*  a  b */", 6},
      {0, "select /*x", "", kNone},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    DigestResult r = Digest(buf, c.flags);
    EXPECT_EQ(r.comments, c.comments) << c.in;
    EXPECT_EQ(r.open_comment, c.open) << c.in;
  }
}

// A per-call text that is not exactly two bytes, such as "|;x", is ignored, and the process-wide
// "= " applies instead. That is why the third call still finds "a=b c=d". Set changes the
// process-wide value, so later calls without a per-call text use ":," and no longer split "app=web
// host=db1".
TEST_F(DigestTest, TagDelimiterStyles) {
  // Per-call delimiters, the process-wide setting, and a per-call text that is not two bytes.
  EXPECT_EQ(Dig(0, "/* a|b;c|d */ s", "|;").tags, (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  EXPECT_TRUE(Dig(0, "/* a|b;c|d */ s", "|;x").tags.empty());
  EXPECT_EQ(Dig(0, "/* a=b c=d */ s", "|;x").tags, (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  // "key:value" style, with blanks or commas between pairs.
  EXPECT_EQ(Dig(0, "/* app:web host:db1 */ s", ": ").tags,
            (std::vector<Tag>{{"app", "web"}, {"host", "db1"}}));
  EXPECT_EQ(Dig(0, "/* app:web,host:db1 */ s", ":,").tags,
            (std::vector<Tag>{{"app", "web"}, {"host", "db1"}}));
  EXPECT_EQ(Dig(0, "/* app=web,host=db1 */ s", "=,").tags,
            (std::vector<Tag>{{"app", "web"}, {"host", "db1"}}));
  // "key:value" under the default "= " gives nothing; after setting ":," it does.
  EXPECT_TRUE(Dig(0, "/* app:web,host:db1 */ s").tags.empty());
  ASSERT_TRUE(TagDelimiters().Set(":,"));
  EXPECT_EQ(Dig(0, "/* app:web,host:db1 */ s").tags,
            (std::vector<Tag>{{"app", "web"}, {"host", "db1"}}));
  EXPECT_TRUE(Dig(0, "/* app=web host=db1 */ s").tags.empty());
}

// A prefix matches without regard to case and is written as stored ("Tmp_?"). Cut markers act by
// their earliest position in the query, not their order in the list, so "select" cuts before
// "from" in the first case. The output cap of 10 keeps "select a f" and marks truncation, and
// kNoLengthLimit lifts the cap too. A marker is found in the raw query even though the comment
// itself is dropped from the digest.
TEST_F(DigestTest, ProcessWideLists) {
  SetPrefixes({"Tmp_"});
  EXPECT_EQ(Dig(0, "select * from tmp_12345 where a = 1").digest, "select * from Tmp_? where a=?");
  SetPrefixes({});

  SetCutMarkers({"from", "select"});
  EXPECT_EQ(Dig(0, "select a from t where b = 1").digest, "select");
  SetCutMarkers({"where", "from"});
  EXPECT_EQ(Dig(0, "select a from t where b = 1").digest, "select a from");
  SetCutMarkers({});

  SetOutputCap(10);
  auto o = Dig(0, "select a from t where b = 1");
  EXPECT_EQ(o.digest, "select a f");
  EXPECT_TRUE(o.truncated);
  o = Dig(kNoLengthLimit, "select a from t where b = 1");
  EXPECT_EQ(o.digest, "select a from t where b=?");
  EXPECT_FALSE(o.truncated);
  SetOutputCap(-1);

  SetMarkers({"/*x*/"}, kStripSelectColumns);
  EXPECT_EQ(Dig(0, "select a, b, c, d from t /*x*/").digest, "select <columns> from t");
  EXPECT_EQ(Dig(0, "select a, b, c, d from t").digest, "select a, b, c, d from t");
}

// "in" folds its list only as a whole word, so "xin" and "a_in" keep "(?,?)". A group that repeats
// is kept twice and then dropped, so three IN lists leave two. Value rows fold to one "(?)". Under
// a limit of 40, an IN list holding a subquery is cut back to "a in (", while an '=' subquery
// keeps what was read.
TEST_F(DigestTest, GroupsAndLists) {
  Check({
      {0, -1, "select * from t where a IN ( 1 , 2 )", "select * from t where a in (?)"},
      {0, -1, "xin (1,2)", "xin (?,?)"},
      {0, -1, "a_in (1,2)", "a_in (?,?)"},
      {0, -1, "in (1,2)", "in (?,?)"},
      {0, -1, "a in (b, c)", "a in (bc?)"},
      {0, -1, "a in (b)", "a in (b)"},
      {0, -1, "a in (B, null, c1)", "a in (Bc1?)"},
      {0, -1, "a in ()", "a in ()"},
      {0, -1, "a in (1, (2))", "a in (?(?))"},
      {0, -1, "a in ($1, $2)", "a in ($?, $?)"},
      {0, -1, "where a in (1) or a in (2) or a in (3)", "where a in (?) or a in (?)"},
      {0, -1, "select (a),(b),(a),(b),(a),(b)", "select (a),(b),(a),(b)"},
      {0, -1, "(a=1) or (a=2) or (a=3)", "(a=?) or (a=?)"},
      {0, -1, "(1),(2),(3),(4),(5)", "(?),(?)"},
      {0, -1, "f(g(1),g(2),g(3))", "f(g(?),g(?))"},
      {0, -1, "(b) and (b)", "(b) and (b)"},
      {0, -1, "values (1,2)", "values (?,?)"},
      {0, -1, "insert into t values (1,2),(3,4),(5,6)", "insert into t values (?)"},
      {0, -1, "insert into t values (1), x", "insert into t values (?), x"},
      {0, -1, "insert into t values (now(), 1)", "insert into t values (?)"},
      {0, -1, "insert into t values ()", "insert into t values ()"},
      {0, -1, "insert into t values (1) != 2", "insert into t values (?)!=?"},
      {0, -1, "select field(a, 1, 2) from t", "select field(?) from t"},
      {0, -1, "select myfield(a, 1) from t", "select myfield(?) from t"},
      {0, -1, "where a = (select b from u where (c=1)) and d=2",
       "where a=(select b from u where (c=?)) and d=?"},
      {0, -1, "exists(select 1 from u)", "exists(select ? from u)"},
      {0, -1, "where a in (select b from u", "where a in (select b from u"},
      {0, -1, "where a in (select b from u where c = 1", "where a in (select b from u where c=?)"},
      {0, -1, "where a = (select b from u where c = 1", "where a=(select b from u where c=?"},
      {0, -1, "select * from t where a = (select (1) from u) and b = 2",
       "select * from t where a=(select (?) from u) and b=?"},
      {0, 40, "select * from t where a in (select b from u where c = 1) and d = 2",
       "select * from t where a in ("},
      {0, 40, "select * from t where a = (select b from u where c = 1) and d = 2",
       "select * from t where a=(select b from u"},
      // An IN list ending in a subquery leaves the enclosing ')' to the enclosing subquery.
      {0, -1, "where a in (select b from u where c in (select d from v)) and x = 1",
       "where a in (select b from u where c in (select d from v)) and x=?"},
      {0, -1, "where a in (select b from u where c in (1,2)) and x = 1",
       "where a in (select b from u where c in (?)) and x=?"},
      {kTruncateMultiStmt, -1, "select 1; select 2", "select ?;..."},
      {kTruncateMultiStmt, -1, "a;b", "a;."},
      {kTruncateMultiStmt, -1, "select 1;", "select ?"},
      {kTruncateMultiStmt, -1, "select 1; -- c", "select ?"},
      {0, -1, "select 1; select 2", "select ?; select ?"},
      {0, -1, "select a)) from t", "select a)) from t"},
  });
  // truncated is set only when another statement follows the ';'. A trailing ';' alone is not
  // counted.
  EXPECT_TRUE(Dig(kTruncateMultiStmt, "select 1; select 2").truncated);
  EXPECT_FALSE(Dig(kTruncateMultiStmt, "select 1;").truncated);
  // This limit is set directly rather than through Check, so it stays in force until a later call
  // changes it.
  SetMaxDigestLength(40);
  EXPECT_TRUE(
      Dig(0, "select * from t where a in (select b from u where c = 1) and d = 2").truncated);
}

// With 20000 nested "(select ", the nesting goes far past the 128 levels a pass may descend, and
// the digest must still finish. Because it is written in place, it can never be longer than the
// input. The 200000 semicolons must still fold to a single "...".
TEST_F(DigestTest, DeepNestingIsBounded) {
  // Without a limit, a crafted text of nested subqueries must not exhaust the stack.
  std::string q;
  for (int i = 0; i < 20000; ++i) q += "(select ";
  q += "1";
  auto o = Dig(0, q);
  EXPECT_LE(o.digest.size(), q.size());
  EXPECT_EQ(o.verb, "select");
  std::string in_lists;
  for (int i = 0; i < 20000; ++i) in_lists += "a in (select ";
  EXPECT_LE(Dig(0, in_lists).digest.size(), in_lists.size());
  std::string stmts(200000, ';');
  stmts = "select 1" + stmts + "select 2";
  EXPECT_EQ(Dig(kTruncateMultiStmt, stmts).digest, "select ?;...");
  // Shallow nesting is digested as usual.
  EXPECT_EQ(Dig(0, "(select (select (select 1)))").digest, "(select (select (select ?)))");
}

// Four threads make 2000 calls each on their own copies of the query. The three tags are app, a
// and x. Failures are counted in an atomic and checked after every thread has joined.
TEST_F(DigestTest, ConcurrentCallsShareNothing) {
  // Each call owns its buffer, tags and comment text; settings are only read.
  const std::string q = "select /* app=web, a=b */ a, b from t where c in (1, 2) /* x=y */";
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto o = Dig(kCollectComments, q);
        if (o.digest != "select a, b from t where c in (?)" || o.tags.size() != 3) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// make returns a vector holding one element with the requested capacity. The spares that come back
// must be empty, largest first, and within kSpareVectors vectors and kSparePositions positions in
// total. The vector with capacity kSparePositions + 1 is too large to be kept. The two halves fill
// the position bound, so they are the first two spares returned.
TEST(SpareStorage, KeptWithinBounds) {
  // Spares go back to a fresh thread: what it keeps stays within the count and position
  // bounds, the largest comes out first, and an oversized vector is freed, not kept.
  std::thread([] {
    auto make = [](std::size_t cap) {
      std::vector<Pos> v;
      v.reserve(cap);
      v.push_back(1);
      return v;
    };
    for (int i = 0; i < 20; ++i) GiveSpare(make(std::size_t{1000} + i));
    GiveSpare(make(kSparePositions + 1));
    GiveSpare(make(kSparePositions / 2));
    GiveSpare(make(kSparePositions / 2));
    GiveSpare(make(kSparePositions / 4));  // smaller than what the bound leaves room for
    std::vector<std::size_t> caps;
    std::size_t total = 0;
    // A spare with capacity 0 means none are left.
    for (std::vector<Pos> v = TakeSpare(); v.capacity() != 0; v = TakeSpare()) {
      EXPECT_TRUE(v.empty());
      caps.push_back(v.capacity());
      total += v.capacity();
    }
    EXPECT_LE(caps.size(), kSpareVectors);
    EXPECT_LE(total, kSparePositions);
    ASSERT_GE(caps.size(), 2u);
    EXPECT_EQ(caps[0], kSparePositions / 2);
    EXPECT_EQ(caps[1], kSparePositions / 2);
    EXPECT_TRUE(std::is_sorted(caps.rbegin(), caps.rend()));
  }).join();
}

// Each name is four letters from 'g' to 'z', built from a base-20 count. 20^4 is far above 20000,
// so the names are distinct, and with no digits no folding can make two groups repeat. Every group
// carries one "k=v" comment, which gives 20000 tags. The digest lambda takes its query by value
// because Digest rewrites it, so "many" stays intact for the second use.
TEST(SpareStorage, LargeStorageFreedWhenLongUnused) {
  // A text with many groups leaves large spares (and many tags a large tag list) to the
  // thread; they are reused by the next such call and freed after enough calls needed none.
  std::thread([] {
    std::string many = "select ";
    for (int i = 0; i < 20000; ++i) {
      std::string name;  // distinct names without digits: no group repeats another
      for (int j = 0, k = i; j < 4; ++j, k /= 20) name += static_cast<char>('g' + k % 20);
      many += "f(" + name + ") /* k=v */,";
    }
    auto digest = [](std::string q) {
      return Digest(std::span<char>(q.data(), q.size()), kNoLengthLimit).tags.size();
    };
    EXPECT_EQ(digest(many), 20000u);
    // A look at the spares counts as a use of them, as a call's would.
    auto large_kept = [] {
      std::vector<Pos> v = TakeSpare();
      const bool large = v.capacity() > kSpareSmall;
      GiveSpare(std::move(v));
      return large;
    };
    EXPECT_TRUE(large_kept());
    // kSpareIdleCalls small calls in a row are still not enough to free the large spares.
    for (std::uint32_t i = 0; i < kSpareIdleCalls; ++i) digest("select (1), (2) /* a=b */");
    EXPECT_TRUE(large_kept()) << "freed too early";
    EXPECT_EQ(digest(many), 20000u);
    // One call more than kSpareIdleCalls without any need for large storage frees it, leaving at
    // most small spares.
    for (std::uint32_t i = 0; i <= kSpareIdleCalls; ++i) digest("select 1");
    EXPECT_LE(TakeSpare().capacity(), kSpareSmall);
  }).join();
}

// Only named bits are printed, in a fixed order rather than bit order. 0x282 is 0x200 | 0x80 |
// 0x2, printed as insert before update. Bits such as 0x1000 have no name, so printing 0x1000 alone
// gives "".
TEST(SqlDigestFlags, String) {
  EXPECT_EQ(SqlDigestFlags(0x4008).String(), "vuraz | truncate_multi_stmt");
  EXPECT_EQ(SqlDigestFlags(0x1000).String(), "");
  EXPECT_EQ(SqlDigestFlags(0x282).String(), "mysql | strip_insert_columns | strip_update_columns");
  EXPECT_EQ(SqlDigestFlags(0x7FFFF).String(),
            "mysql | pgsql | vuraz | ansi_quotes | strip_select_columns | "
            "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
            "strip_update_columns_ontruncate | strip_select_tables_always | "
            "strip_select_tables_ontruncate | truncate_multi_stmt");
}

// Set pads the text with spaces to two bytes, so "" gives two spaces. A refused text leaves the
// previous value in place.
TEST(DelimitersFlag, SetAndString) {
  delimitersFlag f;
  EXPECT_EQ(f.String(), "= ");
  ASSERT_TRUE(f.Set("ab"));
  EXPECT_EQ(f.String(), "ab");
  ASSERT_TRUE(f.Set("|"));
  EXPECT_EQ(f.String(), "| ");
  ASSERT_TRUE(f.Set(""));
  EXPECT_EQ(f.String(), "  ");
  auto bad = f.Set("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "too many delimiters provided");
  EXPECT_EQ(f.String(), "  ");
}

// -1 taken as unsigned is larger than 2147483583, so it becomes 2147483583. 2147483584 is one
// above that and is capped too. 2048 is kept as given.
TEST(MaxDigestLength, MapsOptionValue) {
  SetMaxDigestLength(-1);
  EXPECT_EQ(LengthLimit(), 2147483583);
  SetMaxDigestLength(2147483584);
  EXPECT_EQ(LengthLimit(), 2147483583);
  SetMaxDigestLength(2048);
  EXPECT_EQ(LengthLimit(), 2048);
  SetMaxDigestLength(-1);
}

}  // namespace
}  // namespace qn::core::digest
