/*
 * Checks that Rand gives lower-case hex of twice the byte count, an empty string for zero bytes,
 * and no repeats among 1000 identifiers.
 */
#include "core/uuid/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace qn::core::uuid {
namespace {

TEST(Rand, LowerCaseHexOfTheRequestedLength) {
  EXPECT_THAT(Rand(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(Rand(4), ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(Rand(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qn::core::uuid
