#include "core/os/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qn::core::os {
namespace {

TEST(Readlink, TargetsOfAnyLengthAndErrors) {
  char tmpl[] = "/tmp/qn_readlink_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  for (std::size_t len : {1, 127, 128, 129, 256, 1000, 4000}) {
    std::string target(len, 'x');
    target[0] = '/';
    std::string link = dir + "/l" + std::to_string(len);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto got = Readlink(link);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, target) << len;
  }
  auto missing = Readlink(dir + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "readlink " + dir + "/none: No such file or directory");
  auto notLink = Readlink(dir);
  ASSERT_FALSE(notLink.has_value());
  EXPECT_EQ(notLink.error().message(), "readlink " + dir + ": Invalid argument");
  std::filesystem::remove_all(dir);
}

TEST(Readlink, ProcSelfExe) {
  auto exe = Readlink("/proc/self/exe");
  ASSERT_TRUE(exe.has_value());
  EXPECT_NE(exe->find("qn_core_os_test"), std::string::npos);
}

}  // namespace
}  // namespace qn::core::os
