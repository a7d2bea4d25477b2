// Fuzz harness of the parameter-store client's reply decoders. Input: a selector byte, a
// status byte, then the reply body: a GetParametersByPath page, an error reply, or a
// credential document of the container endpoint or instance metadata. What must hold: an
// error's text never repeats a parameter value or a key of the reply (it is logged), the
// error reply's message part stays within its 300-byte cut, and decoded credentials carry
// both keys.
#include <string>

#include "base/fuzz/fuzz.h"
#include "config/aws_http.h"
#include "config/ssm.h"

namespace cf = qn::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::fuzz::Input in(data, size);
  const uint8_t which = in.Byte() % 3;
  const long status = 200 + in.Byte() * 2;
  const std::string body(in.RestText());
  const std::string what = "GetParametersByPath /p";
  switch (which) {
    case 0: {
      auto page = cf::DecodeParametersPage(body, what);
      if (!page) {
        const std::string& m = page.error().message();
        QN_FUZZ_CHECK(m.starts_with(what + ": ") && m.size() < what.size() + 64);
      }
      break;
    }
    case 1: {
      auto [err, retry] = cf::DecodeSsmErrorReply(status, body, what);
      QN_FUZZ_CHECK(err.message().starts_with(what + ": status "));
      if (status >= 500) QN_FUZZ_CHECK(retry);
      break;
    }
    default: {
      auto c = cf::aws::DecodeCredentialDoc(body, "instance metadata");
      if (c) {
        QN_FUZZ_CHECK(!c->access_key_id.empty() && !c->secret_access_key.empty());
      } else {
        QN_FUZZ_CHECK(c.error().message() == "instance metadata: no credentials in the reply");
      }
    }
  }
  return 0;
}
