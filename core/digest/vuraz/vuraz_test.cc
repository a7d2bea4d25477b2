/*
 * Shows the CQL flag at work: the UUID and bare null become placeholders, app=web becomes a tag,
 * and the trailing // comment is dropped, even with no other CQL syntax.
 */
#include "core/digest/vuraz/vuraz.h"

#include <gtest/gtest.h>

#include <string>

namespace qn::core::digest::vuraz {
namespace {

TEST(CustomDigest, AddsTheCqlDialect) {
  std::string q =
      "SELECT * FROM ks.users WHERE id = 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 AND name = null "
      "/* app=web */ // trailing note";
  DigestResult r = CustomDigest(q, 0);
  EXPECT_EQ(r.digest, "select * from ks.users where id=? and name=?");
  EXPECT_EQ(r.verb, "select");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app", "web"}}));
  std::string plain = "select null // x";
  EXPECT_EQ(CustomDigest(plain, 0).digest, "select ?");
}

}  // namespace
}  // namespace qn::core::digest::vuraz
