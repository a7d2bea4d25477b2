// Fuzz harness of the credentials-file reader. Input: the file's bytes (written to a scratch
// file, on tmpfs where there is one, which the reader opens as the agent does). What must hold: the
// reader gives a non-empty map or an error, and an error's text is made only of its own words and
// numbers: it never quotes the file, which holds passwords.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agents/metricagent/metricagent.h"
#include "base/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      qn::fuzz::ScratchDir() + "/qn-fuzz-credentials-" + std::to_string(getpid()) + ".json";
  static const bool cleanup = [] {
    std::atexit([] { ::unlink(path.c_str()); });
    return true;
  }();
  (void)cleanup;
  qn::fuzz::PutFile(path, {reinterpret_cast<const char*>(data), size});
  auto got = qn::agents::metricagent::readCredentialsFile(path);
  if (got) {
    QN_FUZZ_CHECK(!got->empty());
  } else {
    for (char c : got.error().message()) {
      const bool own = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
                       c == '(' || c == ')' || c == 'J' || c == 'S' || c == 'O' || c == 'N';
      QN_FUZZ_CHECK(own);
    }
  }
  return 0;
}
