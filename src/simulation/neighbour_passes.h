// The per-particle neighbour laws of the step, each a closure over one particle that reads
// shared inputs and writes only that particle's output, so the step may run them on the
// worker pool. The pair heat flux is gathered per particle in the pair traversal's order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "simulation/attraction_rows.h"
#include "simulation/kind_table.h"
#include "simulation/parallel_pass.h"
#include "simulation/particle.h"
#include "simulation/spatial_grid.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

inline constexpr float MAIN_CELL = 1.76f;
inline constexpr float BUOYANCY_REACH = 1.144f;
inline constexpr float BUOYANCY_LATERAL_SQ = 0.55950403f;
// Above 1.144^2 + 0.748^2 (1.868) with room for rounding.
inline constexpr float BUOYANCY_NEAR_SQ = 2.0f;
inline constexpr float PRESSURE_CELL = 0.88f;
inline constexpr float PRESSURE_REACH = 3.52f;
inline constexpr float PRESSURE_LATERAL = 0.77f;
inline constexpr float PRESSURE_LATERAL_SQ = 0.5929f;

// The lists of the 3 x 3 cells around a cell, rows from below (dy -1, 0, 1), each row
// from the left. Every particle of the centre cell searches exactly these, so a pass that
// walks the grid cell by cell looks them up once per cell instead of once per particle.
struct Neighbourhood {
  std::span<const uint32_t> cells[9];
  std::span<const Vec2> points[9];  // the entries' positions, for grids built with points
  bool with_points = false;  // the grid was built with points: every cell's are given
};
Neighbourhood neighbourhood(const SpatialGrid& grid, CellKey home);
// The same for cell number c of the grid (no hashing).
Neighbourhood neighbourhood(const SpatialGrid& grid, std::size_t c);
// The neighbourhood of the grid's member m (for a grid over all particles: particle m).
inline Neighbourhood member_neighbourhood(const SpatialGrid& grid, std::size_t m) {
  return neighbourhood(grid, static_cast<std::size_t>(grid.member_cell[m]));
}

// Neighbour j's buoyancy term on particle a (sample sa, position pa), added to `acc`: the
// lift of a lighter particle under a heavier one, or the push down on a heavier one
// resting on a lighter buoyant one. Only neighbours within 1.144 along the up direction
// and 0.748 across it count, so none lies farther than about 1.37 (callers leave out
// those beyond BUOYANCY_NEAR_SQ, whose margin covers rounding, before reading samples).
inline void buoyancy_term(const BuoyancySample& sa, Vec2 pa, uint32_t j, Vec2 pj,
                          std::span<const BuoyancySample> samples, Vec2& acc) {
  const BuoyancySample& sj = samples[j];
  float sign, contrast, lift;
  Vec2 n, up;
  if (sa.density < sj.density && !sj.gas) {
    sign = 1.0f;
    n = pj - pa;
    contrast = (sj.density - sa.density) / sa.density;
    lift = sa.lift;
    up = sa.up;
  } else if (sa.density > sj.density && !sa.gas && sj.lifts) {
    sign = -sj.density / sa.density;
    n = pa - pj;
    contrast = (sa.density - sj.density) / sj.density;
    lift = sj.lift;
    up = sj.up;
  } else {
    return;
  }
  if (lift <= 0.0001f) return;
  float h = glm::dot(n, up);
  if (!(h > 0.0f && h < BUOYANCY_REACH)) return;
  float q = length_squared(n - up * h);
  if (q > BUOYANCY_LATERAL_SQ) return;
  acc += up * (sign * lift * 2.5f * contrast * (1.0f - h / BUOYANCY_REACH) *
               (1.0f - std::sqrt(q / BUOYANCY_LATERAL_SQ)));
}

// The buoyancy on particle a from its neighbourhood; added to `acc`.
void buoyancy_force(std::size_t a, std::span<const Particle> particles,
                    std::span<const BuoyancySample> samples, const Neighbourhood& around,
                    Vec2& acc);
