// Borders on read-back bodies; see body_borders.h.
#include "rigid_bodies/body_borders.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "particle_data/particle_registry.h"
#include "rigid_bodies/body_updates.h"
#include "simulation/parallel_pass.h"

namespace sorvane {

namespace {

// Puts particle bodies that have left the canvas back inside and uploads the corrected states. One
// BorderRule is worked out per call, then each particle body is handled on its own: wrapped to the
// far side, or clamped to the circle or box. A wrapped body keeps its velocity, a clamped gas
// particle bounces, and another clamped body loses its linear velocity. Void and infinite worlds
// are left alone.
constexpr float WALL_DAMPING = 0.96f;
// One plus WALL_DAMPING: removing 1.96 times an outward speed of 10 leaves -9.6, as at a flat
// wall, so change the two together.
constexpr float CIRCLE_REFLECTION = 1.96f;
constexpr float CENTRE_TOLERANCE = 0.0001f;

// With lo -10 and period 20, 13 becomes -7 and -13 becomes 7; an x of exactly 10 lands on -10.
float wrap(float x, float lo, float period, float centre) {
  if (!std::isfinite(x)) return centre;
  // Truncated remainder in single precision: the result keeps the dividend's sign.
  float r = std::fmod(x - lo, period);
  if (r < 0.0f) r += period;
  return lo + r;
}

float clamp_axis(float x, float lo, float hi) {
  // Tested first because clamp would pass NaN through; infinities also go to 0, not to the wall.
  if (!std::isfinite(x)) return 0.0f;
  return std::clamp(x, lo, hi);
}

bool is_gas_particle(std::span<const Particle> particles, std::size_t k) {
  if (k >= particles.size()) return false;
  const ParticleRegistry& reg = particle_registry();
  return kind(reg, ParticleRegistry::kind_index(particles[k].kind)).behavior.gas;
}

Vec2 bounced(Vec2 v, Vec2 p, const BorderRule& box) {
  if (box.bounds.circular) {
    const float d = std::sqrt(p.x * p.x + p.y * p.y);
    // Negated so that a NaN distance also returns here, before the division.
    if (!(d > CENTRE_TOLERANCE)) return v;
    const Vec2 n = p / d;
    const float s = v.x * n.x + v.y * n.y;
    if (s > 0.0f) v = v - CIRCLE_REFLECTION * s * n;
    return v;
  }
  // p is the position before clamping; a clamped one would lie on the limit and fail these strict
  // tests. fabs turns the result inward whatever the sign of v.
  if (p.x < box.lo.x) {
    v.x = WALL_DAMPING * std::fabs(v.x);
  } else if (p.x > box.hi.x) {
    v.x = -WALL_DAMPING * std::fabs(v.x);
  }
  if (p.y < box.lo.y) {
    v.y = WALL_DAMPING * std::fabs(v.y);
  } else if (p.y > box.hi.y) {
    v.y = -WALL_DAMPING * std::fabs(v.y);
  }
  return v;
}

}  // namespace

BorderRule border_rule(const WorldBounds& b) {
  BorderRule box;
  box.bounds = b;
  box.active = !b.infinite && b.border_mode != BorderMode::void_border;
  box.wraparound = b.border_mode == BorderMode::wraparound;
  box.plain_box = box.active && !box.wraparound && !b.circular;
  box.lo = {WALL_MARGIN - b.half_width, WALL_MARGIN - b.half_height};
  box.hi = {b.half_width - WALL_MARGIN, b.half_height - WALL_MARGIN};
  // MIN_PERIOD takes over when the margins use up the whole box and hi - lo is zero or negative.
  box.period = {std::max(box.hi.x - box.lo.x, MIN_PERIOD), std::max(box.hi.y - box.lo.y, MIN_PERIOD)};
  box.centre = {(box.lo.x + box.hi.x) * 0.5f, (box.lo.y + box.hi.y) * 0.5f};
  return box;
}

bool border_body(const BorderRule& rule, BodyPose& pose, BodyVelocity& velocity,
                 std::span<const Particle> particles, std::size_t body) {
  if (!rule.active) return false;
  const WorldBounds& bounds = rule.bounds;
  const Vec2 p = pose.position;
  Vec2 q;
  if (rule.wraparound) {
    // The wrap always uses the box, on a circular canvas too.
    q = {wrap(p.x, rule.lo.x, rule.period.x, rule.centre.x),
         wrap(p.y, rule.lo.y, rule.period.y, rule.centre.y)};
  } else if (bounds.circular) {
    q = clamp_position(bounds, p, WALL_MARGIN);
  } else {
    q = {clamp_axis(p.x, rule.lo.x, rule.hi.x), clamp_axis(p.y, rule.lo.y, rule.hi.y)};
  }
  // NaN equals nothing, so a NaN position is not taken as already inside.
  if (q.x == p.x && q.y == p.y) return false;
  const bool gas = !rule.wraparound && is_gas_particle(particles, body - FIRST_PARTICLE_BODY);
  // Clamped in every substep, grains held at their own radius would be lifted off the
  // floor again and again, and grains past the margin would stack on one corner.
  if (walls_hold(bounds, p, gas)) return false;
  pose.position = q;
  if (rule.wraparound) return true;
  if (gas) {
    velocity.linear = bounced(velocity.linear, p, rule);
  } else {
    velocity.linear = {0.0f, 0.0f};
  }
  return true;
}

void apply_borders_to_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                             std::span<BodyPose> poses, std::span<BodyVelocity> velocities,
                             std::span<const Particle> particles, const WorldBounds& bounds) {
  const BorderRule rule = border_rule(bounds);
  if (!rule.active) return;
  const std::size_t count = std::min(poses.size(), velocities.size());
  // Also keeps the subtraction below from wrapping round when there are fewer bodies than static
  // slots.
  if (count <= FIRST_PARTICLE_BODY) return;
  // Each body is put back on its own, so the bodies may go to the pool.
  std::atomic<bool> any_moved{false};
  for_each_particle(count - FIRST_PARTICLE_BODY, [&](std::size_t i) {
    const std::size_t body = i + FIRST_PARTICLE_BODY;
    if (border_body(rule, poses[body], velocities[body], particles, body)) raise_flag(any_moved);
  });
  if (!any_moved.load(std::memory_order_relaxed)) return;
  upload_body_states(backend, world, poses, velocities);
}

}  // namespace sorvane
