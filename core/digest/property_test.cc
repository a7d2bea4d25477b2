// Properties over generated queries: literal values never change or appear in a digest, and
// balanced parentheses stay balanced.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/test_util.h"

namespace qn::core::digest {
namespace {

using testing::Dig;

// Builds one query. Structure comes from `shape` (the same seed gives the same statement);
// literal values come from `values` and are recorded so the test can look for them.
class QueryGen {
 public:
  // Both seeds feed separate engines, so two generators with the same shape_seed and different
  // value_seed build the same statement with different literals, as long as every structural
  // choice goes through Pick and every literal through Val.
  QueryGen(std::uint32_t shape_seed, std::uint32_t value_seed, bool cql)
      : shape_(shape_seed), values_(value_seed), cql_(cql) {}

  std::string Query() {
    // Pick(5) in CQL mode yields only cases 0 to 4, so the nested-subquery statement in the
    // default case is built only without CQL.
    switch (Pick(cql_ ? 5 : 6)) {
      case 0:
        return Select();
      case 1:
        // In CQL mode the insert ends in a TTL number; otherwise Rows appends between zero and
        // three more tuples, a count drawn from values, so the two generators of one shape may
        // differ in row count and the digest must fold that away.
        return "INSERT INTO " + Table() + " (a, b, c) VALUES (" + Lit() + ", " + Lit() + ", " +
               Lit() + ")" + (cql_ ? " USING TTL " + Num() : Rows());
      case 2:
        return "UPDATE " + Table() + (cql_ ? " USING TTL " + Num() : "") + " SET a = " + Lit() +
               ", b = " + Lit() + " WHERE " + Cond(1);
      case 3:
        return "DELETE FROM " + Table() + " WHERE id IN (" + List() + ")";
      case 4:
        return Select() + " /* app=web */";
      default:
        return "SELECT a FROM t WHERE b = (SELECT c FROM u WHERE " + Cond(2) + ") AND " + Cond(1);
    }
  }

  const std::vector<std::string>& markers() const { return markers_; }

 private:
  // Drawing from shape_ here keeps a choice the same in both generators of one shape; a structural
  // choice drawn through Val would let them build different statements and make the digest
  // comparison fail.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(shape_); }
  int Val(int n) { return std::uniform_int_distribution<int>(0, n - 1)(values_); }

