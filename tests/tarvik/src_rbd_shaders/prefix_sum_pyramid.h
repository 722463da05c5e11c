// The prefix-sum driver's pyramid for tests and benchmarks: level i + 1 holds the block
// totals of level i; sweep every level upwards, then add the scanned totals back downwards.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel_launch.h"

namespace tarvik_test {

inline uint32_t ceil256(uint32_t n) { return n / 256 + (n % 256 != 0); }

// Scans `values` (batches of n) in place; returns the per-batch totals (the final buffer).
inline std::vector<uint32_t> pyramid_scan(std::vector<uint32_t>& values, uint32_t batches,
                                          Launcher run = launch) {
  const uint32_t n = static_cast<uint32_t>(values.size()) / batches;
  // levels[i] holds the values of level i; level i + 1 is level i's block totals.
  std::vector<std::vector<uint32_t>*> levels = {&values};
  std::vector<std::vector<uint32_t>> totals;
  std::vector<uint32_t> lens = {n};
  totals.reserve(8);
  for (;;) {
    uint32_t g = ceil256(lens.back());
    totals.emplace_back(static_cast<std::size_t>(g) * batches, 0u);
    if (g <= 1) break;
    levels.push_back(&totals.back());
    lens.push_back(g);
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    gpu::PrefixSumParams p{lens[i]};
    run("utils::prefix_sum::gpu_prefix_sum_sweep",
           {storage(0, *levels[i]), storage(1, totals[i]), uniform(2, p)},
           groups_for_threads("utils::prefix_sum::gpu_prefix_sum_sweep", ceil256(lens[i]) * 256,
                              batches));
  }
  for (std::size_t i = levels.size() - 1; i-- > 0;) {
    gpu::PrefixSumParams p{lens[i]};
    run("utils::prefix_sum::gpu_add_data_grp",
           {storage(0, *levels[i]), storage(1, *levels[i + 1]), uniform(2, p)},
           groups_for_threads("utils::prefix_sum::gpu_add_data_grp", ceil256(lens[i]) * 256,
                              batches));
  }
  return totals.back();
}

}  // namespace tarvik_test
