// Host prefix sum and stable batch sort; see host_scan_sort.h.
#include "utils/host_scan_sort.h"

#include <algorithm>
#include <numeric>

#include "base/stop.h"

namespace tarvik {

void host_exclusive_scan(std::span<uint32_t> data, uint32_t batches) {
  const std::size_t b = std::max<uint32_t>(batches, 1);
  const std::size_t len = data.size() / b;
  for (std::size_t k = 0; k < b; ++k) {
    uint32_t sum = 0;
    for (std::size_t i = k * len; i < (k + 1) * len; ++i) {
      const uint32_t v = data[i];
      data[i] = sum;
      sum += v;  // wraps like the kernels' u32 sums
    }
  }
}

void host_sort_batches(std::span<const uint32_t> keys, std::span<const uint32_t> values,
                       std::span<const uint32_t> counts, uint32_t batches,
                       std::span<uint32_t> keys_out, std::span<uint32_t> values_out,
                       std::vector<uint32_t>& scratch) {
  const std::size_t b = std::max<uint32_t>(batches, 1);
  const std::size_t stride = keys.size() / b;
  if (counts.size() < b || keys_out.size() < b * stride || values_out.size() < b * stride ||
      values.size() < b * stride)
    sorvane::stop("radix sort: arrays shorter than the batches they hold");
  for (std::size_t k = 0; k < b; ++k) {
    const std::size_t base = k * stride;
    const std::size_t c = std::min<std::size_t>(counts[k], stride);
    scratch.resize(c);
    std::iota(scratch.begin(), scratch.end(), 0u);
    std::stable_sort(scratch.begin(), scratch.end(),
                     [&](uint32_t a, uint32_t b2) { return keys[base + a] < keys[base + b2]; });
    for (std::size_t j = 0; j < c; ++j) {
      keys_out[base + j] = keys[base + scratch[j]];
      values_out[base + j] = values[base + scratch[j]];
    }
    for (std::size_t j = c; j < stride; ++j) {
      keys_out[base + j] = 0xFFFFFFFFu;
      values_out[base + j] = 0;
    }
  }
}

}  // namespace tarvik