void buoyancy_force(std::size_t a, std::span<const Particle> particles,
                    std::span<const BuoyancySample> samples, const SpatialGrid& grid, Vec2& acc);

// The largest |radius| and expansion over all repulsion samples (NaN ones left out): they
// bound the reach of every pair, so the law can skip far neighbours unread.
struct RepulsionBounds {
  float radius = 0.0f;
  float expansion = -std::numeric_limits<float>::infinity();
};
RepulsionBounds repulsion_bounds(std::span<const RepulsionSample> samples);
// Widens b to cover one more sample, or the bounds of more samples; taken in any grouping
// of the samples, in their order, the result has the bits of repulsion_bounds.
inline void include_in_bounds(RepulsionBounds& b, const RepulsionSample& s) {
  // Comparisons that are false for NaN leave NaN samples out; such a sample never pushes
  // anyway.
  if (std::fabs(s.radius) > b.radius) b.radius = std::fabs(s.radius);
  if (s.expansion > b.expansion) b.expansion = s.expansion;
}
inline void include_in_bounds(RepulsionBounds& b, const RepulsionBounds& more) {
  if (more.radius > b.radius) b.radius = more.radius;
  if (more.expansion > b.expansion) b.expansion = more.expansion;
}

// Neighbour j's push on particle i (sample si, position pi) across a shell of the pair's
// expansion outside contact; added to `acc`.
inline void repulsion_term(const RepulsionSample& si, Vec2 pi, uint32_t j, Vec2 pj,
                           std::span<const RepulsionSample> samples, float strength, Vec2& acc) {
  const RepulsionSample& sj = samples[j];
  if (!sj.active || (si.fluid && sj.fluid)) return;
  float ex = si.expansion + sj.expansion;
  if (!(ex > 0.0f)) return;
  float r = si.radius + sj.radius;
  Vec2 d = pi - pj;
  float q = length_squared(d);
  if (q < r * r || !(q < (r + ex) * (r + ex))) return;
  float dist = std::sqrt(q);
  float w = std::clamp((r + ex - dist) / ex, 0.0f, 1.0f);
  acc += d * (strength * w * w / dist);
}

// Push away from neighbours across a shell of the pair's expansion outside contact.
// `bounds` must cover every sample (the default covers any).
void repulsion_force(std::size_t i, std::span<const Particle> particles,
                     std::span<const RepulsionSample> samples, float strength,
                     bool active_non_fluid_exists, const Neighbourhood& around, Vec2& acc,
                     const RepulsionBounds& bounds = {std::numeric_limits<float>::infinity(),
                                                      std::numeric_limits<float>::infinity()});

// Buoyancy, then thermal repulsion (when `strength` > 0), on particle i: the terms of
// buoyancy_force followed by those of repulsion_force, in their order, from one scan of
// the neighbourhood into a short list of the near neighbours.
void thermal_forces(std::size_t i, std::span<const Particle> particles,
                    std::span<const BuoyancySample> buoyancy,
                    std::span<const RepulsionSample> repulsion, float strength,
                    bool active_non_fluid_exists, const RepulsionBounds& bounds,
                    const Neighbourhood& around, Vec2& acc);

// The entries of a cell's 3 x 3 neighbourhood and their points, side by side in the
// neighbourhood's order (cells 0 .. 8, each list in order): gathered once for all the
// cell's particles, so each particle's near-neighbour scan runs over one list instead of
// nine short ones. `state` says whether it is gathered yet, or cannot be (a grid built
// without points, or more than CAPACITY entries).
struct NeighbourhoodRun {
  static constexpr std::size_t CAPACITY = 192;
  enum class State : uint8_t { pending, gathered, too_many } state = State::pending;
  uint32_t count = 0;
  // Where the row of cells below ends and where the cell's own row ends: a particle far
  // enough inside its cell scans only the rows that can hold a neighbour it needs. The
  // cell's lower and upper edges, each moved inwards by a slack for rounding, tell it how
  // far inside it lies.
  uint32_t row_end[2] = {0, 0};
  float y_low = 0.0f, y_high = 0.0f;
  // Room past the end for the copies' blocks (a cell's entries are copied as eight, or as
  // whole fours) and for the last four read.
  uint32_t ids[CAPACITY + 8];
  Vec2 points[CAPACITY + 8];
};

