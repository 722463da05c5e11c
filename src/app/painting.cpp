// The painting lattice and the occupancy test. Only particles whose cell lies within two
// cells of some lattice point of the stroke can ever be looked at, so the occupancy map is
// built from those alone: a stroke costs one pass over the positions plus the brush area.
#include "app/painting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/numbers.h"
#include "particle_data/particle_registry.h"

namespace sorvane {

namespace {

// Fills the brush disc of one stroke with new particles. paint_particles works out the lattice
// rows and columns that cover the disc, then the block of cells the overlap tests can reach,
// hashes the existing particles of that block, and walks the lattice row by row. A point that
// passes the disc, world and overlap tests goes to new_painted_particle, and the result joins both
// the particle list and the hash, so later points of the same stroke see it. Random values come
// from the World's generator in walking order, so changing that order changes the particles a seed
// gives.
constexpr float BRUSH_SHRINK = 0.44f;
constexpr float ODD_ROW_OFFSET = 0.44f;
constexpr float EDGE_MARGIN = 0.44f;
// Keeps touching particles from counting as overlapping through rounding: two radii of 0.44 give a
// limit of 0.8799, just under the lattice distance of 0.88.
constexpr float OVERLAP_TOLERANCE = 0.0001f;

int32_t paint_cell(float v) { return to_i32(std::floor(v / PAINT_SPACING)); }

// The casts through uint32_t stop a negative y from spreading its sign bits into the half that
// holds x. Keys are unique only for coordinates within the int32_t range.
uint64_t cell_key(int64_t x, int64_t y) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) |
         static_cast<uint64_t>(static_cast<uint32_t>(y));
}

// Cell lists as singly linked chains: head per cell, `next` per entry.
struct Occupancy {
  std::unordered_map<uint64_t, int32_t> heads;
  std::vector<int32_t> next;
  std::vector<uint32_t> particle;

  // A new cell starts at -1, which becomes the end mark of its chain. The new entry points to the
  // old head and takes its place, so chains run from newest to oldest.
  void add(int32_t cx, int32_t cy, uint32_t index) {
    auto [it, inserted] = heads.try_emplace(cell_key(cx, cy), -1);
    next.push_back(it->second);
    particle.push_back(index);
    it->second = static_cast<int32_t>(particle.size() - 1);
  }
};

// Both ends are inclusive; the default, with hi below lo, is empty.
struct Range {
  int64_t lo = 0;
  int64_t hi = -1;
};

// Rounds outwards, so rows beyond the disc may be included and the exact distance test drops them.
// With py 0 and r 3.06 the quotient is about 4.02, giving rows -5 to 5.
Range row_range(float py, float r) {
  return {to_i32(std::floor((py - r) / PAINT_ROW_SPACING)),
          to_i32(std::ceil((py + r) / PAINT_ROW_SPACING))};
}

// Tests for non-zero because the remainder of a negative odd row is -1, not 1.
float row_offset(int64_t j) { return (j % 2 != 0) ? ODD_ROW_OFFSET : 0.0f; }

Range column_range(float px, float r, float offset) {
  return {to_i32(std::floor((px - r - offset) / PAINT_SPACING)),
          to_i32(std::ceil((px + r - offset) / PAINT_SPACING))};
}

// The circular limit is clamped at zero since squaring a negative radius would let points in: a
// half size of 0.2 gives -0.24, then 0, and only the centre passes.
bool inside_world(const WorldBounds& b, float x, float y) {
  if (b.infinite) return true;
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  if (b.circular) {
    float r = std::max(std::max(std::min(b.half_width, b.half_height), 0.0f) - EDGE_MARGIN, 0.0f);
    return x * x + y * y <= r * r;
  }
  return std::fabs(x) <= b.half_width - EDGE_MARGIN && std::fabs(y) <= b.half_height - EDGE_MARGIN;
}

}  // namespace

Particle new_painted_particle(World& w, const KindTable& kinds, std::string_view kind,
                              Vec2 position, float ambient_temperature,
                              float spawn_temperature_or_nan) {
  const KindPhysics& k = kinds.kinds[kind_index(kinds, kind)];
  Particle p;
  p.kind = kind;
  p.position = position;
  // NaN means the kind has no spawn temperature of its own, so the ambient one is used.
  p.temperature = std::isnan(spawn_temperature_or_nan) ? ambient_temperature
                                                         : spawn_temperature_or_nan;
  p.theta = initial_spin_angle(kinds, kind, w.rng);
  if (k.has_target_window) {
    float u = rng_unit(w.rng);
    p.zaltrium_target_temperature = k.target_minimum + u * (k.target_maximum - k.target_minimum);
  }
  p.life_energy = k.life ? 10.0f : 0.0f;
  return p;
}

