// Building the Go peers of tests.
#include "base/testing/goprogram.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/testing/testing.h"

namespace qn::base::testing {

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Result<std::string> BuildGoProgram(const std::string& src, const std::string& out) {
  static std::mutex mu;
  static std::map<std::string, std::string> built;
  std::lock_guard<std::mutex> l(mu);
  if (auto it = built.find(out); it != built.end()) return it->second;
  QN_ASSIGN_OR_RETURN(std::string go, RequireProgram("go", "golang-go"));
  const char* src_dir = std::getenv("QN_SOURCE_DIR");
  const char* bin_dir = std::getenv("QN_BINARY_DIR");
  if (!src_dir || !bin_dir) return Err("QN_SOURCE_DIR and QN_BINARY_DIR must be set");
  const std::filesystem::path bin = std::filesystem::path(bin_dir) / out;
  std::error_code ec;
  std::filesystem::create_directories(bin.parent_path(), ec);
  if (ec) return Errf("creating {}: {}", bin.parent_path().string(), ec.message());
  // Built beside its final name and renamed: another test process of the same build tree
  // never runs a half-written binary.
  const std::string tmp = fmt::format("{}.{}", bin.string(), getpid());
  // No network: the programs need the standard library only. The build cache stays in the
  // build tree, not in /tmp.
  QN_TRY(RunProgram(
      {"env", "HOME=/tmp", "GOCACHE=" + std::string(bin_dir) + "/qn-gocache", "GOFLAGS=-mod=mod",
       "GOPROXY=off",
       "GOTOOLCHAIN=local", "sh", "-c",
       fmt::format("cd {} && exec {} build -o {} .", ShellQuote(std::string(src_dir) + "/" + src),
                   ShellQuote(go), ShellQuote(tmp))}));
  std::filesystem::rename(tmp, bin, ec);
  if (ec) return Errf("renaming {}: {}", tmp, ec.message());
  return built[out] = bin.string();
}

}  // namespace qn::base::testing
