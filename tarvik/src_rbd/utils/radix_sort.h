// Batched sort of u32 keys with u32 values, stable, on the device that holds them. The GPU
// back end runs a least-significant-digit radix sort (4-bit digits, blocks of 1024 keys)
// whose workgroup counts come from the key counts on the device; with several batches it
// flattens them, sorts by key and then by batch id. The CPU back end sorts each batch on the
// host with a stable sort, as host work of the pass (so, in a pass whose launches are kept,
// as phases between them): in shares over the pool's threads where the last order is known,
// on one thread otherwise.
//
// Data flow: the LBVH broad phase sorts each environment's Morton codes with their collider
// indices every step; the record's working arrays only grow and are reused.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "utils/host_scan_sort.h"

namespace tarvik {

struct RadixSort {
  std::vector<DeviceArray> pass_params;  // RadixSortParams per pass (+ the batching record)
  uint32_t params_mode = 0xFFFFFFFFu;    // 0 single batch, 1 batched
  uint32_t params_bits = 0;
  uint32_t params_len = 0;
  uint32_t params_batches = 0;
  DeviceArray group_sums;
  DeviceArray block_histograms;
  DeviceArray block_dispatch;
  DeviceArray group_dispatch;
  DeviceArray tmp_keys;
  DeviceArray tmp_values;
  DeviceArray batch_ids;
  DeviceArray tmp_batch_ids;
  DeviceArray flat_count;
  HostSortScratch host_scratch;  // CPU back end: buffers, and what the last sort left
  HostSortShares host_shares;    // CPU back end: the sort in shares over the pool
  // CPU back end: the arrays the host sort, kept with a region's launches, sorts when it runs.
  struct HostJob {
    const DeviceArray* keys = nullptr;
    const DeviceArray* values = nullptr;
    const DeviceArray* counts = nullptr;
    uint32_t batches = 1;
    DeviceArray* keys_out = nullptr;
    DeviceArray* values_out = nullptr;
  } host_job;
};

RadixSort radix_sort_new(const Backend& backend);

// Sorts `bits` low bits (at most 32) of `keys` with `values`, per batch of
// stride = n / batches elements whose first counts[b] are valid, into keys_out/values_out.
sorvane::Status radix_sort(const KernelGroup& kernels, const Backend& backend, Pass& pass,
                           RadixSort& rs, const DeviceArray& keys, const DeviceArray& values,
                           const DeviceArray& counts, uint32_t bits, uint32_t batches,
                           DeviceArray& keys_out, DeviceArray& values_out);

}  // namespace tarvik
