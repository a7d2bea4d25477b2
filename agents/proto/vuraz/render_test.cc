// Bound values rendered as CQL literals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "agents/proto/vuraz/cql.h"
#include "agents/proto/vuraz/cqltest/cqltest.h"

namespace qn::agents::proto::vuraz {
namespace {

using cqltest::fromHex;

// Wraps bytes as a present value, the only kind that reaches the type switch.
boundValue val(std::string_view b) { return {b, valueType::kBytes}; }

// Decimal 00000003 85 has unscaled -123; three digits equal the scale, giving "-0.123". f4 is -12,
// two digits against scale 3, giving "-12E-3". Timestamp 7fff...ff reaches year 292278994, and
// 8000...00 reaches a negative year, through the floor arithmetic.
TEST(Build, Table) {
  const std::string s98(98, 'a'), s99(99, 'b');
  const std::string b49(49, '\xab'), b50(50, '\xcd');
  struct {
    fieldType t;
    std::string bytes;
    std::string want;
  } cases[] = {
      {kTypeCustom, "abc", "<!custom len=3>"},
      {kTypeVarchar, "O'Neil\\x", "'O\\'Neil\\\\x'"},
      {kTypeAscii, "", "''"},
      {kTypeText, s98, "'" + s98 + "'"},
      {kTypeText, s99, "'" + std::string(96, 'b') + "..'"},
      // The cut never splits a UTF-8 sequence: 2, 3 and 4 bytes across byte 96, one ending at
      // it, and bytes that are no sequence at all (cut at most three bytes early).
      {kTypeText, std::string(95, 'c') + "\u00e9" + std::string(9, 'c'),
       "'" + std::string(95, 'c') + "..'"},
      {kTypeText, std::string(94, 'c') + "\u20ac" + std::string(9, 'c'),
       "'" + std::string(94, 'c') + "..'"},
      {kTypeText, std::string(95, 'c') + "\u20ac" + std::string(9, 'c'),
       "'" + std::string(95, 'c') + "..'"},
      {kTypeText, std::string(93, 'c') + "\U0001F600" + std::string(9, 'c'),
       "'" + std::string(93, 'c') + "..'"},
      {kTypeText, std::string(94, 'c') + "\u00e9" + std::string(9, 'c'),
       "'" + std::string(94, 'c') + "\u00e9..'"},
      {kTypeText, std::string(99, '\x80'), "'" + std::string(93, '\x80') + "..'"},
      {kTypeVarchar, std::string(97, '\'') + "xy",
       "'" +
           [] {
             // 97 quotes plus "xy" is 99 bytes, so it is cut to 96 quotes, each escaped as \' and
             // followed by "..".
             std::string e;
             for (int i = 0; i < 96; ++i) e += "\\'";
             return e;
           }() +
           "..'"},
      {kTypeBlob, "", "''"},
      {kTypeBlob, "\x01\xff", "0x01ff"},
      {kTypeBlob, b49,
       "0x" +
           [] {
             // 49 bytes is under the 50-byte limit, so all 49 appear as hex.
             std::string h;
             for (int i = 0; i < 49; ++i) h += "ab";
             return h;
           }()},
      {kTypeBlob, b50,
       "0x" +
           [] {
             // 50 bytes reaches the limit: 48 are shown, then "..".
             std::string h;
             for (int i = 0; i < 48; ++i) h += "cd";
             return h;
           }() +
           ".."},
      {kTypeInt, fromHex("fffe"), "-2"},
      {kTypeInt, fromHex("0000000005"), "<!type=09 len=5>"},
      {kTypeInt, fromHex("7fffffff"), "2147483647"},
      {kTypeInt, fromHex("800000"), "-8388608"},
      {kTypeInt, "", "0"},
      {kTypeBigint, fromHex("8000000000000000"), "-9223372036854775808"},
      {kTypeCounter, fromHex("ff"), "-1"},
      {kTypeTinyint, fromHex("7f"), "127"},
      {kTypeSmallint, fromHex("000000000000"), "<!type=13 len=6>"},
      {kTypeTime, fromHex("0000000000000001"), "1"},
      {kTypeVarint, fromHex("80 0000000000000000"), "-2361183241434822606848"},
      {kTypeVarint, "", "0"},
      {kTypeVarint, fromHex("00ff"), "255"},
      {kTypeVarint, fromHex("ff7f"), "-129"},
      {kTypeVarint, std::string(64, '\xff'), "-1"},
      {kTypeVarint, std::string(65, '\x01'), "<!type=0e len=65>"},
      {kTypeBoolean, fromHex("00"), "false"},
      {kTypeBoolean, fromHex("02"), "true"},
      {kTypeBoolean, fromHex("0001"), "<!type=04 len=2>"},
      {kTypeDecimal, fromHex("00000003 85"), "-0.123"},
      {kTypeDecimal, fromHex("00000003 f4"), "-12E-3"},
      {kTypeDecimal, fromHex("00000002 3039"), "123.45"},
      {kTypeDecimal, fromHex("00000003 05"), "5E-3"},
      {kTypeDecimal, fromHex("fffffffe 05"), "5E2"},
      {kTypeDecimal, fromHex("00000000 05"), "5"},
      {kTypeDecimal, fromHex("00000001 05"), "0.5"},
      {kTypeDecimal, fromHex("00000002"), "0"},
      {kTypeDecimal, fromHex("80000000 01"), "1E2147483648"},
      {kTypeDecimal, fromHex("000001"), "<!type=06 len=3>"},
      {kTypeDecimal, std::string(4, '\0') + std::string(65, '\x01'), "<!type=06 len=69>"},
      {kTypeDouble, fromHex("412e848000000000"), "1e+06"},
      {kTypeDouble, fromHex("40fe240000000000"), "123456"},
      {kTypeDouble, fromHex("3f1a36e2eb1c432d"), "0.0001"},
      {kTypeDouble, fromHex("3ee4f8b588e368f1"), "1e-05"},
      {kTypeDouble, fromHex("7ff8000000000000"), "NaN"},
      {kTypeDouble, fromHex("fff0000000000000"), "-Inf"},
      {kTypeDouble, fromHex("3ff00000"), "<!type=07 len=4>"},
      {kTypeFloat, fromHex("3dcccccd"), "0.1"},
      {kTypeFloat, fromHex("7f800000"), "+Inf"},
      {kTypeTimestamp, fromHex("0000000000000000"), "'1970-01-01T00:00:00Z'"},
      {kTypeTimestamp, fromHex("00000000000005dc"), "'1970-01-01T00:00:01.5Z'"},
      {kTypeTimestamp, fromHex("ffffffffffffffff"), "'1969-12-31T23:59:59.999Z'"},
      {kTypeTimestamp, fromHex("000000e8d4a51000"), "'2001-09-09T01:46:40Z'"},
      {kTypeTimestamp, fromHex("7fffffffffffffff"), "'292278994-08-17T07:12:55.807Z'"},
      {kTypeTimestamp, fromHex("8000000000000000"), "'-292275055-05-16T16:47:04.192Z'"},
      {kTypeUuid, fromHex("00112233445566778899aabbccddeeff"),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {kTypeTimeuuid, fromHex("0011"), "<!type=0f len=2>"},
      {kTypeInet, fromHex("7f000001"), "'127.0.0.1'"},
      {kTypeInet, fromHex("00000000000000000000ffff0a000001"), "'10.0.0.1'"},
      {kTypeInet, fromHex("00000000000000000000000000000001"), "'::1'"},
      {kTypeInet, fromHex("00000000000000000000000000000000"), "'::'"},
      {kTypeInet, fromHex("20010db8000000010000000000000001"), "'2001:db8:0:1::1'"},
      {kTypeInet, fromHex("20010db8000000000001000000000000"), "'2001:db8:0:0:1::'"},
      {kTypeInet, fromHex("00000000000000000000000001020304"), "'::102:304'"},
      {kTypeInet, fromHex("20010db8000100020003000400050006"), "'2001:db8:1:2:3:4:5:6'"},
      {kTypeInet, fromHex("20010db800000001000100010001ffff"), "'2001:db8:0:1:1:1:1:ffff'"},
      {kTypeInet, fromHex("0102"), "<!type=10 len=2>"},
      {kTypeDate, "", "0"},
      {kTypeDate, fromHex("80000000"), "'1970-01-01'"},
      {kTypeDate, fromHex("7fffffff"), "'1969-12-31'"},
      {kTypeDate, fromHex("80002bd1"), "'2000-09-17'"},
      {kTypeDate, fromHex("00000000"), "'-5877641-06-23'"},
      {kTypeDate, fromHex("ffffffff"), "'5881580-07-11'"},
      {kTypeDate, fromHex("7fff9c21"), "'1900-01-01'"},
      {kTypeDate, fromHex("000000"), "<!type=11 len=3>"},
      {kTypeList, "x", "list<!>"},
      {kTypeMap, "", "map<!,!>"},
      {kTypeSet, "x", "set<!>"},
      {kTypeUdt, "x", "udt<!>"},
      {kTypeTuple, "x", "tuple<!>"},
      {0x0015, "ab", "<!type=15 len=2>"},
      {0x0100, "", "<!type=100 len=0>"},
  };
  // Each case goes through build as a present value; the type is printed in decimal on failure.
  for (auto& c : cases) {
    EXPECT_EQ(build(c.t, val(c.bytes)), c.want) << "type " << c.t;
  }
  // Null and not-set give the same text for every type, including collections and custom.
  for (fieldType t : {kTypeInt, kTypeText, kTypeBlob, kTypeList, kTypeCustom}) {
    EXPECT_EQ(build(t, boundValue{{}, valueType::kNull}), "null");
    EXPECT_EQ(build(t, boundValue{{}, valueType::kNotSet}), "<!unset>");
  }
}

TEST(Build, DatesAcrossCenturies) {
  // 1600-03-01, 0000-03-01 (astronomical year 0), -0001-12-31 and 10000-01-01.
  EXPECT_EQ(formatDays(-135080), "1600-03-01");
  // -719468 is the shift civilFromDays applies, so this lands on day 0 of era 0.
  EXPECT_EQ(formatDays(-719468), "0000-03-01");
  // Astronomical year -1 is printed with a sign and four digits.
  EXPECT_EQ(formatDays(-719529), "-0001-12-31");
  // A year that needs five digits.
  EXPECT_EQ(formatDays(2932897), "10000-01-01");
  // One day before the epoch, reached through floor division.
  EXPECT_EQ(formatDays(-1), "1969-12-31");
  // 2000 is divisible by 400, so it keeps its leap day.
  EXPECT_EQ(formatDays(11016), "2000-02-29");
}

}  // namespace
}  // namespace qn::agents::proto::vuraz
