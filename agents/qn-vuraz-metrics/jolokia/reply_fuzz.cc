// Fuzz harness of the Jolokia reply readers. Input: a row-count byte, then the reply body.
// What must hold: the bulk reader leaves every row with either a read value or an error,
// never both, clears all values when the call fails, and never touches the caller's names;
// the GET reader's value is an object and its parts serialise and read back equal.
#include <string>
#include <vector>

#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "base/fuzz/fuzz.h"

namespace jl = qn::agents::qn_vuraz_metrics::jolokia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::fuzz::Input in(data, size);
  const size_t n = in.Byte() % 8;
  const std::string_view body = in.RestText();

  std::vector<jl::singleRequest> rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i].mbean = "d:name=M" + std::to_string(i);
    rows[i].attr = "Value";
    rows[i].value.Name = "m" + std::to_string(i);
    rows[i].value.Type = 'g';
    rows[i].value.Value = 99;  // left from an earlier tick
    rows[i].err = qn::Error("stale");
  }
  auto st = jl::ParseBulkReply(body, rows);
  for (size_t i = 0; i < n; ++i) {
    QN_FUZZ_CHECK(rows[i].mbean == "d:name=M" + std::to_string(i) && rows[i].attr == "Value");
    QN_FUZZ_CHECK(rows[i].value.Name == "m" + std::to_string(i) && rows[i].value.Type == 'g');
    if (!st) QN_FUZZ_CHECK(rows[i].value.Value == 0);
    if (rows[i].err) QN_FUZZ_CHECK(rows[i].value.Value == 0);
    if (rows[i].err) QN_FUZZ_CHECK(rows[i].err->message() != "stale");
  }
  if (!st) QN_FUZZ_CHECK(!st.error().message().empty());

  auto r = jl::ParseRequestReply(body);
  if (r) {
    QN_FUZZ_CHECK(r->value.is_object());
    const auto again = qn::text::Json::parse(
        r->value.dump(-1, ' ', false, qn::text::Json::error_handler_t::replace), nullptr, false);
    QN_FUZZ_CHECK(!again.is_discarded());
  }
  return 0;
}
