// Narrow phase; see narrow_phase.h.
#include "broad_phase/narrow_phase.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace tarvik {

namespace {

// Builds the identity permutation, so entry i holds i: a count of 4 gives 0, 1, 2, 3.
DeviceArray written_order(const Backend& b, uint32_t count) {
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  return array_of<uint32_t>(b, order, kUsageStorage);
}

}  // namespace

NarrowPhase narrow_phase_new(const Backend& b, uint32_t capacity) {
  NarrowPhase np;
  // Keeps the key and sort arrays at one entry or more when the capacity is 0.
  const uint32_t n = std::max<uint32_t>(capacity, 1);
  np.sort_keys = array_zeroed_of<uint32_t>(b, n, kUsageStorage);
  // On the CPU back end a step whose pairs are all decided in closed form never reads the
  // order, so it starts as a one-entry stand-in and is written out in full only before a
  // step that can defer pairs (narrow_phase_write_order).
  np.deferred_order =
      written_order(b, b.kind == BackendKind::cpu ? std::min<uint32_t>(capacity, 1) : capacity);
  np.sorted_keys = array_zeroed_of<uint32_t>(b, n, kUsageStorage);
  np.sorted_order = array_zeroed_of<uint32_t>(b, n, kUsageStorage);
  np.deferred_pair_count = array_zeroed_of<uint32_t>(b, 1, kUsageStorage);
  np.sort = radix_sort_new(b);
  return np;
}

void narrow_phase_write_order(const Backend& b, NarrowPhase& np, uint32_t capacity) {
  // Only ever lengthens the order. A longer one serves a smaller capacity unchanged, since the
  // first entries of 0 .. 7 are also the order 0 .. 3. The array is replaced here, so this has to
  // come before narrow_phase_dispatch binds it.
  if (element_count(np.deferred_order) < capacity) np.deferred_order = written_order(b, capacity);
}

sorvane::Status narrow_phase_dispatch(const KernelGroup& k, Pass& pass, NarrowPhase& np,
                                      const NarrowPhaseBuffers& b, bool any_deferred) {
  using I = KernelId;
  auto kern = [&](KernelId id) -> const Kernel& { return group_kernel(k, id); };
  // Runs even when any_deferred is false: the plan below reads this count either way, and without
  // the reset it would still see the previous step's value.
  sorvane::Status s = launch_kernel(pass, kern(I::gpu_reset_narrow_phase), I::gpu_reset_narrow_phase,
                                    threads(1), {b.deferred_count});
  // A launch that fails ends the sequence, as each later one depends on what the earlier ones
  // wrote.
  if (!s.ok()) return s;
  if (any_deferred) {
    s = launch_kernel(pass, kern(I::gpu_narrow_phase_shape_shape_deferred),
                      I::gpu_narrow_phase_shape_shape_deferred, indirect(*b.pair_dispatch_args),
                      {b.collision_pairs, b.pair_count, b.collider_world_poses, b.collider_shapes,
                       b.deferred_pairs, b.deferred_count, b.state_counts, b.sim_params,
                       b.shape_vertices, b.shape_indices});
    if (!s.ok()) return s;
  }
  // Has to sit between the deferring pass and the two solving passes: it takes the final pair and
  // deferred counts, and the contact counts and deferred dispatch size it produces are bound by
  // the launches below.
  s = launch_kernel(pass, kern(I::gpu_contact_plan), I::gpu_contact_plan, threads(1),
                    {b.pair_count, b.deferred_count, b.contact_counts, &np.deferred_pair_count,
                     b.contact_dispatch, b.deferred_dispatch_args, b.solver_dispatch_args,
                     b.state_counts});
  if (!s.ok()) return s;
  s = launch_kernel(pass, kern(I::gpu_narrow_phase_shape_shape), I::gpu_narrow_phase_shape_shape,
                    indirect(*b.pair_dispatch_args),
                    {b.collision_pairs, b.contact_counts, b.collider_world_poses, b.collider_shapes,
                     b.contact_manifolds, b.collider_parents, b.collider_materials, b.sim_params});
  if (!s.ok()) return s;
  // Launched whether or not pairs were deferred, with the plan's dispatch size setting how much
  // runs. It binds deferred_order itself, not sorted_order, so no sort has to run first.
  return launch_kernel(pass, kern(I::gpu_narrow_phase_pfm_pfm), I::gpu_narrow_phase_pfm_pfm,
                       indirect(*b.deferred_dispatch_args),
                       {b.contact_manifolds, b.deferred_pairs, &np.deferred_order, b.contact_counts,
                        b.shape_vertices, b.shape_indices, b.collider_parents, b.collider_materials,
                        b.sim_params});
}

}  // namespace tarvik
