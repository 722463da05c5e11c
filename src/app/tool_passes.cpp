// The brush test is a squared distance in f32 against the squared radius, written so that
// a position that is not a number is outside (except for erasing, which removes it: a
// particle nobody can reach otherwise would stay forever).
#include "app/tool_passes.h"

#include <cmath>

#include "base/numbers.h"
#include "particle_data/particle_registry.h"
#include "simulation/bonds.h"
#include "simulation/temperature_rules.h"
#include "simulation/world_borders.h"

namespace sorvane {

namespace {

// Each pass walks the whole particle list and edits it in place, choosing particles by their
// distance from the pointer. Erasing is the one pass that shifts particle indices; dragging writes
// positions and held flags, and the rest write velocity, temperature or charge. The velocity
// passes either blend towards a target velocity or push along the swirl direction, and they report
// whether a particle was touched.
constexpr float EDGE_MARGIN = 0.44f;
constexpr float MOVE_REACH = 0.44f;
constexpr float MOVE_BLEND = 0.55f;
constexpr float MOVE_DEAD_ZONE = 0.000001f;
constexpr float MIX_PUSH = 6.0f;
constexpr float ORBIT_RATE = 4.0f;
constexpr float ORBIT_GRAVITY = 3.1f;
constexpr float ORBIT_MIN_GRAVITY_STRENGTH = 0.25f;
constexpr float ORBIT_DISTANCE_FLOOR = 0.44f;
constexpr float ORBIT_SPEED_FACTOR = 1.3f;
constexpr float ORBIT_SPEED_CAP = 24.0f;
constexpr float SMALLEST_DISTANCE_SQUARED = 1.1920929e-7f;

float distance_squared(Vec2 a, Vec2 b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// NaN fails both tests, so callers can divide by an accepted value or take its root without
// checking again.
bool usable(float v) { return std::isfinite(v) && v > 0.0f; }

// The world is centred on the origin: a half width of 10 keeps x between -9.56 and 9.56.
Vec2 keep_inside(const WorldBounds& b, Vec2 q) {
  if (b.infinite) return q;
  if (b.circular) return clamp_position(b, q, EDGE_MARGIN);
  const float hx = b.half_width - EDGE_MARGIN, hy = b.half_height - EDGE_MARGIN;
  return {clamp_keep_nan(q.x, -hx, hx), clamp_keep_nan(q.y, -hy, hy)};
}

// The swirl direction: d turned a quarter counter-clockwise, made unit.
Vec2 swirl(Vec2 d, float length) { return {-d.y / length, d.x / length}; }

}  // namespace

std::size_t erase_in_brush(World& w, Vec2 p, float radius) {
  const float r2 = radius * radius;
  std::vector<uint8_t>& keep = w.pass_flags;
  keep.resize(w.particles.size());
  bool any = false;
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    keep[i] = distance_squared(w.particles[i].position, p) > r2 ? 1 : 0;
    any = any || keep[i] == 0;
  }
  // With nothing hit, the indices have not moved, so the tables stay valid and the costly rebuild
  // is skipped.
  if (!any) return 0;
  const std::size_t removed = compact_particles(w, keep);
  clear_step_tables(w);
  // The per-particle bond tables index particles: after the renumbering they must follow.
  rebuild_bond_tables(w);
  return removed;
}

// A held particle is moved before the brush test, so one caught in this call first moves in the
// next. Nothing here clears the held flag.
bool drag_pass(World& w, const WorldBounds& bounds, Vec2 p, Vec2 offset, float radius) {
  const float r2 = radius * radius;
  const bool moving = offset.x * offset.x + offset.y * offset.y > 0.0f;
  bool changed = false;
  for (Particle& q : w.particles) {
    if (moving && q.held) {
      const Vec2 to = keep_inside(bounds, {q.position.x + offset.x, q.position.y + offset.y});
      // A particle already pressed against the border ends where it was and does not count as a
      // change.
      if (!(to == q.position)) {
        q.position = to;
        changed = true;
      }
    }
    if (distance_squared(q.position, p) <= r2 && !q.held) {
      q.held = true;
      changed = true;
    }
  }
  return changed;
}

// The lower limit on dt bounds the speed when a frame is very short: 0.5 units in 0.001 s gives
// 120 per second, not 500.
Vec2 pointer_velocity(Vec2 movement, float frame_dt) {
  const float dt = std::isnan(frame_dt) ? MIN_POINTER_DT : std::fmax(frame_dt, MIN_POINTER_DT);
  return {movement.x / dt, movement.y / dt};
}

bool move_pass(World& w, Vec2 p, Vec2 v, float radius) {
  // The dead zone applies to the squared speed, so speeds up to about 0.001 are ignored. The
  // negated form also turns away NaN.
  if (!(v.x * v.x + v.y * v.y > MOVE_DEAD_ZONE)) return false;
  const float reach = radius + MOVE_REACH;
  const float reach2 = reach * reach;
  bool any = false;
  for (Particle& q : w.particles) {
    if (!(distance_squared(q.position, p) <= reach2)) continue;
    // The blend is per call and does not depend on frame time: from rest towards 10, the velocity
    // becomes 5.5, then 7.975.
    q.velocity.x += (v.x - q.velocity.x) * MOVE_BLEND;
    q.velocity.y += (v.y - q.velocity.y) * MOVE_BLEND;
    any = true;
  }
  return any;
}

bool mix_pass(World& w, Vec2 p, float frame_dt, float radius) {
  if (!usable(frame_dt) || !usable(radius)) return false;
  const float r2 = radius * radius;
  bool any = false;
  for (Particle& q : w.particles) {
    const Vec2 d{q.position.x - p.x, q.position.y - p.y};
    const float d2 = d.x * d.x + d.y * d.y;
    // A particle at the centre has no direction, and swirl would divide by a length near zero.
    if (!std::isfinite(d2) || d2 > r2 || d2 <= SMALLEST_DISTANCE_SQUARED) continue;
    const float len = std::sqrt(d2);
    // Halfway to the rim with a 0.02 s frame the push is 6 * 0.02 * 0.5 = 0.06.
    const float push = MIX_PUSH * frame_dt * std::fmin(1.0f, len / radius);
    const Vec2 dir = swirl(d, len);
    q.velocity.x += dir.x * push;
    q.velocity.y += dir.y * push;
    any = true;
  }
  return any;
}

// Works in two walks, because the target speed needs the brush's total mass before any particle
// can be steered.
bool orbit_pass(World& w, Vec2 p, float frame_dt, float radius, float gravity_strength) {
  if (!usable(frame_dt) || !usable(radius)) return false;
  const float r2 = radius * radius;
  const ParticleRegistry& reg = particle_registry();
  float m = 0.0f;
  for (const Particle& q : w.particles) {
    if (q.inactive || q.held) continue;
    if (!std::isfinite(q.position.x) || !std::isfinite(q.position.y)) continue;
    if (distance_squared(q.position, p) > r2) continue;
    m += mass(reg, kind_index(reg, q.kind));
  }
  if (!usable(m)) return false;
  // The exponential makes blending independent of frame rate: for a fixed target, two frames of
  // 0.05 s close the same 33% of the gap as one of 0.1 s.
  const float k = 1.0f - std::exp(-ORBIT_RATE * frame_dt);
  const float g = m * fmax_ignore_nan(gravity_strength, ORBIT_MIN_GRAVITY_STRENGTH) * ORBIT_GRAVITY;
  bool any = false;
  for (Particle& q : w.particles) {
    if (q.inactive || q.held) continue;
    const Vec2 d{q.position.x - p.x, q.position.y - p.y};
    const float d2 = d.x * d.x + d.y * d.y;
    if (!std::isfinite(d2) || d2 > r2 || d2 <= SMALLEST_DISTANCE_SQUARED) continue;
    const float len = std::sqrt(d2);
    // Speed falls with the root of the distance: g = 16 at distance 4 gives 1.3 * 2 = 2.6. The
    // distance floor and the cap limit it near the centre.
    const float s = std::fmin(
        ORBIT_SPEED_FACTOR * std::sqrt(g / std::fmax(len, ORBIT_DISTANCE_FLOOR)), ORBIT_SPEED_CAP);
    const Vec2 dir = swirl(d, len);
    q.velocity.x += (dir.x * s - q.velocity.x) * k;
    q.velocity.y += (dir.y * s - q.velocity.y) * k;
    any = true;
  }
  return any;
}

void heat_pass(World& w, Vec2 p, float radius, float rate, float frame_dt) {
  const float r2 = radius * radius;
  const float change = rate * frame_dt;
  for (Particle& q : w.particles) {
    if (distance_squared(q.position, p) <= r2) apply_temperature_change(q.temperature, change);
  }
}

void charge_pass(World& w, Vec2 p, float radius, float frame_dt) {
  const float r2 = radius * radius;
  for (Particle& q : w.particles) {
    if (distance_squared(q.position, p) <= r2) q.charge += CHARGE_TOOL_RATE * frame_dt;
  }
}

}  // namespace sorvane
