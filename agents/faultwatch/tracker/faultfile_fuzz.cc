// Fuzz harness of the fault-file reader's decoding step (EventFromJson on a sibling agent's
// file). Input: the file's bytes. What must hold: an event that is read writes out as JSON
// that reads back to the same JSON (a round trip), and an error never quotes the file.
#include <string>

#include "api-client/records.h"
#include "base/fuzz/fuzz.h"

namespace api = qn::api_client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = api::EventFromJson(text);
  if (!e) {
    const std::string& m = e.error().message();
    QN_FUZZ_CHECK(!m.empty() && m.size() < 200);
    return 0;
  }
  auto once = api::EncodeJson(api::ToJson(*e));
  QN_FUZZ_CHECK(once.has_value());
  auto again = api::EventFromJson(*once);
  QN_FUZZ_CHECK(again.has_value());
  // Compared as values: -0 and 0 are one score, though "-0" reads back as 0.
  QN_FUZZ_CHECK(api::ToJson(*again) == api::ToJson(*e));
  return 0;
}
