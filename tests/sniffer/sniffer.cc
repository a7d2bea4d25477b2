/*
 * Runs the Go writer program for tests and splits its streams. Writer builds the program. Stream
 * and GoDecode run it through sh, with every path quoted and stdout sent to a file in a temporary
 * folder, then read that file back so binary bytes arrive exactly. SendArgv only builds a command
 * line. Messages cuts a stream at its length prefixes without running Go.
 */
#include "tests/sniffer/sniffer.h"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "base/testing/goprogram.h"
#include "base/testing/testing.h"

namespace qn::tests::sniffer {

namespace {

// Reads the file as bytes; a file that cannot be opened yields an empty string.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using base::testing::ShellQuote;

}  // namespace

Result<std::string> Writer() {
  return base::testing::BuildGoProgram("tests/sniffer/writer", "tests/sniffer/writer");
}

Result<std::string> Stream(const std::string& name) {
  QN_ASSIGN_OR_RETURN(std::string w, Writer());
  base::testing::TempDir tmp;
  const std::string file = tmp.File("stream");
  QN_TRY(base::testing::RunProgram(
      {"sh", "-c",
       fmt::format("exec {} write {} > {}", ShellQuote(w), ShellQuote(name), ShellQuote(file))}));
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
      {"sh", "-c",
       fmt::format("exec {} decode < {} > {}", ShellQuote(w), ShellQuote(in), ShellQuote(out))}));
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

// A first byte below 0x80 is the length itself, so 0x05 gives a six-byte message. Otherwise 256
// minus that byte counts the big-endian length bytes that follow: 0xFE 0x01 0x2C gives n 2, length
// 300, and a 303-byte message.
std::vector<std::string> Messages(const std::string& stream) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t start = at;
    uint64_t len = static_cast<uint8_t>(stream[at++]);
    if (len >= 0x80) {
      const size_t n = 256 - len;
      len = 0;
      for (size_t i = 0; i < n && at < stream.size(); ++i)
        len = (len << 8) | static_cast<uint8_t>(stream[at++]);
    }
    // A length past the end takes the rest of the stream, keeping a cut-off message; comparing
    // against the remainder avoids overflowing at + len.
    at = len > stream.size() - at ? stream.size() : at + len;
    out.push_back(stream.substr(start, at - start));
  }
  return out;
}

}  // namespace qn::tests::sniffer