// thermal_forces for particle i at `pi` (its position, as the grid lists it) of cell number
// `cell` of `grid`: the same terms in the same order as over neighbourhood(grid, cell), its
// neighbours found in `run`, which the first particle that needs it gathers (start each
// cell with a fresh one). `upright`: every sample's up is (+-0, +-1) or zero, as a field
// straight up or down gives; a neighbour's lift then counts only within BUOYANCY_REACH
// along y and BUOYANCY_LATERAL_SQ across, a box about half the near circle's area, and a
// particle that only lifts lists just the neighbours in that box.
void thermal_forces(std::size_t i, Vec2 pi, std::span<const Particle> particles,
                    std::span<const BuoyancySample> buoyancy,
                    std::span<const RepulsionSample> repulsion, float strength,
                    bool active_non_fluid_exists, const RepulsionBounds& bounds,
                    const SpatialGrid& grid, std::size_t cell, bool upright,
                    NeighbourhoodRun& run, Vec2& acc);

// The summed mass lying within 3.52 against particle i's force and 0.77 across it (0 for
// kinds that are not solid or granular). `entry_masses`, when given, holds the listed
// particles' masses in the grid's entry order (read instead of the kind table).
float pressure_probe(std::size_t i, std::span<const Particle> particles,
                     std::span<const uint32_t> kind_indices, const KindTable& kinds,
                     std::span<const Vec2> accelerations, const SpatialGrid& pressure_grid,
                     std::span<const float> entry_masses = {});

// The pressure cells read through the main grid's dense table, whose cells are twice as
// wide and tall: main cell (x, y) holds the pressure cells (2 x, 2 y) .. (2 x + 1, 2 y + 1).
// The solid and granular particles are laid out by pressure row, bottom to top, each row's
// pressure cells left to right, each cell's particles in particle order: the cells of one
// pressure row that a probe's box spans are one range of `entries`. Pressure row r of the
// box (from y0) has `columns` + 1 starts at starts[r (columns + 1)], the one of column c
// (from x0) being where that cell's particles begin and the last where the row's end.
struct PressureRows {
  int64_t x0 = 0, y0 = 0;  // the box's first pressure column and row
  uint32_t columns = 0, rows = 0;
  std::span<const uint32_t> starts;
  std::span<const PressureEntry> entries;
};
static_assert(2.0f * PRESSURE_CELL == MAIN_CELL);
// The quarter of main cell `main` that the pressure cell `key` is, or -1 when it lies
// outside that main cell (only a coordinate at the edge of the cell range can).
inline int pressure_quarter(CellKey main, CellKey key) {
  const int64_t qx = static_cast<int64_t>(key.x) - 2 * static_cast<int64_t>(main.x);
  const int64_t qy = static_cast<int64_t>(key.y) - 2 * static_cast<int64_t>(main.y);
  return (qx == 0 || qx == 1) && (qy == 0 || qy == 1) ? static_cast<int>(qx + 2 * qy) : -1;
}
// Lays out the main grid's solid and granular particles (cells of MAIN_CELL, every particle
// listed in particle order, with points, cells in a dense table) by pressure row into
// `starts` and `entries`, and sets `rows` to read them; `quarters` keeps each main entry's
// quarter between the two passes, each over the main rows on the pool when `on_pool`. False
// when the main grid has no dense table, or some particle's pressure cell does not lie in
// its main cell (only a coordinate at the edge of the cell range can do that): the rows are
// then unusable.
bool split_for_pressure(const SpatialGrid& main_grid, std::span<const uint32_t> kind_indices,
                        const KindTable& kinds, bool on_pool, std::vector<uint32_t>& starts,
                        std::vector<uint8_t>& quarters, std::vector<PressureEntry>& entries,
                        PressureRows& rows);