std::size_t paint_particles(World& w, const WorldBounds& bounds, const PaintStroke& stroke) {
  const std::size_t start_count = w.particles.size();
  if (start_count >= MAX_PARTICLES) return 0;
  const KindTable& kinds = *w.kinds;
  const ParticleRegistry& reg = particle_registry();
  const KindIndex kind_reg = kind_index(reg, stroke.kind);
  const std::string_view kind = reg.ids[kind_reg];
  const auto& spawn = reg.kinds[kind_reg].spawn_temperature;
  const float spawn_temperature = spawn ? *spawn : std::numeric_limits<float>::quiet_NaN();
  const float r_new = kinds.kinds[kind_index(kinds, kind)].collision_radius;

  float r = stroke.brush_radius - BRUSH_SHRINK;
  // std::max would hand a NaN first argument back, hence the separate test. A brush smaller than
  // 0.44 ends at 0 and can only hit a lattice point exactly under the pointer.
  r = std::isnan(r) ? 0.0f : std::max(r, 0.0f);
  const float px = stroke.point.x;
  const float py = stroke.point.y;

  // The cells any overlap test of this stroke can reach.
  const Range rows = row_range(py, r);
  if (rows.hi < rows.lo) return 0;
  int64_t cell_x_lo = std::numeric_limits<int64_t>::max(), cell_x_hi = std::numeric_limits<int64_t>::min();
  for (int64_t j = rows.lo; j <= rows.hi; ++j) {
    float o = row_offset(j);
    Range cols = column_range(px, r, o);
    if (cols.hi < cols.lo) continue;
    cell_x_lo = std::min<int64_t>(cell_x_lo, paint_cell(static_cast<float>(cols.lo) * PAINT_SPACING + o));
    cell_x_hi = std::max<int64_t>(cell_x_hi, paint_cell(static_cast<float>(cols.hi) * PAINT_SPACING + o));
  }
  if (cell_x_hi < cell_x_lo) return 0;
  // The margin of two cells must match the -2 to 2 search below. Rows are closer together than
  // cells are tall, so a row number is not a cell number: row 8 lies at y 6.10, in cell 6.
  const int64_t cell_y_lo = int64_t{paint_cell(static_cast<float>(rows.lo) * PAINT_ROW_SPACING)} - 2;
  const int64_t cell_y_hi = int64_t{paint_cell(static_cast<float>(rows.hi) * PAINT_ROW_SPACING)} + 2;
  cell_x_lo -= 2;
  cell_x_hi += 2;

  Occupancy occupied;
  std::vector<float> radius_of;  // collision radius per occupancy entry's particle
  if (!stroke.ctrl_held) {
    std::string_view last_kind;
    float last_radius = 0.0f;
    for (std::size_t i = 0; i < start_count; ++i) {
      const Particle& p = w.particles[i];
      int32_t cx = paint_cell(p.position.x), cy = paint_cell(p.position.y);
      if (cx < cell_x_lo || cx > cell_x_hi || cy < cell_y_lo || cy > cell_y_hi) continue;
      // Comparing address and length skips the kind lookup for runs of the same kind; equal text
      // stored elsewhere merely costs another lookup.
      if (p.kind.data() != last_kind.data() || p.kind.size() != last_kind.size()) {
        last_kind = p.kind;
        last_radius = kinds.kinds[kind_index(kinds, p.kind)].collision_radius;
      }
      occupied.add(cx, cy, static_cast<uint32_t>(i));
      // Pushed in step with occupied.add, because the overlap test uses one entry number for both.
      radius_of.push_back(last_radius);
    }
  }

  for (int64_t j = rows.lo; j <= rows.hi; ++j) {
    const float y = static_cast<float>(j) * PAINT_ROW_SPACING;
    const float o = row_offset(j);
    const Range cols = column_range(px, r, o);
    for (int64_t i = cols.lo; i <= cols.hi; ++i) {
      // Checked at each point, so a stroke that reaches the limit keeps what it has already
      // painted.
      if (w.particles.size() >= MAX_PARTICLES) return w.particles.size() - start_count;
      const float x = static_cast<float>(i) * PAINT_SPACING + o;
      const float dx = x - px, dy = y - py;
      // Written so that a pointer that is not a number paints nothing.
      if (!(dx * dx + dy * dy <= r * r)) continue;
      if (!inside_world(bounds, x, y)) continue;
      const int32_t cx = paint_cell(x), cy = paint_cell(y);
      if (!stroke.ctrl_held) {
        bool overlap = false;
        for (int64_t b = -2; b <= 2 && !overlap; ++b) {
          for (int64_t a = -2; a <= 2 && !overlap; ++a) {
            int64_t nx = int64_t{cx} + a, ny = int64_t{cy} + b;
            // Beyond this range cell_key would wrap onto an unrelated cell.
            if (nx < INT32_MIN || nx > INT32_MAX || ny < INT32_MIN || ny > INT32_MAX) continue;
            auto it = occupied.heads.find(cell_key(nx, ny));
            if (it == occupied.heads.end()) continue;
            for (int32_t e = it->second; e >= 0; e = occupied.next[static_cast<std::size_t>(e)]) {
              const std::size_t entry = static_cast<std::size_t>(e);
              const Vec2 q = w.particles[occupied.particle[entry]].position;
              const float ex = q.x - x, ey = q.y - y;
              const float d2 = ex * ex + ey * ey;
              // Clamped so that a negative sum cannot turn into a positive limit when squared.
              const float m = std::max(r_new + radius_of[entry] - OVERLAP_TOLERANCE, 0.0f);
              if (d2 < m * m) {
                overlap = true;
                break;
              }
            }
          }
        }
        if (overlap) continue;
      }
      w.particles.push_back(
          new_painted_particle(w, kinds, kind, {x, y}, stroke.ambient_temperature, spawn_temperature));
      if (!stroke.ctrl_held) {
        occupied.add(cx, cy, static_cast<uint32_t>(w.particles.size() - 1));
        radius_of.push_back(r_new);
      }
    }
  }
  return w.particles.size() - start_count;
}

}  // namespace sorvane
