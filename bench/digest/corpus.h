// The digest corpus's line format, shared by the benchmark and the identical-output test:
// flags in hex, a tab, then the statement with \n, \t and \\ escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qn::bench::digest {

inline std::string UnescapeCorpusText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
  }
  return out;
}

}  // namespace qn::bench::digest
