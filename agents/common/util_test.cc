/*
 * Checks the flag's previous-value result, that one exchange wins a race, the DSN text with and
 * without masking, and the query-identifier constants against IDFromString.
 */
#include "agents/common/util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/ident/ident.h"

namespace qn::agents::common {
namespace {

TEST(AtomicBool, SetGivesThePreviousValue) {
  auto b = NewAtomicBool(true);
  EXPECT_TRUE(b->Get());
  EXPECT_TRUE(b->Set(false));
  EXPECT_FALSE(b->Get());
  EXPECT_FALSE(b->Set(false));
  EXPECT_FALSE(b->Set(true));
  EXPECT_TRUE(b->Get());
}

// Eight threads all call Set(true) on a false flag. The exchange returns false to just one of
// them, so flips must end at 1.
TEST(AtomicBool, ExactlyOneTaskSeesTheFlip) {
  AtomicBool b(false);
  std::atomic<int> flips{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (!b.Set(true)) flips.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(flips.load(), 1);
}

TEST(LoggingDSN, MasksThePassword) {
  std::map<std::string, std::string> full = {
      {"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "9042"}, {"db", "ks"}};
  std::map<std::string, std::string> noPass = {{"user", "u"}, {"pass", ""}, {"host", "h"}};
  EXPECT_EQ(LoggingDSN(full, false), "u:s3cret@h:9042/ks");
  EXPECT_EQ(LoggingDSN(full, true), "u:****@h:9042/ks");
  EXPECT_EQ(LoggingDSN(noPass, true), "u:***@h:/");
  // With no settings every part is empty, which leaves only the separators and the mask.
  EXPECT_EQ(LoggingDSN({}, true), ":***@:/");
  EXPECT_EQ(LoggingDSN({}, false), ":@:/");
}

// Pins each constant to the identifier computed at run time, so a change on either side fails
// here.
TEST(QueryIDs, AreTheIdentifiersOfTheirTexts) {
  EXPECT_EQ(UnknownPreparedQueryID, core::ident::IDFromString("unknown prepared statement"));
  EXPECT_EQ(LoginQueryID, core::ident::IDFromString("login"));
  EXPECT_EQ(MalformedQueryID, core::ident::IDFromString("malformed query"));
  EXPECT_EQ(EmptyQueryID, core::ident::IDFromString(""));
}

}  // namespace
}  // namespace qn::agents::common
