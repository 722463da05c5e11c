// Border rules over the particle array.
#include "simulation/world_borders.h"

#include <algorithm>
#include <cmath>

#include "simulation/bonds.h"
#include "simulation/kind_table.h"

namespace sorvane {

namespace {

// The wall box: a NaN coordinate goes to the middle of the box (0) just as the wraparound
// rule sends it there; left in place it would stay NaN in every later step.
float wall_clamp(float v, float lo, float hi) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, lo, hi);
}

}  // namespace

float wrap_coordinate(float v, float lo, float period) {
  if (!std::isfinite(v)) return 0.0f;
  float r = std::fmod(v - lo, period);
  if (r < 0.0f) r += period;
  float out = lo + r;
  // Rounding of lo + r can land exactly on the open upper end of the range.
  if (out >= lo + period) out = lo;
  return out;
}

void apply_border(World& w, const WorldBounds& b) {
  if (b.infinite) return;
  switch (b.border_mode) {
    case BorderMode::wall:
      for (Particle& p : w.particles) {
        // A world loaded from a file keeps its resting particles where they were saved.
        const bool gas = w.kinds->kinds[kind_index(*w.kinds, p.kind)].gas;
        if (walls_hold(b, p.position, gas)) continue;
        Vec2 moved;
        if (b.circular) {
          moved = clamp_position(b, p.position, WALL_MARGIN);
        } else {
          float lox = -b.half_width + WALL_MARGIN, hix = b.half_width - WALL_MARGIN;
          float loy = -b.half_height + WALL_MARGIN, hiy = b.half_height - WALL_MARGIN;
          moved = {wall_clamp(p.position.x, lox, hix), wall_clamp(p.position.y, loy, hiy)};
        }
        // A NaN coordinate compares unequal to itself, so it always counts as moved.
        if (moved.x != p.position.x || moved.y != p.position.y) {
          p.position = moved;
          p.velocity = {0.0f, 0.0f};
        }
      }
      break;
    case BorderMode::wraparound: {
      float px = wrap_period_x(b), py = wrap_period_y(b);
      float lox = -b.half_width + WALL_MARGIN, loy = -b.half_height + WALL_MARGIN;
      for (Particle& p : w.particles) {
        p.position = {wrap_coordinate(p.position.x, lox, px),
                      wrap_coordinate(p.position.y, loy, py)};
      }
      break;
    }
    case BorderMode::void_border:
      remove_outside_void(w, b);
      break;
  }
}

uint64_t compact_particles(World& w, const std::vector<uint8_t>& keep) {
  std::size_t old_count = w.particles.size();
  // Reuse the reaction pass's kept list as the index map: it carries nothing between calls.
  std::vector<uint64_t>& map = w.reaction_scratch.reaction_neighbours;
  map.assign(old_count, NO_PARTNER);
  std::size_t next = 0;
  for (std::size_t i = 0; i < old_count; ++i) {
    if (!keep[i]) continue;
    map[i] = next;
    if (next != i) w.particles[next] = w.particles[i];
    ++next;
  }
  w.particles.resize(next);
  std::size_t kept_bonds = 0;
  for (const Bond& bond : w.bonds) {
    if (bond.first >= old_count || bond.second >= old_count) continue;
    uint64_t a = map[bond.first], c = map[bond.second];
    if (a == NO_PARTNER || c == NO_PARTNER) continue;
    w.bonds[kept_bonds++] = Bond{a, c, bond.settle_steps};
  }
  w.bonds.resize(kept_bonds);
  map.clear();
  return old_count - next;
}

uint64_t remove_outside_void(World& w, const WorldBounds& b) {
  if (b.infinite) return 0;
  float r = std::max(std::min(b.half_width, b.half_height), 0.0f);
  std::vector<uint8_t>& keep = w.pass_flags;
  keep.resize(w.particles.size());
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    Vec2 p = w.particles[i].position;
    bool inside;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      inside = false;
    } else if (b.circular) {
      inside = !(p.x * p.x + p.y * p.y > r * r);
    } else {
      inside = !(std::fabs(p.x) > b.half_width || std::fabs(p.y) > b.half_height);
    }
    keep[i] = inside ? 1 : 0;
  }
  uint64_t removed = compact_particles(w, keep);
  if (removed > 0) {
    clear_step_tables(w);
    rebuild_bond_tables(w);
  }
  return removed;
}

}  // namespace sorvane
