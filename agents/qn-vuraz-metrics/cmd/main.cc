#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"

int main(int argc, char** argv) { qn::agents::qn_vuraz_metrics::Main(argc, argv); }
