/*
 * Checks the 64-bit identifiers against known digests, and Md5 against the RFC 1321 suite and
 * against OpenSSL's own EVP call over many lengths.
 */
#include "core/ident/ident.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace qn::core::ident {
namespace {

// Each identifier is the first 8 digest bytes read big-endian: for "abc" the digest starts 90 01
// 50 98 3c d2 4f b0, which reads as 0x900150983cd24fb0. Both entry points must agree.
TEST(IDFromString, FirstEightDigestBytesBigEndian) {
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"", 0xd41d8cd98f00b204ull},     // md5("") = d41d8cd98f00b204e9800998ecf8427e
      {"abc", 0x900150983cd24fb0ull},  // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
      {"login", 0xd56b699830e77ba5ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDFromString(c.in), c.want) << c.in;
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(IDFromBytes(bytes), c.want) << c.in;
  }
}

// The digest itself: the test suite of RFC 1321, and OpenSSL's MD5 on every length around
// the 64-byte block and padding boundaries and on a long input.
TEST(Md5, MatchesTheReference) {
  // Lowercase hex, two digits per byte, to compare with the suite's strings.
  auto hex = [](const std::array<uint8_t, 16>& d) {
    std::string s;
    for (uint8_t b : d) s += fmt::format("{:02x}", b);
    return s;
  };
  auto of = [](std::string_view s) {
    return Md5({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : suite) EXPECT_EQ(hex(of(in)), want) << in;

  std::string data;
  // A fixed byte pattern of 1 MiB plus 3 bytes, so the long case ends 3 bytes into a 64-byte
  // block.
  for (size_t i = 0; i < (1 << 20) + 3; i++) data += static_cast<char>((i * 131 + i / 7) & 0xff);
  std::vector<size_t> lengths;
  // Lengths 0 to 200 cover the 55/56-byte padding edge and several 64-byte block boundaries.
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  lengths.push_back(data.size());
  for (size_t n : lengths) {
    std::array<uint8_t, 16> want{};
    unsigned int len = 0;
    // The reference comes from the same EVP call that Md5 makes, with its success checked on its
    // own.
    ASSERT_EQ(EVP_Digest(data.data(), n, want.data(), &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(hex(Md5({reinterpret_cast<const uint8_t*>(data.data()), n})), hex(want)) << n;
  }
}

}  // namespace
}  // namespace qn::core::ident
