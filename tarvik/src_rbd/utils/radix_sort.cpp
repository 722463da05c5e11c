// Radix sort on both back ends; see radix_sort.h.
#include "utils/radix_sort.h"

#include <bit>

#include "base/stop.h"
#include "compute/cpu_kernel_runner.h"
#include "records.h"
#include "utils/host_scan_sort.h"

namespace tarvik {

namespace {

using rec_params = tarvik_rbd_shaders2d::RadixSortParams;
constexpr uint32_t kBlock = 1024;
uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

void grow_zeroed(const Backend& b, DeviceArray& a, uint32_t count) {
  if (element_count(a) < count) a = array_zeroed_of<uint32_t>(b, count, kUsageStorage);
}

DeviceArray params_array(const Backend& b, uint32_t w0, uint32_t w1, uint32_t w2) {
  const rec_params p{w0, w1, w2};
  return array_of<rec_params>(b, std::span<const rec_params>(&p, 1), kUsageUniform | kUsageStorage);
}

struct Triple {
  const DeviceArray* keys;
  const DeviceArray* values;
  const DeviceArray* third;
};
struct OutTriple {
  DeviceArray* keys;
  DeviceArray* values;
  DeviceArray* third;
};

sorvane::Status run_pass(const KernelGroup& k, Pass& pass, RadixSort& rs, const DeviceArray& params,
                         const DeviceArray& counts, Triple src, OutTriple dst) {
  using I = KernelId;
  sorvane::Status s = launch_kernel(pass, group_kernel(k, I::gpu_sort_count), I::gpu_sort_count,
                                    indirect(rs.block_dispatch),
                                    {&params, &counts, src.keys, &rs.block_histograms});
  if (!s.ok()) return s;
  s = launch_kernel(pass, group_kernel(k, I::gpu_sort_reduce), I::gpu_sort_reduce,
                    indirect(rs.group_dispatch),
                    {&params, &counts, &rs.block_histograms, &rs.group_sums});
  if (!s.ok()) return s;
  s = launch_kernel(pass, group_kernel(k, I::gpu_sort_scan), I::gpu_sort_scan, threads(1),
                    {&counts, &rs.group_sums});
  if (!s.ok()) return s;
  s = launch_kernel(pass, group_kernel(k, I::gpu_sort_scan_add), I::gpu_sort_scan_add,
                    indirect(rs.group_dispatch),
                    {&params, &counts, &rs.group_sums, &rs.block_histograms});
  if (!s.ok()) return s;
  return launch_kernel(pass, group_kernel(k, I::gpu_sort_scatter), I::gpu_sort_scatter,
                       indirect(rs.block_dispatch),
                       {&params, &counts, src.keys, src.values, &rs.block_histograms, dst.keys,
                        dst.values, src.third, dst.third});
}

// Keys a share holds at least before the sort goes in two shares per pool thread.
constexpr uint32_t kKeysPerShareForTwoPerThread = 4096;

// Shares the host sort may go in. One per thread leaves the phase waiting for the slowest
// share (one with more of its pairs moved, or on a core another program slows) while the
// other threads have nothing to take; with two per thread they take its second. The merge
// joins one run per share, so more than two cost it more than they even out (100,000 keys
// on 8 threads, share sorts and merge: 0.55 ms in 8 shares, 0.33 in 16, 0.38 in 32).
uint32_t most_sort_shares(std::span<const uint32_t> counts) {
  const uint32_t threads = sorvane::kl::pool_concurrency();
  const bool two =
      threads > 1 && !counts.empty() && counts[0] / (2 * threads) >= kKeysPerShareForTwoPerThread;
  return two ? 2 * threads : threads;
}

// The host sort as two phases of host work: the shares' sorts, then the merge of their
// parts (see host_sort_shares_plan). With one pool thread, or where the last order is not
// known, the first phase is one unit that sorts on its own and the second has none.
uint32_t open_host_sort(void* context) {
  RadixSort& rs = *static_cast<RadixSort*>(context);
  const RadixSort::HostJob& j = rs.host_job;
  const std::span<const uint32_t> counts = host_span<uint32_t>(*j.counts);
  const uint32_t shares = host_sort_shares_plan(
      host_span<uint32_t>(*j.keys), host_span<uint32_t>(*j.values), counts, j.batches,
      host_span<uint32_t>(*j.keys_out), host_span<uint32_t>(*j.values_out), rs.host_scratch,
      most_sort_shares(counts), rs.host_shares);
  return shares == 0 ? 1 : shares;
}

void host_sort(void* context, uint32_t share) {
  RadixSort& rs = *static_cast<RadixSort*>(context);
  if (rs.host_shares.shares != 0) {
    host_sort_share(rs.host_shares, share);
    return;
  }
  const RadixSort::HostJob& j = rs.host_job;
  host_sort_batches(host_span<uint32_t>(*j.keys), host_span<uint32_t>(*j.values),
                    host_span<uint32_t>(*j.counts), j.batches, host_span<uint32_t>(*j.keys_out),
                    host_span<uint32_t>(*j.values_out), rs.host_scratch);
}

uint32_t open_host_merge(void* context) {
  RadixSort& rs = *static_cast<RadixSort*>(context);
  return rs.host_shares.shares == 0 ? 0 : host_sort_merge_plan(rs.host_shares);
}

void host_merge(void* context, uint32_t part) {
  host_sort_merge_part(static_cast<RadixSort*>(context)->host_shares, part);
}

}  // namespace

RadixSort radix_sort_new(const Backend& b) {
  RadixSort rs;
  const std::vector<uint32_t> zeros(kBlock, 0u);
  rs.group_sums = array_of<uint32_t>(b, zeros, kUsageStorage);
  rs.block_histograms = array_zeroed_of<uint32_t>(b, 0, kUsageStorage);
  const uint32_t one[3] = {1, 1, 1};
  rs.block_dispatch = array_from(b, one, 12, 1, kUsageIndirect | kUsageStorage);
  rs.group_dispatch = array_from(b, one, 12, 1, kUsageIndirect | kUsageStorage);
  rs.tmp_keys = array_zeroed_of<uint32_t>(b, 0, kUsageStorage);
  rs.tmp_values = array_zeroed_of<uint32_t>(b, 0, kUsageStorage);
  rs.batch_ids = array_zeroed_of<uint32_t>(b, 0, kUsageStorage);
  rs.tmp_batch_ids = array_zeroed_of<uint32_t>(b, 0, kUsageStorage);
  const uint32_t zero = 0;
  rs.flat_count = array_from(b, &zero, 4, 1, kUsageStorage);
  return rs;
}

sorvane::Status radix_sort(const KernelGroup& k, const Backend& b, Pass& pass, RadixSort& rs,
                           const DeviceArray& keys, const DeviceArray& values,
                           const DeviceArray& counts, uint32_t bits, uint32_t batches,
                           DeviceArray& keys_out, DeviceArray& values_out) {
  if (element_count(keys) != element_count(values))
    sorvane::stop("Input keys and values must have the same number of elements");
  if (bits > 32) sorvane::stop("Can only sort up to 32 bits");
  const uint32_t n = element_count(keys);

  if (pass.backend().kind == BackendKind::cpu) {
    rs.host_job = RadixSort::HostJob{&keys, &values, &counts, batches, &keys_out, &values_out};
    run_host_work(pass, HostWork{&open_host_sort, &host_sort, &rs});
    run_host_work(pass, HostWork{&open_host_merge, &host_merge, &rs});
    return sorvane::ok_status();
  }

  using I = KernelId;
  grow_zeroed(b, rs.block_histograms, 16 * ceil_div(n, kBlock));
  grow_zeroed(b, rs.group_sums, kBlock);
  if (element_count(rs.tmp_keys) < n) {
    rs.tmp_keys = array_zeroed_of<uint32_t>(b, n, kUsageStorage);
    rs.tmp_values = array_zeroed_of<uint32_t>(b, n, kUsageStorage);
  }
  if (element_count(rs.batch_ids) < n) {
    rs.batch_ids = array_zeroed_of<uint32_t>(b, n, kUsageStorage);
    rs.tmp_batch_ids = array_zeroed_of<uint32_t>(b, n, kUsageStorage);
  }
  const uint32_t key_passes = (bits + 3) / 4;

  if (batches < 2) {
    sorvane::Status s = launch_kernel(pass, group_kernel(k, I::gpu_init_sort_dispatch),
                                      I::gpu_init_sort_dispatch, threads(1),
                                      {&counts, &rs.block_dispatch, &rs.group_dispatch});
    if (!s.ok()) return s;
    if (rs.params_mode != 0 || rs.params_bits != bits || rs.params_len != n || rs.params_batches != 1) {
      rs.pass_params.clear();
      for (uint32_t p = 0; p < key_passes; ++p) rs.pass_params.push_back(params_array(b, 4 * p, n, 0));
      rs.params_mode = 0;
      rs.params_bits = bits;
      rs.params_len = n;
      rs.params_batches = 1;
    }
    // The last pass must land in the outputs: an even pass count starts in the temporaries.
    const DeviceArray* src_k = &keys;
    const DeviceArray* src_v = &values;
    DeviceArray* dst[2][2] = {{&rs.tmp_keys, &rs.tmp_values}, {&keys_out, &values_out}};
    int target = key_passes % 2 == 0 ? 0 : 1;
    for (uint32_t p = 0; p < key_passes; ++p) {
      s = run_pass(k, pass, rs, rs.pass_params[p], counts, {src_k, src_v, &rs.batch_ids},
                   {dst[target][0], dst[target][1], &rs.tmp_batch_ids});
      if (!s.ok()) return s;
      src_k = dst[target][0];
      src_v = dst[target][1];
      target ^= 1;
    }
    return sorvane::ok_status();
  }

  const uint32_t stride = n / batches;
  const uint32_t l = static_cast<uint32_t>(std::bit_width(batches - 1));
  const uint32_t batch_passes = (l + 3) / 4;
  uint32_t total = key_passes + batch_passes;
  if (total % 2 != 0) ++total;
  if (rs.params_mode != 1 || rs.params_bits != bits || rs.params_len != n ||
      rs.params_batches != batches) {
    rs.flat_count = array_from(b, &n, 4, 1, kUsageStorage);
    rs.pass_params.clear();
    for (uint32_t p = 0; p < total; ++p)
      rs.pass_params.push_back(params_array(b, p < key_passes ? 4 * p : 4 * (p - key_passes), n, 1));
    rs.pass_params.push_back(params_array(b, batches, stride, 0));
    rs.params_mode = 1;
    rs.params_bits = bits;
    rs.params_len = n;
    rs.params_batches = batches;
  }
  sorvane::Status s = launch_kernel(
      pass, group_kernel(k, I::gpu_init_sort_batched), I::gpu_init_sort_batched,
      workgroups(ceil_div(n, 256)),
      {&rs.pass_params[total], &counts, &keys, &values, &keys_out, &values_out, &rs.batch_ids});
  if (!s.ok()) return s;
  s = launch_kernel(pass, group_kernel(k, I::gpu_init_sort_dispatch), I::gpu_init_sort_dispatch,
                    threads(1), {&rs.flat_count, &rs.block_dispatch, &rs.group_dispatch});
  if (!s.ok()) return s;
  OutTriple cur{&keys_out, &values_out, &rs.batch_ids};
  OutTriple other{&rs.tmp_keys, &rs.tmp_values, &rs.tmp_batch_ids};
  for (uint32_t p = 0; p < total; ++p) {
    if (p < key_passes) {
      s = run_pass(k, pass, rs, rs.pass_params[p], rs.flat_count, {cur.keys, cur.values, cur.third},
                   other);
    } else {
      // Sorting by batch id: the ids are the keys, the keys and values travel along.
      s = run_pass(k, pass, rs, rs.pass_params[p], rs.flat_count, {cur.third, cur.keys, cur.values},
                   {other.third, other.keys, other.values});
    }
    if (!s.ok()) return s;
    std::swap(cur, other);
  }
  return sorvane::ok_status();
}

}  // namespace tarvik
