// Fuzz harness of the aggregator address list (the aggr-uri option's text and the sink each
// address makes). Input: the option's text. What must hold: a list that is taken prints as
// a text that reads back to the same list with no empty entry; a path makes a Unix sink and
// an address literal a UDP sink or an error, never a crash. Nothing is sent, and names are
// not resolved (that would ask the machine's resolver).
#include <string>

#include "base/fuzz/fuzz.h"
#include "config/config.h"
#include "core/aggregator/aggregator.h"
#include "xnet/proxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qn::config::StringSlice list;
  auto st = list.Set(text);
  if (!st) {
    QN_FUZZ_CHECK(list.entries.empty());
    return 0;
  }
  QN_FUZZ_CHECK(!list.entries.empty());
  for (const auto& e : list.entries) QN_FUZZ_CHECK(!e.empty() && e.find(',') == std::string::npos);
  qn::config::StringSlice again;
  QN_FUZZ_CHECK(again.Set(list.String()) && again.entries == list.entries);

  int made = 0;
  for (const auto& uri : list.entries) {
    if (made == 4) break;
    if (uri.starts_with("/")) {
      auto c = qn::core::aggregator::NewClient("auto", uri);
      QN_FUZZ_CHECK(c && !(*c)->IsPacketOriented());
      ++made;
      continue;
    }
    auto hp = qn::xnet::proxy::SplitHostPort(uri);
    if (!hp || !qn::xnet::proxy::ParseIP(hp->first)) continue;
    auto c = qn::core::aggregator::NewClient("auto", uri);
    if (c) QN_FUZZ_CHECK((*c)->IsPacketOriented());
    ++made;
  }
  return 0;
}
