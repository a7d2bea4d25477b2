/*
 * Table tests of column, table and condition stripping run through Dig, each with its own digest
 * length limit. Other tests check SetColumnStripRegexp's errors and buildTablesText on its own.
 * DigestTest's TearDown puts the expressions and other settings back after each test, so one
 * test's expressions do not reach the next.
 */
#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/test_util.h"

namespace qn::core::digest {
namespace {

using testing::Dig;
using testing::DigestTest;

// One digest run: the flags, the limit given to SetMaxDigestLength (-1 for none), the query, and
// the expected digest and truncation.
struct Case {
  std::uint32_t flags;
  std::int64_t limit;
  std::string in;
  std::string want;
  bool truncated = false;
};

// A limit stays set from case to case; the reset to -1 at the end keeps it from reaching the next
// test.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SetMaxDigestLength(c.limit);
    auto o = Dig(c.flags, c.in);
    EXPECT_EQ(o.digest, c.want) << std::hex << c.flags << std::dec << " L=" << c.limit << ": "
                                << c.in;
    EXPECT_EQ(o.truncated, c.truncated) << c.in;
  }
  SetMaxDigestLength(-1);
}

// Short lists stay: "select a, b" and "update t set a = 1" are kept, while four or more columns
// are replaced. The 0x40 rows strip only when the limit cuts the digest. An unended list of three
// columns is dropped outright, but one of five ends in the placeholder.
TEST_F(DigestTest, StripColumnsByFlag) {
  Check({
      {0x20, -1, "select a, b, c, d, e from t where x = 1", "select <columns> from t where x=?"},
      {0x20, -1, "select a, b from t where x = 1", "select a, b from t where x=?"},
      {0x20, -1, "select a, b, c, d, e", "select <columns>"},
      {0x20, -1, "select a, b, c", "select"},
      {0x20, -1, "select a, b, c, d from t; select e, f, g, h from u",
       "select <columns> from t; select <columns> from u"},
      {0x20, -1, "explain select a, b, c, d from t", "explain select <columns> from t"},
      {0x20, -1, "with x as (select 1) select a, b, c, d from t",
       "with x as (select ?) select a, b, c, d from t"},
      {0x20, -1, "select a, (select b from c), d, e from t", "select <columns> from t"},
      {0x40, -1, "select a, b, c, d from t", "select a, b, c, d from t"},
      {0x40, 22, "select a, b, c, d from t", "select <columns> from", true},
      {0x80, -1, "update t set a = 1, b = 2, c = 3 where id = 4",
       "update t set <columns> where id=?"},
      {0x80, -1, "update t set a = 1 where id = 4", "update t set a=? where id=?"},
      {0x200, -1, "insert into t (a,b) values (1,2)", "insert into t (...)"},
      {0x200, 20, "insert into t (a,b) values (1,2)", "insert into t (...)"},
      // The limit left no room for the placeholder: the digest was cut.
      {0x200, 16, "insert into t (a,b) values (1,2)", "insert into t (", true},
      {0x200, -1, "insert into t values (1,2)", "insert into t values (...)"},
      {0x200, -1, "insert into t set a = 1, b = 2", "insert into t set <columns>"},
      {0x200, -1, "select a from t where b in (1)", "select a from t where b in (?)"},
  });
  // The stripped insert still reports its verb.
  EXPECT_EQ(Dig(0x200, "insert into t (a,b) values (1,2)").verb, "insert");
}

// The expression is matched against the digest text, not the query, so "from t" hits and "from u"
// does not. The insert expression "values" misses the INSERT ... SET row, so its columns are kept.
TEST_F(DigestTest, StripColumnsByExpression) {
  ASSERT_TRUE(SetColumnStripRegexp("from t"));
  Check({{0, -1, "select a, b, c, d from t where x = 1", "select <columns> from t where x=?"}});
  ASSERT_TRUE(SetColumnStripRegexp("from u"));
  Check({{0, -1, "select a, b, c, d from t where x = 1", "select a, b, c, d from t where x=?"}});
  ASSERT_TRUE(SetColumnStripRegexp("values", {"insert"}));
  Check({{0, -1, "insert into t (a, b) values (1, 2)", "insert into t (...)"},
         {0, -1, "insert into u set a = 1, b = 2", "insert into u set a=?, b=?"}});
  ASSERT_TRUE(SetColumnStripRegexp("set", {"update"}));
  Check({{0, -1, "update t set a = 1, b = 2, c = 3 where id = 4",
          "update t set <columns> where id=?"}});
}

// "a(" is compiled for insert first and fails there, so select keeps "from t". Next, select is set
// to "x" before "delete" fails, so only the query on table x is stripped. An empty expression
// clears all three.
TEST_F(DigestTest, SetColumnStripRegexpErrors) {
  ASSERT_TRUE(SetColumnStripRegexp("from t"));
  auto st = SetColumnStripRegexp("a(");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
  // The insert expression failed first: select and update are left as they were.
  Check({{0, -1, "select a, b, c, d from t", "select <columns> from t"}});
  st = SetColumnStripRegexp("x", {"select", "delete"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported verb: delete");
  Check({{0, -1, "select a, b, c, d from t", "select a, b, c, d from t"},
         {0, -1, "select a, b, c, d from x", "select <columns> from x"}});
  ASSERT_TRUE(SetColumnStripRegexp(""));
  Check({{0, -1, "select a, b, c, d from x", "select a, b, c, d from x"}});
}

// Tables and conditions give way only to a shorter placeholder: three short table names and a
// single condition stay, and a subquery in table position shows as "...".
TEST_F(DigestTest, StripTablesAndConditions) {
  Check({
      {0x8000, -1, "select a from (select b from c) x join d where y = 1",
       "select a from <tables: d, ...> where y=?"},
      {0x8000, -1, "select a from t1 join t2 join t3 join t4",
       "select a from <tables: t?, t?, t?, t?>"},
      {0x8000, -1, "select a from zeta join alpha join mid where x = 1",
       "select a from zeta join alpha join mid where x=?"},
      {0x20000, -1, "select a from t where x = 1 and y = 2", "select a from t where <conditions>"},
      {0x20000, -1, "select a from t where x = 1 and y = 2 and z = 3 limit 1",
       "select a from t where <conditions> limit ?"},
      {0x20000, -1, "select a from t where x = 1", "select a from t where x=?"},
      {0x20020, -1, "select a, b, c, d from t where x = 1 and y = 2 and z = 3 limit 1",
       "select <columns> from t where <conditions> limit ?"},
  });
}

// Names come out sorted, "..." goes last, and no names at all give " <tables> ".
TEST(BuildTablesText, Forms) {
  EXPECT_EQ(buildTablesText({"b", "a"}, 2), " <tables: a, b> ");
  EXPECT_EQ(buildTablesText({"...", "d"}, 4), " <tables: d, ...> ");
  EXPECT_EQ(buildTablesText({}, 0), " <tables> ");
}

}  // namespace
}  // namespace qn::core::digest