// pressure_probe for a solid or granular particle i at p under force f, over the rows: the
// same cells in the same order, so the same sum.
float pressure_probe(std::size_t i, Vec2 p, Vec2 f, const PressureRows& rows);

// Weight of one pair in the heat exchange (0 when it exchanges nothing). Inline: the
// conduction walk calls it for every pair of neighbouring cells.
inline float heat_pair_weight(const HeatSample& a, const HeatSample& b, float k) {
  float r2 = length_squared(a.position - b.position);
  if (!(r2 < MAIN_CELL * MAIN_CELL) || !(a.conductance > 0.0f) || !(b.conductance > 0.0f)) {
    return 0.0f;
  }
  float c = 2.0f * a.conductance * b.conductance / (a.conductance + b.conductance);
  return std::max(1.0f - std::sqrt(r2) / MAIN_CELL, 0.0f) * c * 0.75f * k;
}

inline float heat_gradient(float ta, float tb) {
  // Neighbours often share a temperature exactly; exp(0) is exactly 1.
  if (ta == tb && std::isfinite(ta)) return 1.0f;
  return std::exp(std::min(std::fabs(tb - ta) / 100.0f, 6.0f));
}

// One pair's flux, added to i's change and taken from j's.
void conduct_pair_heat(std::size_t i, std::size_t j, std::span<const HeatSample> samples,
                       std::span<const float> exposures, std::span<float> changes, float k);
// The same with the pair's weight w and gradient g already known (the exposure pass
// computed them for the same pair).
void conduct_pair_heat(std::size_t i, std::size_t j, float w, float g,
                       std::span<const HeatSample> samples, std::span<const float> exposures,
                       std::span<float> changes);
// The flux that pair (i, j) adds to i and takes from j; false when it exchanges nothing
// (then neither particle's change may be touched, not even by adding 0). Inline: the
// conduction runs it for every pair that exchanges heat.
inline bool pair_heat_flux(std::size_t i, std::size_t j, float w, float g,
                           std::span<const HeatSample> samples, std::span<const float> exposures,
                           float& flux) {
  const float ta = samples[i].temperature;
  const float tb = samples[j].temperature;
  if (tb == ta || w == 0.0f || !(w * g > 0.0f)) return false;
  float m = std::max(exposures[i], exposures[j]);
  // No particle's summed exchange fraction may pass one half, or a particle touching many
  // hot neighbours would overshoot them.
  float s = m > 0.5f ? 0.5f / m : 1.0f;
  flux = (tb - ta) * w * g * s;
  return true;
}

// Everything the attraction law reads, gathered once per step.
struct AttractionInputs {
  std::span<const Particle> particles;
  std::span<const uint32_t> kind_indices;
  const KindTable* kinds = nullptr;
  std::span<const uint8_t> attraction_kinds;
  std::span<const std::vector<AttractionPartner>> partners;
  std::span<const SpatialGrid> cells;  // one per kind
  std::span<const AttractionRows> rows;  // one per kind, for canvases that do not wrap
  WorldBounds bounds;
};

// Axis cell ranges of a particle's attraction search for reach d.
CellRanges attraction_ranges(float v, float d, float cell, float half_extent,
                             const WorldBounds& bounds);
// The attraction on particle g from all its partners (parallel form).
void neighbor_pass_job(std::size_t g, const AttractionInputs& in, Vec2& acc);
// Adds to acc, in the order of the cell search, the pulls (divided by mass) on a particle
// at pos from the entries of `grid` (kind `kind`) within reach d, leaving out the entry
// numbered `self` and those numbered below `below`. On canvases that do not wrap only.
// `rows`, when on, holds the kind's entries by rows and is searched instead of the grid
// (which is then not built).
void add_attraction_from_grid(const SpatialGrid& grid, const AttractionRows& rows, uint32_t kind,
                              Vec2 pos, uint32_t self, uint32_t below, float d, float strength,
                              float mass, const WorldBounds& bounds, Vec2& acc);

