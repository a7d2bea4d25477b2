/*
 * Checks that Offset::Reset zeroes both positions, that each sync mode gets its name from String,
 * that the out-of-range value 3 gives an empty name, and that the table holds three entries.
 */
#include "agents/proto/tcp/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace qn::agents::proto::tcp::sniffer {
namespace {

TEST(Offset, ResetClearsBothPositions) {
  Offset o{7, 1234};
  o.Reset();
  EXPECT_EQ(o, (Offset{0, 0}));
}

TEST(CapSyncMode, Names) {
  EXPECT_EQ(String(CapSyncMode::kSync), "sync");
  EXPECT_EQ(String(CapSyncMode::kAsync), "async");
  EXPECT_EQ(String(CapSyncMode::kAuto), "auto");
  EXPECT_EQ(String(static_cast<CapSyncMode>(3)), "");
  EXPECT_EQ(CapSyncModeNames().size(), 3u);
}

}  // namespace
}  // namespace qn::agents::proto::tcp::sniffer
