#include <malloc.h>

#include "agents/qn-vuraz-metrics/qn_vuraz_metrics.h"

int main(int argc, char** argv) {
  // One malloc arena for all threads: the agent's threads mostly sleep and allocate little,
  // and every further arena keeps its own free memory resident.
  mallopt(M_ARENA_MAX, 1);
  qn::agents::qn_vuraz_metrics::Main(argc, argv);
}