  std::string Table() {
    static const char* kTables[] = {"users", "ks.events", "orders", "t"};
    return kTables[Pick(4)];
  }
  std::string Num() { return std::to_string(1 + Val(1000000)); }
  // kind_by_value: inside lists, whose length is a value, the kinds are values too.
  std::string Lit(bool kind_by_value = false) {
    // CQL adds kinds 6 (uuid) and 7 (a $$ string); without CQL only the first six kinds are drawn.
    const int kinds = cql_ ? 8 : 6;
    switch (kind_by_value ? Val(kinds) : Pick(kinds)) {
      case 0:
        return Num();
      case 1:
        return "-" + Num();
      case 2:
        return std::to_string(Val(1000)) + "." + std::to_string(Val(1000));
      case 3:
        return std::to_string(1 + Val(9)) + "e" + std::to_string(Val(30));
      case 4:
        return Str();
      case 5:
        // An even count from 2 to 16 hex digits.
        return "0x" + Hex(2 + 2 * Val(8));
      case 6:
        return Uuid();
      default:
        // The $$ body holds a closing parenthesis, a semicolon and both comment openers, all of
        // which the digest must take as string content.
        return "$$" + Marked() + " ) ; -- /* $$";
    }
  }
  std::string Hex(int n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += kHex[Val(16)];
    return s;
  }
  std::string Uuid() { return Hex(8) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(12); }
  // Literal text that no digest may contain.
  std::string Marked() {
    std::string m = "zq";
    // Letters run from 'g' to 'z', so a marker holds neither a decimal nor a hex digit, and the
    // "zq" start keeps it apart from the generator's one-letter column names.
    for (int i = 0; i < 4; ++i) m += static_cast<char>('g' + Val(20));
    markers_.push_back(m);
    return m;
  }
  std::string Str() {
    // Each nonempty tail puts inside the quotes text that would be structure outside them: a
    // doubled quote, an open or close parenthesis, a semicolon, comment openers, a backslash
    // before a quote.
    static const char* kTails[] = {"", " it''s", " (a", "); drop", " -- x", " /* y */", "\\'q"};
    return "'" + Marked() + kTails[Val(7)] + "'";
  }
  std::string List() {
    std::string s = Lit(true);
    const int n = Val(6);  // the length of a list is a value too: lists fold
    for (int i = 0; i < n; ++i) s += ", " + Lit(true);
    return s;
  }
  std::string Rows() {
    std::string s;
    const int n = Val(4);
    // Every tuple has three literals whose kinds come from values, like list elements.
    for (int i = 0; i < n; ++i) s += ", (" + Lit(true) + ", " + Lit(true) + ", " + Lit(true) + ")";
    return s;
  }
  std::string Cond(int depth) {
    static const char* kOps[] = {" = ", " < ", " >= ", " != ", " <> ", "="};
    // At depth 0 only the three leaf forms (cases 0 to 2) are drawn, so the recursion ends;
    // Cond(2) nests at most two levels of OR, AND or IN-subquery.
    switch (Pick(depth > 0 ? 6 : 3)) {
      case 0:
        return "a" + std::string(kOps[Pick(6)]) + Lit();
      case 1:
        return "b IN (" + List() + ")";
      case 2:
        return "f(c, " + Lit() + ") > " + Lit();
      case 3:
        return "(" + Cond(depth - 1) + " OR " + Cond(depth - 1) + ")";
      case 4:
        return Cond(depth - 1) + " AND " + Cond(depth - 1);
      default:
        return "d IN (SELECT e FROM v WHERE " + Cond(depth - 1) + ")";
    }
  }
  std::string Select() {
    std::string q = "SELECT a, b FROM " + Table() + " WHERE " + Cond(2);
    // Whether LIMIT appears is structural; only its number is a value.
    if (Pick(2)) q += " LIMIT " + Num();
    return q;
  }

  std::mt19937 shape_, values_;
  bool cql_;
  std::vector<std::string> markers_;
};

// Every byte is counted, quoted text included, and the walk returns false as soon as a ')' has no
// open '(' before it.
bool Balanced(std::string_view s) {
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0;
}

TEST(DigestProperty, LiteralValuesNeitherChangeNorAppearInTheDigest) {
  for (std::uint32_t flags : {0u, kCQL}) {
    for (std::uint32_t shape = 0; shape < 2000; ++shape) {
      // The value seeds shape*7+1 and shape*7+2 differ for every shape, so the two queries share
      // structure but not literals.
      QueryGen a(shape, shape * 7 + 1, flags == kCQL), b(shape, shape * 7 + 2, flags == kCQL);
      const std::string qa = a.Query(), qb = b.Query();
      const auto da = Dig(flags, qa), db = Dig(flags, qb);
      // Equal digests show that no literal value, list length or row count leaked into the output.
      ASSERT_EQ(da.digest, db.digest) << "flags " << flags << "\n" << qa << "\n" << qb;
      EXPECT_EQ(da.verb, db.verb);
      for (const auto& m : a.markers()) {
        ASSERT_EQ(da.digest.find(m), std::string::npos) << qa << "\n" << da.digest;
      }
      // None of the generator's table, column, keyword or comment text contains a digit, so a
      // digit in the digest could only come from a literal.
      for (char c : da.digest) ASSERT_FALSE(c >= '0' && c <= '9') << qa << "\n" << da.digest;
    }
  }
}

TEST(DigestProperty, BalancedParenthesesStayBalanced) {
  for (std::uint32_t flags : {0u, kCQL}) {
    for (std::uint32_t shape = 0; shape < 2000; ++shape) {
      // The shape seed is shifted by 1000 so that this test's statements are not the ones built in
      // the test above.
      QueryGen g(shape + 1000, shape, flags == kCQL);
      const std::string q = g.Query();
      const auto d = Dig(flags, q);
      // Literals can hold an unmatched parenthesis, so the raw query need not pass Balanced; the
      // digest must, because those literals are gone from it.
      ASSERT_TRUE(Balanced(d.digest)) << q << "\n" << d.digest;
    }
  }
}

}  // namespace
}  // namespace qn::core::digest
