// The narrow phase: turns the broad phase's candidate pairs into contact manifolds. Simple
// shape pairs get their manifold in their candidate's slot; pairs for the polygonal solver
// (and the parts of polylines and meshes near the other collider) are deferred, planned by a
// one-invocation kernel, then solved into the slots after the candidates.
//
// Data flow: RbdState::step calls narrow_phase_dispatch after the broad phase; it writes the
// manifolds, the contact counts and the indirect dispatch sizes every later stage uses.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "utils/radix_sort.h"

namespace tarvik {

struct NarrowPhase {
  RadixSort sort;                  // for an ordering of deferred pairs the step does not run
  DeviceArray sort_keys;           // u32, max(P, 1)
  DeviceArray deferred_order;      // u32, 0 .. P-1: deferred pairs are solved in written order
                                   // (one entry on the CPU back end until a step can defer)
  DeviceArray sorted_keys;
  DeviceArray sorted_order;
  DeviceArray deferred_pair_count; // one u32
};

NarrowPhase narrow_phase_new(const Backend& backend, uint32_t capacity);
// Writes the deferred order out for `capacity` pairs unless it is already that long; a step
// that can defer pairs calls it before the narrow phase.
void narrow_phase_write_order(const Backend& backend, NarrowPhase& np, uint32_t capacity);

struct NarrowPhaseBuffers {
  const DeviceArray* collider_world_poses;
  const DeviceArray* collider_shapes;
  const DeviceArray* shape_vertices;
  const DeviceArray* shape_indices;
  const DeviceArray* collision_pairs;
  DeviceArray* pair_count;
  DeviceArray* contact_manifolds;
  DeviceArray* contact_dispatch;
  DeviceArray* contact_counts;
  DeviceArray* solver_dispatch_args;
  DeviceArray* deferred_pairs;
  DeviceArray* deferred_count;
  DeviceArray* deferred_dispatch_args;
  const DeviceArray* state_counts;
  const DeviceArray* collider_parents;
  const DeviceArray* collider_materials;
  const DeviceArray* sim_params;
  const DeviceArray* pair_dispatch_args;
};

// `any_deferred` false says that no pair can need the deferred path (every shape is a ball
// or a cuboid): the pass that sets such pairs aside is then left out, its count staying 0.
sorvane::Status narrow_phase_dispatch(const KernelGroup& kernels, Pass& pass, NarrowPhase& np,
                                      const NarrowPhaseBuffers& b, bool any_deferred = true);

}  // namespace tarvik
