// An empty batched state with room reserved for bodies, and the writes that put bodies into
// it. Every per-slot array is created once at full size, so adding bodies later only writes
// into existing arrays: no array is recreated and the step's buffers stay as they are.
//
// Data flow: the front end's sync builds with rbd_state_with_capacity and pushes the host
// colliders; the bridge pushes painted particles and rewrites changed ones with
// rbd_state_update_bodies.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "pipeline/rbd_config.h"
#include "pipeline/rbd_state.h"
#include "rigid2d/body.h"
#include "rigid2d/collider.h"

namespace tarvik {

// One body with one of its colliders: each such pair takes one slot.
struct BodyAndCollider {
  const sorvane::rigid2d::RigidBody* body = nullptr;
  const sorvane::rigid2d::Collider* collider = nullptr;
};

// E = config.env_count environments of C = config.capacity_per_env slots each, all spare.
RbdState rbd_state_with_capacity(const Backend& backend, const RbdConfig& config);

// Writes pair j into local slot start + j of every environment. Only vertex-less shapes.
sorvane::Status rbd_state_append_bodies(RbdState& s, const Backend& backend, uint32_t start,
                                        std::span<const BodyAndCollider> bodies);
// Appends after the active slots and raises the active counts.
sorvane::Status rbd_state_push_bodies(RbdState& s, const Backend& backend,
                                      std::span<const BodyAndCollider> bodies);
// Rewrites active slots; counts are unchanged.
sorvane::Status rbd_state_update_bodies(RbdState& s, const Backend& backend, uint32_t start,
                                        std::span<const BodyAndCollider> bodies);

}  // namespace tarvik
