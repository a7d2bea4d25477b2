/*
 * Runs Readlink and MkdirAll against a fresh directory under /tmp. It covers link targets around
 * the first buffer size, the messages for a missing path and a non-link, the test binary's own
 * path, and mkdir -p with parents, modes and a file in the way.
 */
#include "core/os/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qn::core::os {
namespace {

TEST(Readlink, TargetsOfAnyLengthAndErrors) {
  char tmpl[] = "/tmp/qn_readlink_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // 127, 128 and 129 bracket Readlink's first 128-byte read: a target of 128 bytes or more fills
  // that buffer and forces a larger second read.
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
  // A directory is not a link, so readlink fails with EINVAL.
  auto notLink = Readlink(dir);
  ASSERT_FALSE(notLink.has_value());
  EXPECT_EQ(notLink.error().message(), "readlink " + dir + ": Invalid argument");
  std::filesystem::remove_all(dir);
}

TEST(Readlink, ProcSelfExe) {
  auto exe = Readlink("/proc/self/exe");
  ASSERT_TRUE(exe.has_value());
  // Holds only while the test binary's name contains qn_core_os_test.
  EXPECT_NE(exe->find("qn_core_os_test"), std::string::npos);
}

// mkdir -p: missing parents made with the mode, existing ones kept, and the first part that
// cannot be made named in the error.
TEST(MkdirAll, MakesParentsAndNamesTheFailingPart) {
  char tmpl[] = "/tmp/qn-os-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c", 0750));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the bits that 0750 leaves off are checked, since the umask may clear more.
  EXPECT_EQ(st.st_mode & 0027, 0u) << "mode 0750: nothing for others, no group write";
  EXPECT_TRUE(MkdirAll(dir + "/a/b/c", 0750)) << "existing directories are fine";
  EXPECT_TRUE(MkdirAll("", 0755));
  ASSERT_TRUE(std::ofstream(dir + "/plain").good());
  // For plain/sub, the part plain already exists, so it passes as EEXIST, and sub then fails with
  // ENOTDIR. For plain itself, the final stat check gives the error.
  auto st1 = MkdirAll(dir + "/plain/sub", 0755);
  ASSERT_FALSE(st1);
  EXPECT_EQ(st1.error().message(), "mkdir " + dir + "/plain/sub: Not a directory");
  auto st2 = MkdirAll(dir + "/plain", 0755);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "mkdir " + dir + "/plain: Not a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn::core::os
