// Exclusive prefix sums of u32 arrays in place, per batch. On the GPU back end a multi-level
// scan over workgroups of 256 (one sweep per level going up, one add per level coming down)
// whose per-level arrays are kept and reused while the length stays the same; on the CPU
// back end the host array is scanned on one thread, as host work of the pass (so, in a
// pass whose launches are kept, as a phase between them).
//
// Data flow: solver preparation scans the per-body constraint counts into run starts, the
// colour buckets scan their per-colour counts; each owns one PrefixSum in the state.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"

namespace tarvik {

struct PrefixSum {
  std::vector<DeviceArray> level_sums;  // level i: level_groups[i] * batches totals
  std::vector<DeviceArray> level_lens;  // level i: one u32, the elements per batch it scans
  std::vector<uint32_t> level_groups;   // 256-wide workgroups per batch; the last is 1
  std::size_t num_levels = 0;
  uint32_t prepared_len = 0;
  uint32_t prepared_batches = 0;
  // CPU back end: what the host scan, kept with a region's launches, scans when it runs.
  DeviceArray* host_data = nullptr;
  uint32_t host_batches = 1;
};

// Builds the levels for (len, batches) unless they were built for exactly that.
void prefix_sum_prepare_levels(PrefixSum& ps, const Backend& backend, uint32_t len,
                               uint32_t batches);

// Every batch of `data` (len = elements / batches) becomes its exclusive prefix sum.
sorvane::Status prefix_sum_dispatch(const KernelGroup& kernels, const Backend& backend,
                                    Pass& pass, PrefixSum& ps, DeviceArray& data,
                                    uint32_t batches);

}  // namespace tarvik
