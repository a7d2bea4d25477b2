// Prints what the status poller reads each second, for bench/agent/run to give collectd the
// same job: the bulk-read POST body on the first line, then one line per row with its index
// in the reply, its metric name and its type letter.
#include <cstdio>

#include "agents/qn-vuraz-metrics/jolokia/jolokia.h"
#include "agents/qn-vuraz-metrics/status/status.h"

int main() {
  namespace status = qn::agents::qn_vuraz_metrics::status;
  std::vector<status::singleRequest> rows;
  for (const auto& [group, descs] : status::getStatusMetricsDesc())
    for (const auto& d : descs) rows.push_back(status::metricsDescToRequest(d));
  std::string body = qn::agents::qn_vuraz_metrics::jolokia::BulkReadBody(rows);
  std::printf("%s\n", body.c_str());
  for (size_t i = 0; i < rows.size(); ++i)
    std::printf("%zu %s %c\n", i, rows[i].value.Name.c_str(),
                static_cast<char>(rows[i].value.Type));
  return 0;
}
