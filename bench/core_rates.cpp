// The speed of every CPU this process may run on, as the add-chain rate of core_clock.h:
// the calling thread moves to each CPU in turn, three rounds, and keeps each CPU's best.
// Prints one line a CPU and then the CPUs within 85 % of the fastest, comma-separated, for
// `taskset -c` (on a shared host some virtual CPUs run at a third to two thirds of the
// others' speed for minutes at a time, and timings pinned to the fast ones can be compared).
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core_clock.h"

int main() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::vector<double> best(cpus.size(), 0.0);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[i], &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
      for (int k = 0; k < 3; ++k) best[i] = std::max(best[i], sorvane::bench::add_chain_rate());
    }
  }
  sched_setaffinity(0, sizeof allowed, &allowed);
  const double fastest = *std::max_element(best.begin(), best.end());
  std::string fast;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    std::printf("cpu %d  %.2f\n", cpus[i], best[i]);
    if (best[i] >= 0.85 * fastest) fast += (fast.empty() ? "" : ",") + std::to_string(cpus[i]);
  }
  std::printf("fast: %s\n", fast.c_str());
  return 0;
}
