// The world's border rule applied to read-back bodies, before their poses and velocities
// reach the particles. The rigid-body world has walls only around a closed box; this pass
// wraps bodies around a wraparound world and keeps them inside a walled box or disc (a gas
// bounces off, anything else stops), 0.44 from the edge. In the closed box a solid or
// liquid whose centre is still inside is left to the wall bodies, which hold it at its own
// radius; only one whose centre got out (or is not finite) is put back and stopped.
//
// Data flow: called on every read-back (sync_particles_from_rbd and the substep driver);
// a body that moved is written back into the state so the next step starts from the
// corrected bodies (apply_borders_to_bodies writes both whole arrays; the substep's own
// read-back on the CPU back end puts the rule body by body with border_body and writes
// only the bodies that moved). Statics (bodies 0 to 3) are never looked at.
#pragma once

#include <span>

#include "batched_world.h"
#include "simulation/particle.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// The border rule of a world's bounds, worked out once for a pass over many bodies.
// `active` is false where there is no rule (an infinite canvas, a void border).
struct BorderRule {
  WorldBounds bounds;
  bool active = false;
  bool wraparound = false;
  bool plain_box = false;  // a walled box (neither wraparound nor a disc)
  Vec2 lo{0.0f, 0.0f};  // the box inside the margin
  Vec2 hi{0.0f, 0.0f};
  Vec2 period{0.0f, 0.0f};
  Vec2 centre{0.0f, 0.0f};
};

BorderRule border_rule(const WorldBounds& bounds);

// Whether the rule leaves a body at `p` where it is, by the one test that settles most
// bodies of a walled box: inside the margin on both axes (no clamp moves it). False only
// means border_body must look.
inline bool stays_inside(const BorderRule& rule, Vec2 p) {
  if (!rule.active) return true;
  return rule.plain_box && p.x >= rule.lo.x && p.x <= rule.hi.x && p.y >= rule.lo.y && p.y <= rule.hi.y;
}

// Puts body slot `body` (4 or more; particle body - 4 says whether it is a gas, a body
// past the particles is not) back by the rule; true when it moved.
bool border_body(const BorderRule& rule, BodyPose& pose, BodyVelocity& velocity,
                 std::span<const Particle> particles, std::size_t body);

// Every body of the arrays from slot 4 on; when any moved, both whole arrays are written
// into the state.
void apply_borders_to_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                             std::span<BodyPose> poses, std::span<BodyVelocity> velocities,
                             std::span<const Particle> particles, const WorldBounds& bounds);

}  // namespace sorvane
