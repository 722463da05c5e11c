// The world's border rule applied to read-back bodies, before their poses and velocities
// reach the particles. The rigid-body world has walls only around a closed box; this pass
// wraps bodies around a wraparound world and keeps them inside a walled box or disc (a gas
// bounces off, anything else stops), 0.44 from the edge. In the closed box a solid or
// liquid whose centre is still inside is left to the wall bodies, which hold it at its own
// radius; only one whose centre got out (or is not finite) is put back and stopped.
//
// Data flow: called on every read-back (sync_particles_from_rbd and the substep driver);
// when any body moved, both whole arrays are written back into the state so the next step
// starts from the corrected bodies. Statics (bodies 0 to 3) are never looked at.
#pragma once

#include <span>

#include "batched_world.h"
#include "simulation/particle.h"
#include "simulation/world_bounds.h"

namespace sorvane {

void apply_borders_to_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                             std::span<BodyPose> poses, std::span<BodyVelocity> velocities,
                             std::span<const Particle> particles, const WorldBounds& bounds);

}  // namespace sorvane
