#include "tests/sniffer/sniffer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/testing/testing.h"

namespace qn::tests::sniffer {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Result<std::string> Writer() {
  static std::mutex mu;
  static std::string built;
  std::lock_guard<std::mutex> l(mu);
  if (!built.empty()) return built;
  QN_ASSIGN_OR_RETURN(std::string go, base::testing::RequireProgram("go", "golang-go"));
  const char* src = std::getenv("QN_SOURCE_DIR");
  const char* bin = std::getenv("QN_BINARY_DIR");
  if (!src || !bin) return Err("QN_SOURCE_DIR and QN_BINARY_DIR must be set");
  const std::string dir = std::string(bin) + "/tests/sniffer";
  std::filesystem::create_directories(dir);
  const std::string out = dir + "/writer";
  const std::string tmp = fmt::format("{}.{}", out, getpid());
  // No network: the program needs the standard library only.
  QN_TRY(base::testing::RunProgram(
      {"env", "HOME=/tmp", "GOCACHE=/tmp/qn-gocache", "GOFLAGS=-mod=mod", "GOPROXY=off",
       "GOTOOLCHAIN=local", "sh", "-c",
       fmt::format("cd {} && exec {} build -o {} .",
                   quote(std::string(src) + "/tests/sniffer/writer"), quote(go), quote(tmp))}));
  std::filesystem::rename(tmp, out);
  built = out;
  return built;
}

Result<std::string> Stream(const std::string& name) {
  QN_ASSIGN_OR_RETURN(std::string w, Writer());
  base::testing::TempDir tmp;
  const std::string file = tmp.File("stream");
  QN_TRY(base::testing::RunProgram(
      {"sh", "-c", fmt::format("exec {} write {} > {}", quote(w), quote(name), quote(file))}));
  return readAll(file);
}

Result<std::vector<std::string>> GoDecode(const std::string& stream) {
  QN_ASSIGN_OR_RETURN(std::string w, Writer());
  base::testing::TempDir tmp;
  const std::string in = tmp.File("in"), out = tmp.File("out");
  {
    std::ofstream f(in, std::ios::binary);
    f << stream;
  }
  QN_TRY(base::testing::RunProgram(
      {"sh", "-c", fmt::format("exec {} decode < {} > {}", quote(w), quote(in), quote(out))}));
  std::vector<std::string> lines;
  std::istringstream ss(readAll(out));
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

Result<std::vector<std::string>> SendArgv(const std::string& path, const std::string& name, int n,
                                          int hold_seconds) {
  QN_ASSIGN_OR_RETURN(std::string w, Writer());
  return std::vector<std::string>{
      w, "send", path, name, std::to_string(n), std::to_string(hold_seconds)};
}

}  // namespace qn::tests::sniffer
