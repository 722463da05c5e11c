// Broad phases; see lbvh.h.
#include "broad_phase/lbvh.h"

#include <vector>

#include "base/stop.h"
#include "broad_phase/host_domain.h"
#include "records.h"

namespace tarvik {

namespace {
using I = KernelId;
namespace rec = tarvik_rbd_shaders2d;

const Kernel& bp(const LbvhKernels& k, KernelId id) { return group_kernel(k.broad_phase, id); }

// Colliders one invocation of the CPU back end's pair search takes (see lbvh_find_pairs).
constexpr uint32_t kCpuQueriesPerInvocation = 8;

sorvane::Status reset_pairs(const LbvhKernels& k, Pass& pass, DeviceArray& pair_count) {
  return launch_kernel(pass, bp(k, I::gpu_lbvh_reset_collision_pairs),
                       I::gpu_lbvh_reset_collision_pairs, threads(1), {&pair_count});
}

sorvane::Status flat_list_dispatch(const LbvhKernels& k, Pass& pass, PairOutputs out,
                                   const DeviceArray& state_counts) {
  return launch_kernel(pass, bp(k, I::gpu_flat_list_dispatch), I::gpu_flat_list_dispatch,
                       threads(1), {out.pair_count, out.pair_dispatch_args, &state_counts});
}
}  // namespace

Lbvh lbvh_new(const Backend& b, uint32_t usage) {
  Lbvh l;
  l.usage = usage;
  const uint32_t zero = 0;
  l.batch_sizes = array_from(b, &zero, 4, 1, usage);
  l.domains = array_zeroed_of<rec::GpuAabb>(b, 1, usage);
  l.morton_codes = array_zeroed_of<uint32_t>(b, 0, usage);
  l.sorted_codes = array_zeroed_of<uint32_t>(b, 0, usage);
  l.leaf_indices = array_zeroed_of<uint32_t>(b, 0, usage);
  l.sorted_leaf_indices = array_zeroed_of<uint32_t>(b, 0, usage);
  l.nodes = array_zeroed_of<rec::GpuLbvhNode>(b, 0, usage);
  l.sort = radix_sort_new(b);
  l.aabbs = array_zeroed_of<rec::GpuAabb>(b, 0, usage);
  return l;
}

sorvane::Status lbvh_build(const LbvhKernels& k, const Backend& b, Encoder& encoder, Lbvh& l,
                           uint32_t n_slots, uint32_t a, uint32_t e,
                           const DeviceArray& world_poses, const DeviceArray& vertices,
                           const DeviceArray& shapes, const DeviceArray& counts) {
  if (e > element_count(l.domains)) l.domains = array_zeroed_of<rec::GpuAabb>(b, e, l.usage);
  if (uint64_t{2} * n_slots > element_count(l.nodes)) {
    l.morton_codes = array_zeroed_of<uint32_t>(b, n_slots, l.usage);
    l.sorted_codes = array_zeroed_of<uint32_t>(b, n_slots, l.usage);
    const uint32_t per_env = e == 0 ? 0 : n_slots / e;
    std::vector<uint32_t> leaves;
    leaves.reserve(static_cast<std::size_t>(per_env) * e);
    for (uint32_t env = 0; env < e; ++env)
      for (uint32_t i = 0; i < per_env; ++i) leaves.push_back(i);
    l.leaf_indices = array_of<uint32_t>(b, leaves, l.usage);
    l.sorted_leaf_indices = array_zeroed_of<uint32_t>(b, n_slots, l.usage);
    l.nodes = array_zeroed_of<rec::GpuLbvhNode>(b, 2 * n_slots, l.usage);
    const std::vector<uint32_t> sizes(e, per_env);
    l.batch_sizes = array_of<uint32_t>(b, sizes, l.usage | kUsageCopyDst);
    l.batch_sizes_key.reset();
  }
  if (!l.batch_sizes_key || *l.batch_sizes_key != std::make_pair(a, e)) {
    const std::vector<uint32_t> sizes(e, a);
    array_write(b, l.batch_sizes, 0, sizes.data(), e);
    l.batch_sizes_key = std::make_pair(a, e);
  }
  {
    Pass pass(encoder, "[RBD] lbvh-compute-domain");
    if (pass.backend().kind == BackendKind::cpu) {
      // Host memory already: reduce here, without the kernel's barriers.
      const std::span<const rec::GpuStateCounts> c = host_span<const rec::GpuStateCounts>(counts);
      if (c.empty()) sorvane::stop("LBVH domain: the state counts hold no record");
      host_lbvh_domains(host_span<const rec::GpuPose>(world_poses), c[0],
                        host_span<rec::GpuAabb>(l.domains));
    } else {
      sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_compute_domain),
                                      I::gpu_lbvh_compute_domain, threads(1, e),
                                      {&world_poses, &l.domains, &counts});
      if (!s.ok()) return s;
    }
  }
  {
    Pass pass(encoder, "[RBD] lbvh-compute-morton");
    sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_compute_morton),
                                      I::gpu_lbvh_compute_morton, threads(a, e),
                                      {&world_poses, &l.domains, &l.morton_codes, &counts});
    if (!s.ok()) return s;
  }
  {
    Pass pass(encoder, "[RBD] lbvh-sort-dispatch");
    sorvane::Status s = radix_sort(k.sort, b, pass, l.sort, l.morton_codes, l.leaf_indices,
                                   l.batch_sizes, 32, e, l.sorted_codes, l.sorted_leaf_indices);
    if (!s.ok()) return s;
  }
  // Build and refits: one region of the pool on the CPU back end (see KeptLaunches).
  KeptLaunches kept(encoder, pool_regions_pay(b));
  {
    Pass pass(encoder, "[RBD] lbvh-build");
    sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_build), I::gpu_lbvh_build,
                                      threads(a > 0 ? a - 1 : 0, e),
                                      {&l.sorted_codes, &l.nodes, &counts});
    if (!s.ok()) return s;
  }
  {
    Pass pass(encoder, "[RBD] lbvh-refit_leaves");
    sorvane::Status s = launch_kernel(
        pass, bp(k, I::gpu_lbvh_refit_leaves), I::gpu_lbvh_refit_leaves, threads(a, e),
        {&world_poses, &shapes, &l.sorted_leaf_indices, &l.nodes, &counts, &vertices});
    if (!s.ok()) return s;
  }
  {
    Pass pass(encoder, "[RBD] lbvh-refit-internal");
    // One workgroup per environment on the GPU, where its barriers order the levels; the
    // CPU back end spreads each environment's leaves over the pool instead.
    const DispatchSize size = b.kind == BackendKind::cpu ? threads(a, e) : threads(1, e);
    sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_lbvh_refit_internal),
                                      I::gpu_lbvh_refit_internal, size,
                                      {&l.nodes, &counts});
    if (!s.ok()) return s;
    kept.run();  // within the pass, whose span then holds the region's
  }
  return sorvane::ok_status();
}

