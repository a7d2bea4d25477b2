// Fuzz harness of the kernel release text as the namespace check reads it: the osrelease
// file through GetOsRelease, then the loose version reading. Input: the file's bytes. What
// must hold: the release is the file up to its first newline; a version is read exactly
// when the text's leading digits and dots hold up to three numbers of at most 9999 (the
// first present), and then it is those numbers (missing ones 0), prints in the strict form
// that reads back the same, and orders against 3.0.0 as the numbers do.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "agents/sys/sys.h"
#include "base/fuzz/fuzz.h"
#include "core/version/version.h"

namespace version = qn::core::version;

namespace {

const std::string& path() {
  static const std::string p = [] {
    std::string f = qn::fuzz::ScratchDir() + "/qn-fuzz-osrelease-" + std::to_string(getpid());
    std::atexit([] { ::unlink(path().c_str()); });
    return f;
  }();
  return p;
}

// The numbers of the leading digits and dots, or none when a part there is not one.
std::optional<std::tuple<int, int, int>> numbers(std::string_view s) {
  size_t end = s.find_first_not_of("0123456789.");
  s = s.substr(0, end);
  int n[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    if (p.empty()) return std::nullopt;
    int v = 0;
    for (char c : p) {
      v = v * 10 + (c - '0');
      if (v > 9999) return std::nullopt;
    }
    n[i] = v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return std::tuple{n[0], n[1], n[2]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qn::fuzz::PutFile(path(), bytes);
  auto rel = qn::agents::sys::GetOsRelease(path());
  QN_FUZZ_CHECK(rel.has_value());
  QN_FUZZ_CHECK(*rel == bytes.substr(0, bytes.find('\n')));

  auto have = version::NewGeneric(*rel);
  auto want = numbers(*rel);
  QN_FUZZ_CHECK(have.has_value() == want.has_value());
  if (!have) {
    QN_FUZZ_CHECK(have.error().message().starts_with("invalid version string '"));
    return 0;
  }
  auto [a, b, c] = *want;
  QN_FUZZ_CHECK(have->String() == std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c));
  auto again = version::New(have->String());
  QN_FUZZ_CHECK(again && *again == *have);
  auto need = version::New("3.0.0");
  QN_FUZZ_CHECK(need.has_value());
  const int order = version::Compare(*have, *need);
  const auto t = std::tuple{a, b, c}, three = std::tuple{3, 0, 0};
  QN_FUZZ_CHECK(order == (t < three ? -1 : t > three ? 1 : 0));
  return 0;
}
