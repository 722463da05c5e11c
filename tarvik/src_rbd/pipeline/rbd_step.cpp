// One rigid-body step; see rbd_step.h.
#include "pipeline/rbd_step.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/stop.h"
#include "dynamics/coloring.h"
#include "dynamics/mprops.h"
#include "dynamics/solver.h"
#include "pipeline/step_choices.h"

namespace tarvik {

namespace {

namespace rec = tarvik_rbd_shaders2d;

// On the CPU back end there is nothing to submit, and the encoder stays as it is: launches
// kept on it for one region of the pool stay kept across the split.
sorvane::Status submit_and_reopen(bool split, const Backend& backend, Encoder& encoder) {
  if (!split || backend.kind == BackendKind::cpu) return sorvane::ok_status();
  Encoder old = std::exchange(encoder, open_encoder(backend, encoder.timestamps));
  return submit(old);
}

void grow_color_index_uniforms(RbdState& s, const Backend& backend) {
  const uint32_t wanted =
      std::max(s.joint_constraints.joint_color_count + 1, s.color_capacity + 2);
  while (s.color_index_uniforms.size() < wanted) {
    const auto v = static_cast<uint32_t>(s.color_index_uniforms.size());
    s.color_index_uniforms.push_back(array_from(backend, &v, 4, 1, kUsageUniform));
  }
}

// Puts the last step's constraints where a step in the given form reads them: the GPU form
// reads the previous arrays whole, the CPU form only the warm start's records.
sorvane::Status carry_warm_start_into_form(const RbdKernels& k, Encoder& encoder, RbdState& s,
                                           bool cpu_form) {
  if (cpu_form == s.last_step_cpu_form) return sorvane::ok_status();
  if (!cpu_form) {
    std::swap(s.contact_constraints, s.prev_contact_constraints);
    std::swap(s.constraint_builders, s.prev_constraint_builders);
    return sorvane::ok_status();
  }
  // The counts are still the last step's: this step's narrow phase has not run yet. Pair
  // arrays made anew since then hold no previous lists, so there is nothing to carry.
  const uint32_t total = host_span<const rec::GpuContactCounts>(s.contact_counts)[0].total;
  if (total == 0 || total > element_count(s.warmstart_contacts)) return sorvane::ok_status();
  Pass pass(encoder, "[RBD] warm-start-carry");
  s.kept_contacts = total;
  return launch(pass, k, KernelId::gpu_keep_warmstart_contacts, indirect(s.contact_dispatch),
                {&s.prev_contact_constraints, &s.prev_constraint_builders, &s.warmstart_contacts,
                 &s.contact_counts});
}

// The velocities handed to the step (RbdState::velocities_to_write), written by this thread
// while the first region runs rather than before it starts; the solver's region, after it,
// is the first to read them.
void write_pending_velocities(const Backend& backend, RbdState& s) {
  const RbdState::PendingWrite w = std::exchange(s.velocities_to_write, {});
  if (w.data != nullptr) array_write(backend, s.body_velocities, 0, w.data, w.count);
}

}  // namespace

sorvane::Result<RbdStepOutput> rbd_state_step(const RbdKernels& k, const Backend& backend,
                                              RbdState& s, TimestampRecorder* timestamps,
                                              Encoder& encoder, bool split) {
  (void)timestamps;  // carried by the encoder's passes
  if (s.env_count == 0) sorvane::stop("a rigid-body step needs at least one environment");
  grow_color_index_uniforms(s, backend);
  const bool cpu_form = backend.kind == BackendKind::cpu && !s.launch_as_gpu;
  {
    sorvane::Status st = carry_warm_start_into_form(k, encoder, s, cpu_form);
    if (!st.ok()) return std::move(st).take_error();
  }

  // On the CPU back end, runs of launches that no host code reads between run as one
  // region of the pool each: one start and join instead of one per launch. The first runs
  // from the bodies' mass properties through the tree and the pair search to the narrow
  // phase, before the solver's preparation reads the contact counts: the host work of the
  // tree (its domains and its sort) goes between its launches, so the pool's threads stay
  // in the region instead of going to sleep and waking for the next one. It starts at once,
  // while this thread still keeps its launches: the host code up to the narrow phase reads
  // only counts no launch of the region writes, and the arrays it replaces (the tree's and
  // the pair search's, when they grow) no launch kept before them uses.
  const bool regions = pool_regions_pay(backend) && !s.launch_as_gpu;
  KeptLaunches front(encoder, regions);
  front.run_while_keeping();
  {
    Pass pass(encoder, "[RBD] update-mprops");
    sorvane::Status st = update_mprops_stage(k, pass, s);
    if (!st.ok()) return std::move(st).take_error();
  }

  const PairOutputs pairs{&s.collision_pairs, &s.pair_count, &s.pair_dispatch_args};
  const PairFilters filters{&s.collision_groups, &s.collider_parent_ids};
  if (use_brute_force(s.num_active_colliders)) {
    Pass pass(encoder, "[RBD] bf-find-pairs");
    sorvane::Status st = brute_force_find_pairs(
        k.lbvh, backend, pass, s.lbvh, element_count(s.collider_local_poses),
        s.num_active_colliders, s.env_count, s.collider_world_poses, s.shape_vertices,
        s.collider_shapes, s.state_counts, pairs, filters, s.sim_params);
    if (!st.ok()) return std::move(st).take_error();
  } else {
    sorvane::Status st = lbvh_build(k.lbvh, backend, encoder, s.lbvh,
                                    element_count(s.collider_local_poses), s.num_active_colliders,
                                    s.env_count, s.collider_world_poses, s.shape_vertices,
                                    s.collider_shapes, s.state_counts);
    if (!st.ok()) return std::move(st).take_error();
    Pass pass(encoder, "[RBD] lbvh-find-pairs");
    st = lbvh_find_pairs(k.lbvh, pass, s.lbvh, s.num_active_colliders, s.env_count,
                         s.state_counts, pairs, filters);
    if (!st.ok()) return std::move(st).take_error();
  }

  sorvane::Status st = submit_and_reopen(split, backend, encoder);
  if (!st.ok()) return std::move(st).take_error();

  const bool readback_on = s.config.growth_mode != 0 || s.config.use_readback_counts;
  const SweepChoice sweeps =
      choose_sweeps(readback_on ? s.last_readback_pair_count : s.pair_capacity, s.env_count);

  {
    Pass pass(encoder, "[RBD] narrow-phase");
    const NarrowPhaseBuffers b{&s.collider_world_poses, &s.collider_shapes, &s.shape_vertices,
                               &s.shape_indices,        &s.collision_pairs, &s.pair_count,
                               &s.contact_manifolds,    &s.contact_dispatch, &s.contact_counts,
                               &s.solver_dispatch_args, &s.deferred_pairs,  &s.deferred_count,
                               &s.deferred_dispatch_args, &s.state_counts,  &s.collider_parents,
                               &s.collider_materials,   &s.sim_params,      &s.pair_dispatch_args};
    const bool cpu_form = backend.kind == BackendKind::cpu && !s.launch_as_gpu;
    const bool any_deferred = !cpu_form || s.deferred_shapes;
    if (any_deferred) narrow_phase_write_order(backend, s.narrow_phase, s.pair_capacity);
    st = narrow_phase_dispatch(k.narrow_phase, pass, s.narrow_phase, b, any_deferred);
    if (!st.ok()) return std::move(st).take_error();
    write_pending_velocities(backend, s);
    front.run();
  }
  if (!sweeps.no_split) {
    st = submit_and_reopen(split, backend, encoder);
    if (!st.ok()) return std::move(st).take_error();
  }

  // The solver's preparation, the colouring and the solver's loop: one more region of the
  // pool. No host code between them reads what their launches write (the colouring's
  // passes choose their course inside the region), so the pool's threads go from the
  // preparation to the end of the loop without returning to the host.
  // The region starts at once, while this thread still keeps its launches (some two hundred
  // in a crowded scene). The host code from here to the solver loop's end reads only counts
  // no launch of the region writes; it writes state before the region's first launch (the
  // active counts, the previous list ends), and the arrays it replaces later (the list rows,
  // the list owners, the serial list) no launch kept before them uses.
  std::optional<KeptLaunches> solve_region;
  if (regions) {
    solve_region.emplace(encoder, true);
    solve_region->run_while_keeping();
  }
  {
    Pass pass(encoder, "[RBD] solver-prep");
    const SolverArgs prep{&s, 0, false, sweeps.fused, s.all_static};
    st = solver_prepare(k, backend, pass, prep, s.solver_prefix_sum);
    if (!st.ok()) return std::move(st).take_error();
    if (!s.all_static) {
      st = coloring_stage(k, backend, pass, s);
      if (!st.ok()) return std::move(st).take_error();
    }
  }
  if (!sweeps.no_split) {
    st = submit_and_reopen(split, backend, encoder);
    if (!st.ok()) return std::move(st).take_error();
  }

  const SolverArgs solve{&s, s.color_capacity + 1, true, sweeps.fused, s.all_static};
  const JointArgs joints{&s.sim_params,   &s.joint_constraints,   &s.world_mprops,
                         &s.local_mprops, &s.state_counts,        &s.color_index_uniforms,
                         s.env_count};
  st = solver_solve(k, encoder, solve, joints, solve_region);
  if (!st.ok()) return std::move(st).take_error();

  st = submit_and_reopen(split, backend, encoder);
  if (!st.ok()) return std::move(st).take_error();

  // The CPU form kept the warm start's records at the end of the solver: its constraints
  // and builders stay where they are, so their previous copies are never touched.
  if (!cpu_form) {
    std::swap(s.contact_constraints, s.prev_contact_constraints);
    std::swap(s.constraint_builders, s.prev_constraint_builders);
  }
  s.last_step_cpu_form = cpu_form;
  s.kept_contacts =
      cpu_form ? host_span<const rec::GpuContactCounts>(s.contact_counts)[0].total : 0;
  std::swap(s.body_constraint_ids, s.prev_body_constraint_ids);
  std::swap(s.body_constraint_offsets, s.prev_body_constraint_offsets);
  std::swap(s.constraint_colors, s.prev_constraint_colors);

  RbdStepOutput out;
  out.color_count = s.color_capacity + 1;
  return out;
}

sorvane::Result<RbdStepOutput> rbd_state_encode_step(const RbdKernels& k, const Backend& backend,
                                                     RbdState& s, TimestampRecorder* timestamps) {
  Encoder encoder = open_encoder(backend, timestamps);
  sorvane::Result<RbdStepOutput> out = rbd_state_step(k, backend, s, timestamps, encoder, true);
  if (!out.ok()) return out;
  sorvane::Status st = submit(encoder);
  if (!st.ok()) return std::move(st).take_error();
  return out;
}

}  // namespace tarvik
