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

namespace {

// Sorts one batch's c keys in the order `previous` lists (the last call's order of the same
// count) if they still nearly follow it: the pairs (key, index) that are not out of place
// are kept as they come, the few that are are sorted on their own, and the two are merged.
// A stable sort orders by key and then by index, as the pairs compare, so the result is the
// radix sort's. Writes the order found into `previous`; false, with nothing written, when
// too many pairs are out of place for this to pay.
bool sort_in_previous_order(const uint32_t* keys, const uint32_t* values, std::size_t c,
                            std::vector<uint32_t>& previous, uint32_t* keys_out,
                            uint32_t* values_out, HostSortScratch& s) {
  auto pair_at = [&](std::size_t j) {
    const uint32_t i = previous[j];
    return uint64_t{keys[i]} << 32 | i;
  };
  s.kept.clear();
  s.displaced.clear();
  // A pair stays if it follows the last one kept and does not exceed the next one: one that
  // jumped ahead is moved out itself instead of pushing out every pair after it.
  const std::size_t most_displaced = c / 8 + 16;
  uint64_t last = 0;
  uint64_t here = c != 0 ? pair_at(0) : 0;
  for (std::size_t j = 0; j < c; ++j) {
    const uint64_t next = j + 1 < c ? pair_at(j + 1) : ~uint64_t{0};
    if (here >= last && here <= next) {
      s.kept.push_back(here);
      last = here;
    } else {
      s.displaced.push_back(here);
      if (s.displaced.size() > most_displaced) return false;
    }
    here = next;
  }
  std::sort(s.displaced.begin(), s.displaced.end());
  std::size_t a = 0, b = 0;
  for (std::size_t j = 0; j < c; ++j) {
    const bool from_kept =
        b == s.displaced.size() || (a < s.kept.size() && s.kept[a] < s.displaced[b]);
    const uint64_t p = from_kept ? s.kept[a++] : s.displaced[b++];
    const auto i = static_cast<uint32_t>(p);
    keys_out[j] = static_cast<uint32_t>(p >> 32);
    values_out[j] = values[i];
    previous[j] = i;
  }
  return true;
}

// Least-significant byte first, four stable counting passes over (key, index) pairs: an
// order of magnitude faster than a comparison sort on the hundred thousand Morton codes of
// a large environment, and stable like it. Writes the order found into `order`.
void radix_sort_batch(const uint32_t* keys, const uint32_t* values, std::size_t c,
                      uint32_t* keys_out, uint32_t* values_out, std::vector<uint32_t>& order,
                      std::vector<uint32_t>& scratch) {
  scratch.resize(4 * c);
  uint32_t* key_a = scratch.data();
  uint32_t* idx_a = key_a + c;
  uint32_t* key_b = idx_a + c;
  uint32_t* idx_b = key_b + c;
  for (std::size_t j = 0; j < c; ++j) {
    key_a[j] = keys[j];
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
  order.assign(idx_a, idx_a + c);
  for (std::size_t j = 0; j < c; ++j) {
    keys_out[j] = key_a[j];
    values_out[j] = values[idx_a[j]];
  }
}

}  // namespace

void host_sort_batches(std::span<const uint32_t> keys, std::span<const uint32_t> values,
                       std::span<const uint32_t> counts, uint32_t batches,
                       std::span<uint32_t> keys_out, std::span<uint32_t> values_out,
                       HostSortScratch& scratch) {
  const std::size_t b = std::max<uint32_t>(batches, 1);
  const std::size_t stride = keys.size() / b;
  if (counts.size() < b || keys_out.size() < b * stride || values_out.size() < b * stride ||
      values.size() < b * stride)
    sorvane::stop("radix sort: arrays shorter than the batches they hold");
  // Another output, or other batches: nothing of the last call carries over.
  if (scratch.keys_out != keys_out.data() || scratch.values_out != values_out.data() ||
      scratch.stride != stride || scratch.order.size() != b) {
    scratch.order.assign(b, {});
    scratch.padded_from.assign(b, static_cast<uint32_t>(stride));  // no padding known
    scratch.keys_out = keys_out.data();
    scratch.values_out = values_out.data();
    scratch.stride = stride;
  }
  for (std::size_t k = 0; k < b; ++k) {
    const std::size_t base = k * stride;
    const std::size_t c = std::min<std::size_t>(counts[k], stride);
    std::vector<uint32_t>& order = scratch.order[k];
    const bool ordered =
        order.size() == c &&
        sort_in_previous_order(keys.data() + base, values.data() + base, c, order,
                               keys_out.data() + base, values_out.data() + base, scratch);
    if (!ordered)
      radix_sort_batch(keys.data() + base, values.data() + base, c, keys_out.data() + base,
                       values_out.data() + base, order, scratch.buffer);
    // Past the count: padding, written only where the last call left sorted keys.
    for (std::size_t j = c; j < std::max<std::size_t>(c, scratch.padded_from[k]); ++j) {
      keys_out[base + j] = 0xFFFFFFFFu;
      values_out[base + j] = 0;
    }
    scratch.padded_from[k] = static_cast<uint32_t>(c);
  }
}

}  // namespace tarvik
