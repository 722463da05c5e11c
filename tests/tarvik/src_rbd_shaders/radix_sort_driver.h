// The radix-sort kernels driven pass by pass as the GPU driver runs them: indirect
// arguments from gpu_init_sort_dispatch, then count, reduce, scan, scan-add and scatter per
// 4-bit digit, ping-ponging the key and value arrays.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel_launch.h"

namespace tarvik_test {

inline constexpr uint32_t kSentinel = 0x5EE5EE5Eu;
inline const std::string kRadix = "utils::radix_sort::";

inline uint32_t ceil_div(uint32_t v, uint32_t d) { return v / d + (v % d != 0); }

inline glm::uvec3 as_groups(const gpu::DispatchIndirectArgs& a) { return {a.x, a.y, a.z}; }

struct RadixSort {
  std::vector<uint32_t> lengths;  // one per batch
  uint32_t stride = 0;
  std::vector<uint32_t> keys[2], values[2], extra[2];
  std::vector<uint32_t> count_table, reduced;
  std::vector<gpu::DispatchIndirectArgs> block_args{1}, reduce_args{1};
  int current = 0;  // which of the two arrays holds the input of the next pass
  Launcher run = launch;

  RadixSort(std::vector<uint32_t> lens, uint32_t batch_stride, Launcher launcher = launch)
      : lengths(std::move(lens)), stride(batch_stride), run(launcher) {
    const std::size_t slots = lengths.size() * stride;
    for (int i = 0; i < 2; ++i) {
      keys[i].assign(slots, kSentinel);
      values[i].assign(slots, kSentinel);
      extra[i].assign(slots, kSentinel);
    }
    count_table.assign(lengths.size() * 16 * ceil_div(stride, 1024), 0u);
    reduced.assign(lengths.size() * 1024, 0u);
  }

  void init_dispatch() {
    run(kRadix + "init_indirect_dispatches::gpu_init_sort_dispatch",
           {storage(0, lengths), storage(1, block_args), storage(2, reduce_args)}, {1, 1, 1});
  }

  // One stable pass on the digit at `shift`; the output becomes the next pass's input.
  void pass(uint32_t shift, bool carry) {
    gpu::RadixSortParams p{shift, stride, carry ? 1u : 0u};
    auto& in_k = keys[current];
    auto& in_v = values[current];
    auto& in_x = extra[current];
    auto& out_k = keys[1 - current];
    auto& out_v = values[1 - current];
    auto& out_x = extra[1 - current];
    const glm::uvec3 blocks = as_groups(block_args[0]);
    const glm::uvec3 digit_groups = as_groups(reduce_args[0]);
    run(kRadix + "sort_count::gpu_sort_count",
           {uniform(0, p), storage(1, lengths), storage(2, in_k), storage(3, count_table)}, blocks);
    run(kRadix + "sort_reduce::gpu_sort_reduce",
           {uniform(0, p), storage(1, lengths), storage(2, count_table), storage(3, reduced)},
           digit_groups);
    run(kRadix + "sort_scan::gpu_sort_scan", {storage(0, lengths), storage(1, reduced)},
           {1, static_cast<uint32_t>(lengths.size()), 1});
    run(kRadix + "sort_scan_add::gpu_sort_scan_add",
           {uniform(0, p), storage(1, lengths), storage(2, reduced), storage(3, count_table)},
           digit_groups);
    run(kRadix + "sort_scatter::gpu_sort_scatter",
           {uniform(0, p), storage(1, lengths), storage(2, in_k), storage(3, in_v),
            storage(4, count_table), storage(5, out_k), storage(6, out_v), storage(7, in_x),
            storage(8, out_x)},
           blocks);
    current = 1 - current;
  }

  void sort(uint32_t bits) {
    init_dispatch();
    for (uint32_t shift = 0; shift < bits; shift += 4) pass(shift, false);
  }
};

}  // namespace tarvik_test
