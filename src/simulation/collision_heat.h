// Collision heat: impacts warm particles up.
//
// After each substep's rigid-body step the frame loop hands this pass the body poses and
// velocities read back before and after that step (whole body arrays, walls first). The
// pass finds the particle pairs, and with a walled border the particle-wall pairs, that
// have just struck each other and turns each new impact into heat on both sides by the
// pair's reduced mass, closing speed and restitution. Pairs still touching from the
// previous pass (`World::contact_pairs`) give no heat again. Chunks of 128 particles run
// on the pool from 4096 particles on; each writes only its own heat slice and contact list.
// Chunks cost unlike amounts (a settled pile against a loose cloud): 10,000 particles in
// chunks of 256 would leave 8 threads about 7 % above an even share, in chunks of 128 about 4 %.
#pragma once

#include <span>

#include "simulation/particle.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

inline constexpr std::size_t COLLISION_HEAT_CHUNK = 128;

struct CollisionBodies {
  std::span<const BodyPose> poses_before;
  std::span<const BodyVelocity> velocities_before;
  std::span<const BodyPose> poses_after;
  std::span<const BodyVelocity> velocities_after;
};

// Covers the first n particles, n being the particle count limited to the particle bodies
// present in all four arrays. Every particle's temperature comes out sanitised, heated or not.
// With `copy_after`, the pass's last walk over the particle records also gives each record
// its position and velocity after the step, when it covers every particle; returns whether
// it did (else the caller copies them, if it wants them).
bool apply_collision_heat(World& w, const CollisionBodies& bodies, float dt,
                          const WorldBounds& bounds, bool copy_after = false);

// The heat one side of an impact receives before the strength scale: by the reduced mass,
// the closing speed `closing` and the mean restitution, divided by this side's mass.
float impact_heat_term(float own_mass, float other_mass, float own_restitution,
                       float other_restitution, float closing);

}  // namespace sorvane
