#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::core::ident {
namespace {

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

}  // namespace
}  // namespace qn::core::ident
