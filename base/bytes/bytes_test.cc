/*
 * Checks that Reader reads back, field for field, what Writer wrote big-endian, and that reads
 * past the end fail without moving the position.
 */
#include "base/bytes/bytes.h"

#include <gtest/gtest.h>

namespace qn::bytes {
namespace {

TEST(Bytes, RoundTripBigEndian) {
  std::string buf;
  Writer w(buf);
  w.U8(7);
  w.U16BE(0x0102);
  w.U32BE(0xdeadbeef);
  w.U64BE(0x0102030405060708ULL);
  w.F64BE(-2.5);
  w.Append("xy");
  // Byte 0 holds the U8, so bytes 1 and 2 are the U16 written most significant first.
  EXPECT_EQ(buf.substr(1, 2), std::string("\x01\x02", 2));
  Reader r(buf);
  EXPECT_EQ(*r.U8(), 7);
  EXPECT_EQ(*r.U16BE(), 0x0102);
  EXPECT_EQ(*r.U32BE(), 0xdeadbeefu);
  EXPECT_EQ(*r.U64BE(), 0x0102030405060708ULL);
  EXPECT_EQ(*r.F64BE(), -2.5);
  EXPECT_EQ(*r.String(2), "xy");
  EXPECT_TRUE(r.Empty());
}

TEST(Bytes, ShortReadsAreErrorsAndConsumeNothing) {
  Reader r(std::string_view("\x01\x02\x03", 3));
  EXPECT_FALSE(r.U32BE().has_value());
  EXPECT_EQ(r.Pos(), 0u);
  EXPECT_EQ(r.U32BE().error().message(), "short data: need 4 bytes at offset 0, have 3");
  EXPECT_FALSE(r.Bytes(static_cast<size_t>(-1)).has_value());
  EXPECT_EQ(*r.U16BE(), 0x0102);
  // After U16BE one byte remains, so skipping two fails.
  EXPECT_FALSE(r.Skip(2).has_value());
}

}  // namespace
}  // namespace qn::bytes
