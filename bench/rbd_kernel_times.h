// Per-kernel and per-pass times of rigid-body steps, for the benchmarks that break a step
// down: each step's recorder is folded into per-name sums (a kernel's launches summed, a
// pass's spans summed), and the case ends with the median of each over its steps and each
// kernel's launch count, as counters ("k:<kernel>_ms", "k:<kernel>_n", "p:<pass>_ms"). The
// benchmark also gives each step's wall time, and the part of it no launch covers (passes
// opened and closed, arguments bound, host-side work between kernels) is reported as
// "host_between_launches_ms", with the launch count per step as "launches". Of that part,
// the host work spread over the pool between launches (the tree's domains and sort, the
// pair order, the solver's buckets, ...) is given per pass as "h:<pass>_ms" and in all as
// "host_work_ms".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kernels/kernel_table.h"
#include "pipeline/kernel_launch.h"

namespace rbd_bench {

struct RbdKernelTimes {
  std::map<std::string, std::vector<double>> per_name;
  std::map<std::string, double> launches;
  std::vector<double> host_between_launches;
  double launch_count = 0.0;
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One step's recorder (possibly several Tarvik steps, when a substep runs more than one),
// and the wall time of the step (or steps) it recorded.
inline void add_step(RbdKernelTimes& t, const tarvik::TimestampRecorder& rec, double step_ms) {
  std::map<std::string, double> sum;
  std::map<std::string, double> count;
  double launched = 0.0;
  for (std::size_t i = 0; i < rec.launches.size(); ++i) {
    const std::string name(tarvik::kernel_pipeline(rec.launches[i]).entry);
    sum[name] += rec.launch_ms[i];
    count[name] += 1.0;
    launched += rec.launch_ms[i];
  }
  t.host_between_launches.push_back(step_ms - launched);
  t.launch_count = static_cast<double>(rec.launches.size());
  for (const auto& p : rec.passes) sum["p:" + p.label.substr(6)] += p.end_ms - p.start_ms;
  double host_work = 0.0;
  for (const auto& h : rec.host_work) {
    if (h.pass < rec.passes.size()) sum["h:" + rec.passes[h.pass].label.substr(6)] += h.ms;
    host_work += h.ms;
  }
  sum["host_work"] = host_work;
  for (const auto& [k, v] : sum) t.per_name[k].push_back(v);
  t.launches = count;
}

inline void report(const RbdKernelTimes& t, benchmark::State& state) {
  if (!t.host_between_launches.empty()) {
    state.counters["host_between_launches_ms"] = median_of(t.host_between_launches);
    state.counters["launches"] = t.launch_count;
  }
  for (const auto& [k, v] : t.per_name) {
    if (k.rfind("p:", 0) == 0 || k.rfind("h:", 0) == 0 || k == "host_work") {
      state.counters[k + "_ms"] = median_of(v);
      continue;
    }
    state.counters["k:" + k + "_ms"] = median_of(v);
    const auto n = t.launches.find(k);
    state.counters["k:" + k + "_n"] = n == t.launches.end() ? 0.0 : n->second;
  }
}

}  // namespace rbd_bench
