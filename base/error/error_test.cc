/*
 * Tests the error helpers: failures pass up unchanged through QN_ASSIGN_OR_RETURN or with a prefix
 * through QN_TRY_CTX, absent errors print "<nil>", and Key and Wrap keep the code.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

Result<int> half(int v) {
  if (v % 2) return Errf("odd value {}", v);
  return v / 2;
}

// For 6, half gives 3 and the second half fails, so quarter returns "odd value 3" with no context
// added.
Result<int> quarter(int v) {
  QN_ASSIGN_OR_RETURN(int h, half(v));
  QN_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Status check(int v) {
  QN_TRY_CTX(half(v), "check");
  return Ok();
}

TEST(Error, PropagatesWithContext) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd value 3");
  EXPECT_EQ(check(3).error().message(), "check: odd value 3");
  EXPECT_TRUE(check(2).has_value());
}

TEST(Error, AbsentErrorPrintsNil) {
  EXPECT_EQ(ErrText(std::optional<Error>{}), "<nil>");
  EXPECT_EQ(ErrText(Result<int>(1)), "<nil>");
  EXPECT_EQ(ErrText(Result<int>(Err("x"))), "x");
}

TEST(Error, KeyPrefersCode) {
  EXPECT_EQ(Error("dial tcp: refused", "ECONNREFUSED").Key(), "ECONNREFUSED");
  EXPECT_EQ(Error("plain").Key(), "plain");
  EXPECT_EQ(Error("a", "c").Wrap("ctx").code(), "c");
}

}  // namespace
}  // namespace qn