// Calls `visit(c)` for each occupied cell number c of kind `kind` that may hold a partner
// within reach d of p, rows from below, each row from the left (the order the sums keep).
// On a canvas that does not wrap, a row's cells are cut to those a circle of radius d can
// reach, with a little slack for rounding, so only cells whose every entry would fail the
// distance test are left out: the sums come out the same. The grid must have been built
// with cell keys from `cell_of(position, cell_size, kind)`.
template <typename Visit>
void for_each_attraction_cell(const SpatialGrid& grid, Vec2 p, float d, uint32_t kind,
                              const WorldBounds& bounds, Visit&& visit) {
  const float cell = grid.cell_size;
  const float ex = bounds.half_width - WALL_MARGIN;
  const float ey = bounds.half_height - WALL_MARGIN;
  CellRanges xs = attraction_ranges(p.x, d, cell, ex, bounds);
  CellRanges ys = attraction_ranges(p.y, d, cell, ey, bounds);
  const bool trim = !wraps(bounds);
  const float slack_y = 1e-3f * cell + 1e-5f * std::fabs(p.y);
  const float slack_x = 1e-3f * cell + 1e-5f * std::fabs(p.x);
  for (int yi = 0; yi < ys.count; ++yi) {
    for (int64_t cy = ys.lo[yi]; cy <= ys.hi[yi]; ++cy) {
      for (int xi = 0; xi < xs.count; ++xi) {
        int64_t lo = xs.lo[xi], hi = xs.hi[xi];
        // Without wraparound there is one range per axis.
        if (trim && !attraction_row_cut(cy, p, d, cell, slack_x, slack_y, lo, hi)) break;
        if (grid.dense_on) {
          // The dense table holds a row of cells side by side: walk it without lookups.
          const int64_t row = cy - grid.dense_y;
          if (kind != grid.dense_kind || row < 0 || row >= grid.dense_height) continue;
          lo = std::max<int64_t>(lo, grid.dense_x);
          hi = std::min<int64_t>(hi, static_cast<int64_t>(grid.dense_x) + grid.dense_width - 1);
          const uint32_t* cells = grid.dense.data() + static_cast<std::size_t>(row) * grid.dense_width;
          for (int64_t cx = lo; cx <= hi; ++cx) {
            const uint32_t c = cells[cx - grid.dense_x];
            if (c != NO_CELL) visit(static_cast<std::size_t>(c));
          }
          continue;
        }
        for (int64_t cx = lo; cx <= hi; ++cx) {
          const uint32_t c = grid_cell_index(
              grid, CellKey{static_cast<int32_t>(cx), static_cast<int32_t>(cy), kind});
          if (c != NO_CELL) visit(static_cast<std::size_t>(c));
        }
      }
    }
  }
}

// Calls `visit(id, point)` for each entry of kind `kind` in the cells for_each_attraction_cell
// visits, in its order: from `rows` when they are on (canvases that do not wrap; the grid
// is then not built), else from the grid's cells.
template <typename Visit>
void for_each_attraction_entry(const SpatialGrid& grid, const AttractionRows& rows, Vec2 p,
                               float d, uint32_t kind, const WorldBounds& bounds, Visit&& visit) {
  if (rows.on) {
    const float* xs = rows.x.data();
    const float* ys = rows.y.data();
    const uint32_t* ids = rows.ids.data();
    for_each_attraction_row(rows, p, d, [&](uint32_t begin, uint32_t end) {
      for (uint32_t e = begin; e < end; ++e) visit(ids[e], Vec2{xs[e], ys[e]});
    });
    return;
  }
  for_each_attraction_cell(grid, p, d, kind, bounds, [&](std::size_t c) {
    std::span<const uint32_t> ids = grid_cell_at(grid, c);
    std::span<const Vec2> points = grid_points_at(grid, c);
    for (std::size_t e = 0; e < ids.size(); ++e) visit(ids[e], points[e]);
  });
}

}  // namespace sorvane
