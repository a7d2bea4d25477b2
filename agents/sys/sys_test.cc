/*
 * Checks GetOsRelease on a temporary file rewritten for each case, then on that file once removed,
 * then on the real kernel file.
 */
#include "agents/sys/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace qn::agents::sys {
namespace {

TEST(GetOsRelease, UpToTheFirstNewline) {
  // mkstemp replaces the six X's in place, so path then names the created file.
  char path[] = "/tmp/qn_osrelease_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string contents, want;
  } cases[] = {{"4.15.0-45-generic\n", "4.15.0-45-generic"},
               {"6.1.0\nsecond line\n", "6.1.0"},
               {"no newline", "no newline"},
               {"", ""}};
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
    auto r = GetOsRelease(path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Removing the file makes the next call fail at open, not at read.
  std::remove(path);
  auto missing = GetOsRelease(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), std::string("open ") + path + ": No such file or directory");

  auto real = GetOsRelease();
  ASSERT_TRUE(real.has_value());
  EXPECT_FALSE(real->empty());
  EXPECT_EQ(real->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace qn::agents::sys