sorvane::Status lbvh_find_pairs(const LbvhKernels& k, Pass& pass, Lbvh& l, uint32_t a,
                                uint32_t e, const DeviceArray& counts, PairOutputs out,
                                PairFilters f) {
  sorvane::Status s = reset_pairs(k, pass, *out.pair_count);
  if (!s.ok()) return s;
  // The search takes its pair slots a buffer at a time. One collider per invocation finds
  // only a few pairs, so every invocation would take slots on its own; on the CPU back end
  // each invocation searches for a run of neighbouring colliders, which fills its buffer
  // and spares the shared counter most of its atomic adds. The pairs are the same, still
  // in about Morton order; their order was never fixed.
  const uint32_t per_invocation = pass.backend().kind == BackendKind::cpu ? kCpuQueriesPerInvocation : 1;
  s = launch_kernel(pass, bp(k, I::gpu_lbvh_find_collision_pairs), I::gpu_lbvh_find_collision_pairs,
                    threads((a + per_invocation - 1) / per_invocation, e),
                    {&l.nodes, out.collision_pairs, out.pair_count, f.collision_groups, &counts,
                     f.collider_parent_ids});
  if (!s.ok()) return s;
  return flat_list_dispatch(k, pass, out, counts);
}

sorvane::Status brute_force_find_pairs(const LbvhKernels& k, const Backend& b, Pass& pass,
                                       Lbvh& l, uint32_t n_slots, uint32_t a, uint32_t e,
                                       const DeviceArray& world_poses, const DeviceArray& vertices,
                                       const DeviceArray& shapes, const DeviceArray& counts,
                                       PairOutputs out, PairFilters f,
                                       const DeviceArray& sim_params) {
  if (element_count(l.aabbs) < n_slots) l.aabbs = array_zeroed_of<rec::GpuAabb>(b, n_slots, l.usage);
  const uint32_t n = a * e;
  sorvane::Status s = launch_kernel(pass, bp(k, I::gpu_bf_compute_aabbs), I::gpu_bf_compute_aabbs,
                                    threads(n), {&world_poses, &shapes, &l.aabbs, &counts, &vertices});
  if (!s.ok()) return s;
  s = reset_pairs(k, pass, *out.pair_count);
  if (!s.ok()) return s;
  s = launch_kernel(pass, bp(k, I::gpu_bf_find_pairs), I::gpu_bf_find_pairs, threads(a * n),
                    {&l.aabbs, out.collision_pairs, out.pair_count, f.collision_groups, &counts,
                     f.collider_parent_ids, &sim_params});
  if (!s.ok()) return s;
  return flat_list_dispatch(k, pass, out, counts);
}

}  // namespace tarvik
