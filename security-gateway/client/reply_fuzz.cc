// Fuzz harness of the security gateway's reply to saved samples: the JSON step and the walk
// over its fields. Input: the reply body. What must hold: a reply that decodes gives exactly
// the texts of its "hashes" list, in order, and exactly the integers of "known", "queued"
// and "overload" (one that an int64 cannot hold is refused, never wrapped); a field left
// out or null keeps what was there; a failure has a text of its own.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fuzz/fuzz.h"
#include "security-gateway/client/client.h"

namespace sg = qn::security_gateway::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  sg::SaveSamplesResponse out;
  out.SampleIds = {"before"};
  out.Known = 7;
  out.Queued = 8;
  out.Overload = 9;
  auto st = sg::DecodeSaveSamplesResponse(body, out);
  if (!st) {
    QN_FUZZ_CHECK(!st.error().message().empty());
    return 0;
  }
  // The reference: the same document read by the JSON library on its own.
  auto j = nlohmann::json::parse(body, nullptr, false);
  QN_FUZZ_CHECK(!j.is_discarded());
  if (j.is_null()) {
    QN_FUZZ_CHECK(out.SampleIds == std::vector<std::string>{"before"});
    QN_FUZZ_CHECK(out.Known == 7 && out.Queued == 8 && out.Overload == 9);
    return 0;
  }
  QN_FUZZ_CHECK(j.is_object());
  auto hashes = j.find("hashes");
  if (hashes == j.end() || hashes->is_null()) {
    QN_FUZZ_CHECK(out.SampleIds == std::vector<std::string>{"before"});
  } else {
    QN_FUZZ_CHECK(hashes->is_array() && hashes->size() == out.SampleIds.size());
    for (size_t i = 0; i < out.SampleIds.size(); i++)
      QN_FUZZ_CHECK((*hashes)[i].is_string() && (*hashes)[i].get<std::string>() == out.SampleIds[i]);
  }
  for (auto [key, got, before] : {std::tuple{"known", out.Known, int64_t{7}},
                                  std::tuple{"queued", out.Queued, int64_t{8}},
                                  std::tuple{"overload", out.Overload, int64_t{9}}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      QN_FUZZ_CHECK(got == before);
    } else if (it->is_number_unsigned()) {
      QN_FUZZ_CHECK(it->get<uint64_t>() <= uint64_t{INT64_MAX});
      QN_FUZZ_CHECK(static_cast<uint64_t>(got) == it->get<uint64_t>());
    } else {
      QN_FUZZ_CHECK(it->is_number_integer() && got == it->get<int64_t>());
    }
  }
  return 0;
}
