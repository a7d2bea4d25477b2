/*
 * Tests the gob Decoder against streams built by hand or taken from Go's documented Point example.
 * Small helpers encode gob's unsigned and signed integers, strings, length-prefixed messages, and
 * slice and record definitions. One test decodes the example stream both whole and byte by byte.
 * Another checks that Skip consumes exactly one value. A table of malformed streams is then run
 * through NextValue and Skip, and each must fail with an error containing the expected text.
 */
#include "base/gob/gob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::gob {
namespace {

// Hand-made stream pieces.
std::string U(uint64_t v) {
  // Values below 0x80 take one byte. Larger ones are written as big-endian bytes with no leading
  // zeros, after a byte holding the negated count. For example, U(300) gives 01 2c with the prefix
  // 256-2 = 0xfe, so fe 01 2c.
  if (v < 0x80) return std::string(1, static_cast<char>(v));
  std::string b;
  // v is at least 0x80 here, so the loop runs at least once, and inserting at the front makes the
  // result big-endian.
  while (v) {
    b.insert(b.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  return std::string(1, static_cast<char>(256 - b.size())) + b;
}
std::string I(int64_t v) {
  // The sign goes into the low bit: v >= 0 becomes v<<1, and a negative v becomes (~v<<1)|1. For
  // example, I(-65) gives ~(-65) = 64, then 129, which encodes as ff 81 (the definition ID at the
  // start of kPoint); I(65) gives 130, which is ff 82.
  return U(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}
std::string S(const std::string& s) { return U(s.size()) + s; }
// Every message, definition or value, is preceded by its body length.
std::string Msg(const std::string& body) { return U(body.size()) + body; }
// Definition of a slice type whose element is elem.
std::string SliceDef(TypeId id, TypeId elem) {
  // After the negative ID, field delta 2 picks the slice kind. It holds a common part (empty name,
  // then the ID) and the element ID, and each nested group is closed by a 0.
  return Msg(I(-id) + U(2) + U(1) + U(1) + S("") + U(1) + I(id) + U(0) + U(1) + I(elem) + U(0) +
             U(0));
}
// Definition of a record type.
std::string StructDef(TypeId id, const std::string& name,
                      const std::vector<std::pair<std::string, TypeId>>& fields) {
  std::string f;
  for (const auto& [n, t] : fields) f += U(1) + S(n) + U(1) + I(t) + U(0);
  // Field delta 3 picks the record kind. After the common part with name and ID comes the field
  // list: a count, then each field as name and type ID, each closed by 0.
  return Msg(I(-id) + U(3) + U(1) + U(1) + S(name) + U(1) + I(id) + U(0) + U(1) + U(fields.size()) +
             f + U(0) + U(0));
}

// The example of Go's package documentation: Point{22, 33} sent twice.
const std::string kPoint = std::string(
    "\x1f\xff\x81\x03\x01\x01\x05Point\x01\xff\x82\x00\x01\x02\x01\x01X\x01\x04\x00\x01\x01Y"
    "\x01\x04\x00\x00\x00\x07\xff\x82\x01\x2c\x01\x42\x00\x07\xff\x82\x01\x2c\x01\x42\x00",
    48);

TEST(Gob, DocumentedExampleDecodesWholeAndByteByByte) {
  // Step 1 with a 16-byte buffer makes every message arrive across many reads and fills.
  for (size_t step : {SIZE_MAX, size_t{1}}) {
    Reader r(MemorySource(kPoint, step), 16);
    Decoder d(r);
    for (int i = 0; i < 2; ++i) {
      auto id = d.NextValue();
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, 65);
      // The wire fields are X and Y. X has no local match, so it maps to -1, and Y maps to index 0
      // of names.
      const std::string_view names[] = {"Y", "Z"};
      auto m = d.MatchFields(*id, names, "Local");
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, (std::vector<int>{-1, 0}));
      // The value body is field delta 1 (X), then 0x2c (44, which halves to 22), delta 1 (Y), then
      // 0x42 (66, which halves to 33), and a 0 that ends the record.
      EXPECT_EQ(d.Uint().value(), 1u);
      EXPECT_EQ(d.Int().value(), 22);
      EXPECT_EQ(d.Uint().value(), 1u);
      EXPECT_EQ(d.Int().value(), 33);
      EXPECT_EQ(d.Uint().value(), 0u);
    }
    // After the two values the stream ends exactly at a message boundary, so the next call fails
    // with "EOF".
    auto end = d.NextValue();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "EOF");
  }
}

TEST(Gob, SkipPassesOverAWholeValue) {
  Reader r(MemorySource(kPoint));
  Decoder d(r);
  ASSERT_TRUE(d.NextValue());
  ASSERT_TRUE(d.Skip(65));
  // Skip reads through the record's closing 0, leaving nothing of the message.
  EXPECT_EQ(d.Left(), 0u);
}

// Streams that must fail with the given text in the error, without reading past limits.
TEST(Gob, MalformedStreamsFailWithAClearError) {
  // A slice whose element is its own type; each U(1) is a count of one, so the value nests 100000
  // levels and trips the depth limit.
  std::string deep = SliceDef(65, 65);
  {
    std::string v = I(65);
    for (int i = 0; i < 100000; ++i) v += U(1);
    v += U(0);
    deep += Msg(v);
  }
  std::string many;
  // 1001 distinct definitions is one more than kMaxTypes.
  for (int i = 0; i < 1001; ++i) many += SliceDef(65 + i, kInt);
  std::string fat;
  // Three 400000-byte names together pass the 1 MiB definition-byte limit.
  for (int i = 0; i < 3; ++i) fat += StructDef(65 + i, std::string(400000, 'n'), {{"A", kInt}});
  // A definition declaring two million fields, each an empty one byte: past the definition
  // limit before any of them is read.
  const std::string wide =
      Msg(I(-65) + U(3) + U(2) + U(2u << 20) + std::string(2u << 20, '\0') + U(0) + U(0));
  // Half a million empty fields: within the definition bytes, but some 20 MiB in memory.
  const std::string wide_held =
      Msg(I(-65) + U(3) + U(2) + U(500000) + std::string(500000, '\0') + U(0) + U(0));
  // A text in an interface field whose type ID comes in the next message with no
  // definition between: Go's encoder never splits a value there.
  const std::string split = StructDef(65, "T", {{"X", kInterface}}) +
                            Msg(I(65) + U(1) + S("string")) +
                            Msg(I(kString) + U(3) + U(0) + S("a") + U(0));
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  };
  const Case cases[] = {
      {"clean end", "", "EOF"},
      {"field count beyond the definition limit", wide,
       "field count 2097152 exceeds the type definition limit of 1048576 bytes"},
      {"fields holding more than the held limit", wide_held,
       "type definitions hold more than 8388608 bytes"},
      {"interface value split without a definition", split,
       "unexpected end of message in an interface value"},
      {"cut inside a length", std::string("\xfe\x01", 2), "unexpected EOF in a message length"},
      {"cut inside a message", kPoint.substr(0, 20), "unexpected EOF after 19 of 31 bytes"},
      {"cut after the definitions", kPoint.substr(0, 32), "unexpected EOF at offset 32"},
      {"length 2^40", U(uint64_t{1} << 40) + std::string(1024, 'x'), "exceeds the limit"},
      {"length 2^64-1", U(~uint64_t{0}) + "x", "exceeds the limit"},
      {"length 64 MiB", U(64u << 20) + std::string(1024, 'x'), "exceeds the limit"},
      {"nine-byte length", std::string("\xf7") + std::string(9, '\x01'), "bad message length"},
      {"empty message", U(0), "empty message"},
      {"undefined value type", Msg(I(66) + U(0)), "type ID 66 not defined"},
      {"reserved definition", SliceDef(20, kInt) + Msg(I(20) + U(0)), "reserved type ID 20"},
      {"redefinition", SliceDef(65, kInt) + SliceDef(65, kInt), "type ID 65 defined twice"},
      {"forward reference never defined", SliceDef(65, 70) + Msg(I(65) + U(0)),
       "type ID 65 refers to type ID 70, not defined"},
      {"bad definition field", Msg(I(-65) + U(9)), "bad field number in a type definition"},
      {"two kinds", Msg(I(-65) + U(2) + U(0) + U(1) + U(0) + U(0)), "defined as two kinds"},
      {"extra data after a definition",
       Msg(I(-65) + U(2) + U(1) + U(1) + S("") + U(0) + U(1) + I(kInt) + U(0) + U(0) + "x"),
       "extra data after a type definition"},
      {"field count beyond the message", Msg(I(-65) + U(3) + U(2) + U(uint64_t{1} << 40)),
       "field count 1099511627776 exceeds the message"},
      {"1001 definitions", many, "more than 1000 type definitions"},
      {"1 MiB of definitions", fat, "type definitions exceed 1048576 bytes"},
      {"values 100000 deep", deep, "values nested deeper than 1000 levels"},
      {"count 2^40", SliceDef(65, kInt) + Msg(I(65) + U(uint64_t{1} << 40) + U(0)),
       "count 1099511627776 exceeds"},
      {"bad field delta", kPoint.substr(0, 32) + Msg(I(65) + U(3) + U(4) + U(0)),
       "bad field delta 3"},
      {"huge field delta", kPoint.substr(0, 32) + Msg(I(65) + U(~uint64_t{0}) + U(0)),
       "bad field delta"},
      {"byte count beyond the message",
       StructDef(65, "T", {{"S", kString}}) + Msg(I(65) + U(1) + U(1000) + "ab"),
       "byte count 1000 exceeds"},
  };
  for (const auto& c : cases) {
    Reader r(MemorySource(c.stream));
    Decoder d(r);
    Status st = Ok();
    // At most 10 values per stream, stopping at the first failure; only the error text is checked,
    // not which call failed.
    for (int i = 0; i < 10 && st; ++i) {
      auto id = d.NextValue();
      if (!id) {
        st = Err(id.error());
        break;
      }
      st = d.Skip(*id);
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos)
        << c.name << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace qn::gob
