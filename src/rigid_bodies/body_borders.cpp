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

constexpr float WALL_DAMPING = 0.96f;
constexpr float CIRCLE_REFLECTION = 1.96f;
constexpr float CENTRE_TOLERANCE = 0.0001f;

struct Box {
  Vec2 lo;
  Vec2 hi;
  Vec2 period;
  Vec2 centre;
};

Box border_box(const WorldBounds& b) {
  Box box;
  box.lo = {WALL_MARGIN - b.half_width, WALL_MARGIN - b.half_height};
  box.hi = {b.half_width - WALL_MARGIN, b.half_height - WALL_MARGIN};
  box.period = {std::max(box.hi.x - box.lo.x, MIN_PERIOD), std::max(box.hi.y - box.lo.y, MIN_PERIOD)};
  box.centre = {(box.lo.x + box.hi.x) * 0.5f, (box.lo.y + box.hi.y) * 0.5f};
  return box;
}

float wrap(float x, float lo, float period, float centre) {
  if (!std::isfinite(x)) return centre;
  // Truncated remainder in single precision: the result keeps the dividend's sign.
  float r = std::fmod(x - lo, period);
  if (r < 0.0f) r += period;
  return lo + r;
}

float clamp_axis(float x, float lo, float hi) {
  if (!std::isfinite(x)) return 0.0f;
  return std::clamp(x, lo, hi);
}

bool is_gas_particle(std::span<const Particle> particles, std::size_t k) {
  if (k >= particles.size()) return false;
  const ParticleRegistry& reg = particle_registry();
  return kind(reg, ParticleRegistry::kind_index(particles[k].kind)).behavior.gas;
}

Vec2 bounced(Vec2 v, Vec2 p, const Box& box, const WorldBounds& b) {
  if (b.circular) {
    const float d = std::sqrt(p.x * p.x + p.y * p.y);
    if (!(d > CENTRE_TOLERANCE)) return v;
    const Vec2 n = p / d;
    const float s = v.x * n.x + v.y * n.y;
    if (s > 0.0f) v = v - CIRCLE_REFLECTION * s * n;
    return v;
  }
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

void apply_borders_to_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                             std::span<BodyPose> poses, std::span<BodyVelocity> velocities,
                             std::span<const Particle> particles, const WorldBounds& bounds) {
  if (bounds.infinite || bounds.border_mode == BorderMode::void_border) return;
  const std::size_t count = std::min(poses.size(), velocities.size());
  if (count <= FIRST_PARTICLE_BODY) return;
  const Box box = border_box(bounds);
  const bool wraparound = bounds.border_mode == BorderMode::wraparound;
  // Each body is put back on its own, so the bodies may go to the pool.
  std::atomic<bool> any_moved{false};
  for_each_particle(count - FIRST_PARTICLE_BODY, [&](std::size_t i) {
    const std::size_t body = i + FIRST_PARTICLE_BODY;
    const Vec2 p = poses[body].position;
    Vec2 q;
    if (wraparound) {
      // The wrap always uses the box, on a circular canvas too.
      q = {wrap(p.x, box.lo.x, box.period.x, box.centre.x), wrap(p.y, box.lo.y, box.period.y, box.centre.y)};
    } else if (bounds.circular) {
      q = clamp_position(bounds, p, WALL_MARGIN);
    } else {
      q = {clamp_axis(p.x, box.lo.x, box.hi.x), clamp_axis(p.y, box.lo.y, box.hi.y)};
    }
    if (q.x == p.x && q.y == p.y) return;
    const bool gas = !wraparound && is_gas_particle(particles, body - FIRST_PARTICLE_BODY);
    // Clamped in every substep, grains held at their own radius would be lifted off the
    // floor again and again, and grains past the margin would stack on one corner.
    if (walls_hold(bounds, p, gas)) return;
    poses[body].position = q;
    if (!any_moved.load(std::memory_order_relaxed)) any_moved.store(true, std::memory_order_relaxed);
    if (wraparound) return;
    BodyVelocity& v = velocities[body];
    if (gas) {
      v.linear = bounced(v.linear, p, box, bounds);
    } else {
      v.linear = {0.0f, 0.0f};
    }
  });
  if (!any_moved.load(std::memory_order_relaxed)) return;
  upload_body_states(backend, world, poses, velocities);
}

}  // namespace sorvane
