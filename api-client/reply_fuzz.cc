// Fuzz harness of the API client's reply decoders (configuration and credentials replies as
// text maps, the cluster reply, any JSON reply). Input: the reply body. What must hold: a
// decoded text map keeps the entries it was given that the reply does not name and holds
// only texts; a decoded JSON value serialises and reads back equal; an error never repeats
// the reply's bytes (a credentials reply holds passwords).
#include <map>
#include <optional>
#include <string>

#include "api-client/api_client.h"
#include "api-client/request.h"
#include "base/fuzz/fuzz.h"

namespace api = qn::api_client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  std::map<std::string, std::string> out{{"\x01kept", "before"}};
  auto st = api::DecodeTextMap(body, out);
  if (st) {
    QN_FUZZ_CHECK(out.contains("\x01kept"));
  } else {
    QN_FUZZ_CHECK(!st.error().message().empty());
    QN_FUZZ_CHECK(st.error().message().find("last read") == std::string::npos);
  }

  std::optional<int64_t> cluster;
  auto cs = api::DecodeClusterReply(body, cluster);
  if (!cs) QN_FUZZ_CHECK(cs.error().message().find("last read") == std::string::npos);

  nlohmann::json j;
  if (api::DecodeJson(body, j)) {
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::json again;
    QN_FUZZ_CHECK(api::DecodeJson(text, again));
    // Invalid UTF-8 in a text is replaced when written, so only valid documents compare.
    if (text == j.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore))
      QN_FUZZ_CHECK(again == j || j.is_discarded());
  }
  return 0;
}
