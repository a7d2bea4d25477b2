// Test helpers of this package: a temporary directory and standard-output capture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace qn::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qn-config-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of tmpl's buffer in place, so on success tmpl already
    // holds the created directory's name; on failure path_ stays empty and Path gives names such
    // as "/stdout".
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a removal that fails is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Root() const { return path_; }

 private:
  std::string path_;
};

// What fn writes to standard output.
inline std::string CaptureStdout(const std::function<void()>& fn) {
  TempDir dir;
  std::string path = dir.Path("stdout");
  // Flushing before the swap sends earlier buffered output to the real stdout, and the flush after
  // fn sends fn's buffered output to the file before descriptor 1 is restored.
  std::fflush(stdout);
  // saved is a second descriptor for the original standard output, put back on 1 once fn has run.
  int saved = ::dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // The file is read back while dir is still alive, because dir's destructor deletes it on return.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qn::config::testing
