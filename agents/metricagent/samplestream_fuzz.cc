// Fuzz harness of the sniffer's query-sample stream. Input: the bytes a sniffer connection
// delivers, read whole and in pieces of 3 bytes. What must hold: reading ends with "EOF" or
// an error of the decoder's own ("gob: ..."), the same records come (and the same are
// refused and passed over) either way, and no more records than bytes are read.
#include <string>
#include <string_view>

#include "agents/metricagent/metricagent.h"
#include "base/fuzz/fuzz.h"

namespace {

struct Outcome {
  size_t records = 0;  // read or refused
  uint64_t queries = 0;
  std::string error;
};

Outcome readAll(std::string_view data, size_t step) {
  qn::gob::Reader r(qn::gob::MemorySource(data, step));
  qn::agents::metricagent::SampleReader sr(r);
  Outcome o;
  for (;;) {
    qn::api_client::QuerySample s;
    qn::Status st = sr.Next(s);
    if (!st && st.error().code() != qn::agents::metricagent::kRecordRefused) {
      o.error = st.error().message();
      return o;
    }
    ++o.records;
    // A refused record counts as the one value no record gives.
    o.queries = o.queries * 31 + (st ? s.Query + s.Text.size() : ~uint64_t{0});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Outcome whole = readAll(in, SIZE_MAX);
  Outcome pieces = readAll(in, 3);
  QN_FUZZ_CHECK(whole.error == "EOF" || whole.error.starts_with("gob: "));
  QN_FUZZ_CHECK(whole.records <= size);
  QN_FUZZ_CHECK(whole.records == pieces.records && whole.queries == pieces.queries);
  QN_FUZZ_CHECK(whole.error == pieces.error);
  return 0;
}
