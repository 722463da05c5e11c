// Host prefix sum and stable batch sort; see host_scan_sort.h.
#include "utils/host_scan_sort.h"

#include <algorithm>
#include <utility>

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
    // Least-significant byte first, four stable counting passes over (key, index) pairs:
    // an order of magnitude faster than a comparison sort on the hundred thousand Morton
    // codes of a large environment, and stable like it.
    scratch.resize(4 * c);
    uint32_t* key_a = scratch.data();
    uint32_t* idx_a = key_a + c;
    uint32_t* key_b = idx_a + c;
    uint32_t* idx_b = key_b + c;
    for (std::size_t j = 0; j < c; ++j) {
      key_a[j] = keys[base + j];
      idx_a[j] = static_cast<uint32_t>(j);
    }
    for (int shift = 0; shift < 32; shift += 8) {
      std::size_t offsets[257] = {};
      for (std::size_t j = 0; j < c; ++j) ++offsets[((key_a[j] >> shift) & 0xFFu) + 1];
      // Every key has the same digit here: the pass would move nothing.
      if (c != 0 && offsets[((key_a[0] >> shift) & 0xFFu) + 1] == c) continue;
      for (int d = 0; d < 256; ++d) offsets[d + 1] += offsets[d];
      for (std::size_t j = 0; j < c; ++j) {
        const std::size_t at = offsets[(key_a[j] >> shift) & 0xFFu]++;
        key_b[at] = key_a[j];
        idx_b[at] = idx_a[j];
      }
      std::swap(key_a, key_b);
      std::swap(idx_a, idx_b);
    }
    for (std::size_t j = 0; j < c; ++j) {
      keys_out[base + j] = key_a[j];
      values_out[base + j] = values[base + idx_a[j]];
    }
    for (std::size_t j = c; j < stride; ++j) {
      keys_out[base + j] = 0xFFFFFFFFu;
      values_out[base + j] = 0;
    }
  }
}

}  // namespace tarvik
