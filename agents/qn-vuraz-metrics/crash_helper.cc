// Tests only: the entry routine with a programming error planted before it starts (an option
// registered ahead of the framework under one of its names), so that the crash is raised
// inside the entry routine and meets its top-level catcher.
#include "agents/metricagent/metricagent.h"
#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"

int main(int argc, char** argv) {
  qn::agents::metricagent::Cfg().Init();
  static bool planted = false;
  qn::agents::metricagent::Cfg().BoolVar(&planted, "log-level", false, "planted");
  qn::agents::qn_vuraz_metrics::Main(argc, argv);
}
