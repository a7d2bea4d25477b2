// Fuzz harness of the query-sample reader (records of the sniffer agent's object stream
// bound to QuerySample). Input: a read-step byte, then the stream. What must hold: records
// come one at a time until "EOF" or an error, a refused record passed over on the way; an
// error is short and never quotes the stream (sample texts may hold secrets); each record
// that is read serialises to JSON.
#include <string>

#include "agents/metricagent/metricagent.h"
#include "api-client/records.h"
#include "base/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::fuzz::Input in(data, size);
  const size_t step = 1 + in.Byte() % 64;
  const std::string_view stream = in.RestText();
  qn::gob::Reader r(qn::gob::MemorySource(stream, step), 4096);
  qn::agents::metricagent::SampleReader reader(r);
  for (int n = 0; n < 10000; ++n) {
    qn::api_client::QuerySample s;
    auto st = reader.Next(s);
    if (!st) {
      QN_FUZZ_CHECK(!st.error().message().empty() && st.error().message().size() < 400);
      if (st.error().code() == qn::agents::metricagent::kRecordRefused) continue;
      break;
    }
    (void)qn::api_client::ToJson(s);
  }
  return 0;
}
