// Prefix sums on both back ends; see prefix_sum.h.
#include "utils/prefix_sum.h"

#include <algorithm>

#include "base/stop.h"
#include "utils/host_scan_sort.h"

namespace tarvik {

namespace {
constexpr uint32_t kGroup = 256;
// Rounds up without forming a + b - 1, which could wrap for a near 2^32; ceil_div(257, 256) is 2.
uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

void prefix_sum_prepare_levels(PrefixSum& ps, const Backend& backend, uint32_t len,
                               uint32_t batches) {
  // A fresh PrefixSum has length and batches of 0, so the num_levels test keeps a first call with
  // zeros from passing as already prepared.
  if (len == ps.prepared_len && batches == ps.prepared_batches && ps.num_levels != 0) return;
  // A length of 0 would make g 0, which ceil_div keeps at 0, and the loop below would never reach
  // 1.
  if (len == 0) sorvane::stop("prefix sum over an empty array");
  ps.prepared_len = len;
  ps.prepared_batches = batches;
  ps.level_sums.clear();
  ps.level_lens.clear();
  ps.level_groups.clear();
  const uint32_t usage_len = kUsageUniform | kUsageStorage;
  ps.level_lens.push_back(array_of<uint32_t>(backend, std::span<const uint32_t>(&len, 1), usage_len));
  uint32_t g = ceil_div(len, kGroup);
  // For len = 100000, g runs 391, 2, 1: the groups become {391, 2, 1} and the lengths {100000,
  // 391, 2}, since each level scans the totals of the one before. Up to 256 elements the loop is
  // skipped and one level remains.
  while (g != 1) {
    ps.level_groups.push_back(g);
    ps.level_sums.push_back(array_zeroed_of<uint32_t>(backend, g * batches, kUsageStorage));
    ps.level_lens.push_back(array_of<uint32_t>(backend, std::span<const uint32_t>(&g, 1), usage_len));
    g = ceil_div(g, kGroup);
  }
  ps.level_groups.push_back(1);
  ps.level_sums.push_back(
      array_zeroed_of<uint32_t>(backend, std::max<uint32_t>(batches, 1), kUsageStorage));
  ps.num_levels = ps.level_sums.size();
}

namespace {
// The whole scan is one unit of work, so host_scan ignores its unit index.
uint32_t open_host_scan(void*) { return 1; }

void host_scan(void* context, uint32_t) {
  const PrefixSum& ps = *static_cast<const PrefixSum*>(context);
  host_exclusive_scan(host_span<uint32_t>(*ps.host_data), ps.host_batches);
}
}  // namespace

sorvane::Status prefix_sum_dispatch(const KernelGroup& kernels, const Backend& backend,
                                    Pass& pass, PrefixSum& ps, DeviceArray& data,
                                    uint32_t batches) {
  if (pass.backend().kind == BackendKind::cpu) {
    // The array is host memory already: scan it without kernels or levels, when the
    // launches kept before it have written it.
    ps.host_data = &data;
    // The host work gets only pointers, so `ps` and `data` must stay in place until it has run.
    ps.host_batches = batches;
    run_host_work(pass, HostWork{&open_host_scan, &host_scan, &ps});
    return sorvane::ok_status();
  }
  // Checked before the division below; the CPU path returns earlier because its scan takes 0
  // batches as 1.
  if (batches == 0) sorvane::stop("prefix sum over zero batches");
  const uint32_t len = element_count(data) / batches;
  prefix_sum_prepare_levels(ps, backend, len, batches);
  const Kernel& sweep = group_kernel(kernels, KernelId::gpu_prefix_sum_sweep);
  const Kernel& add = group_kernel(kernels, KernelId::gpu_add_data_grp);
  sorvane::Status s = launch_kernel(pass, sweep, KernelId::gpu_prefix_sum_sweep,
                                    threads(kGroup * ps.level_groups[0], batches),
                                    {&data, &ps.level_sums[0], &ps.level_lens[0]});
  if (!s.ok()) return s;
  for (std::size_t i = 1; i < ps.num_levels; ++i) {
    s = launch_kernel(pass, sweep, KernelId::gpu_prefix_sum_sweep,
                      threads(kGroup * ps.level_groups[i], batches),
                      {&ps.level_sums[i - 1], &ps.level_sums[i], &ps.level_lens[i]});
    if (!s.ok()) return s;
  }
  // Down from the second-highest level to level 1; level 0 adds into the caller's array.
  for (std::size_t i = ps.num_levels - 1; i-- > 1;) {
    // With three levels only i = 1 runs here. Higher levels go first, because level_sums[i] must
    // hold its final offsets before they are added into level_sums[i - 1].
    s = launch_kernel(pass, add, KernelId::gpu_add_data_grp,
                      threads(kGroup * ps.level_groups[i], batches),
                      {&ps.level_sums[i - 1], &ps.level_sums[i], &ps.level_lens[i]});
    if (!s.ok()) return s;
  }
  // With a single level, one group covers each batch, so there is no earlier group whose total
  // must be added.
  if (ps.num_levels >= 2) {
    s = launch_kernel(pass, add, KernelId::gpu_add_data_grp,
                      threads(kGroup * ps.level_groups[0], batches),
                      {&data, &ps.level_sums[0], &ps.level_lens[0]});
    if (!s.ok()) return s;
  }
  return sorvane::ok_status();
}

}  // namespace tarvik
