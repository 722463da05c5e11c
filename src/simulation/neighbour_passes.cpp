// Neighbour laws: buoyancy, thermal repulsion, the pressure probe, pair heat conduction
// and kind-pair attraction.
#include "simulation/neighbour_passes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <immintrin.h>

#include "base/cpu_features.h"
#include "simulation/attraction_eight.h"
#include "simulation/cell_lanes.h"
#include "simulation/lane_sums.h"
#include "simulation/passing_lanes.h"
#include "simulation/scratch_growth.h"

namespace sorvane {

Neighbourhood neighbourhood(const SpatialGrid& grid, CellKey home) {
  uint32_t c = grid_cell_index(grid, home);
  if (c != NO_CELL) return neighbourhood(grid, static_cast<std::size_t>(c));
  Neighbourhood n;
  n.with_points = !grid.entry_points.empty();
  int k = 0;
  for (int32_t dy = -1; dy <= 1; ++dy) {
    for (int32_t dx = -1; dx <= 1; ++dx, ++k) {
      CellKey key;
      uint32_t cell = shift_cell(home, dx, dy, key) ? grid_cell_index(grid, key) : NO_CELL;
      if (cell == NO_CELL) continue;
      n.cells[k] = grid_cell_at(grid, cell);
      if (!grid.entry_points.empty()) n.points[k] = grid_points_at(grid, cell);
    }
  }
  return n;
}

Neighbourhood neighbourhood(const SpatialGrid& grid, std::size_t c) {
  Neighbourhood n;
  const bool with_points = !grid.entry_points.empty();
  n.with_points = with_points;
  for (int k = 0; k < 9; ++k) {
    uint32_t cell = grid.around[c * 9 + static_cast<std::size_t>(k)];
    if (cell == NO_CELL) continue;
    n.cells[k] = grid_cell_at(grid, cell);
    if (with_points) n.points[k] = grid_points_at(grid, cell);
  }
  return n;
}

void buoyancy_force(std::size_t a, std::span<const Particle> particles,
                    std::span<const BuoyancySample> samples, const SpatialGrid& grid,
                    Vec2& acc) {
  buoyancy_force(a, particles, samples,
                 neighbourhood(grid, cell_of(particles[a].position, grid.cell_size)), acc);
}

void buoyancy_force(std::size_t a, std::span<const Particle> particles,
                    std::span<const BuoyancySample> samples, const Neighbourhood& around,
                    Vec2& acc) {
  const BuoyancySample& sa = samples[a];
  if (!sa.lifts) return;
  const Vec2 pa = particles[a].position;
  for (int c = 0; c < 9; ++c) {
    const std::span<const uint32_t> cell = around.cells[c];
    const Vec2* points = around.points[c].empty() ? nullptr : around.points[c].data();
    for (std::size_t e = 0; e < cell.size(); ++e) {
      const uint32_t j = cell[e];
      if (j == a) continue;
      const Vec2 pj = points != nullptr ? points[e] : particles[j].position;
      if (length_squared(pj - pa) > BUOYANCY_NEAR_SQ) continue;
      buoyancy_term(sa, pa, j, pj, samples, acc);
    }
  }
}

RepulsionBounds repulsion_bounds(std::span<const RepulsionSample> samples) {
  RepulsionBounds b;
  for (const RepulsionSample& s : samples) include_in_bounds(b, s);
  return b;
}

// The reach of every pair that can push particle i: |R + e| <= (|r_i| + max |r|) +
// (e_i + max e) for every such pair, in float arithmetic too (each step rounds
// monotonically), so a neighbour at least that far away is out of reach and its sample
// need not be read. A NaN bound leaves nothing out. False when nothing can push i.
static bool repulsion_reach(std::size_t i, std::span<const Particle> particles,
                            std::span<const RepulsionSample> samples, float strength,
                            bool active_non_fluid_exists, const RepulsionBounds& bounds,
                            float& reach_sq) {
  const RepulsionSample& si = samples[i];
  // The held flag lies in another cache line of the record than the position the laws
  // read: it is read last, when nothing else has ruled the push out.
  if (!(strength > 0.0f) || !si.active || particles[i].held) return false;
  if (si.fluid && !active_non_fluid_exists) return false;
  // No neighbour's expansion sum can be positive: nothing pushes.
  if (!(si.expansion + bounds.expansion > 0.0f)) return false;
  const float reach = (std::fabs(si.radius) + bounds.radius) + (si.expansion + bounds.expansion);
  reach_sq = reach * reach;
  return true;
}

void repulsion_force(std::size_t i, std::span<const Particle> particles,
                     std::span<const RepulsionSample> samples, float strength,
                     bool active_non_fluid_exists, const Neighbourhood& around, Vec2& acc,
                     const RepulsionBounds& bounds) {
  float reach_sq = 0.0f;
  if (!repulsion_reach(i, particles, samples, strength, active_non_fluid_exists, bounds,
                       reach_sq)) {
    return;
  }
  const RepulsionSample& si = samples[i];
  const Vec2 pi = particles[i].position;
  for (int c = 0; c < 9; ++c) {
    const std::span<const uint32_t> cell = around.cells[c];
    const Vec2* points = around.points[c].empty() ? nullptr : around.points[c].data();
    for (std::size_t e = 0; e < cell.size(); ++e) {
      const uint32_t j = cell[e];
      if (j == i) continue;
      const Vec2 pj = points != nullptr ? points[e] : particles[j].position;
      if (length_squared(pi - pj) >= reach_sq) continue;
      repulsion_term(si, pi, j, pj, samples, strength, acc);
    }
  }
}

namespace {

// The neighbours of particle i (at pi) within near_sq of it (a NaN distance or bound lets
// one in), as places relative to `base` and `points` (the entries and points of the first
// cell that has any: every cell's lists lie in the same two arrays); false when they are
// more than `capacity`. Four candidates at a time, with the operations of
// length_squared(pj - pi) in the same order, so the same ones pass; whether one passes
// follows no pattern a branch predictor could learn, so four places are always written and
// the count moves by how many passed.
// Which of the four candidates ids[0 .. 3] at at[0 .. 3] lie within near_sq of (px, py),
// leaving out particle `self`, as the low four bits.
[[gnu::always_inline]] inline uint32_t near_four(const uint32_t* ids, const Vec2* at, __m128 px,
                                                 __m128 py, __m128 reach, __m128i self) {
  const __m128 lo = _mm_loadu_ps(&at[0].x), hi = _mm_loadu_ps(&at[2].x);
  const __m128 dx = _mm_sub_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), px);
  const __m128 dy = _mm_sub_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), py);
  const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  const __m128i own = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ids)), self);
  return static_cast<uint32_t>(
      _mm_movemask_ps(_mm_andnot_ps(_mm_castsi128_ps(own), _mm_cmpngt_ps(d2, reach))));
}

bool near_neighbours(std::size_t i, Vec2 pi, float near_sq, const Neighbourhood& around,
                     std::size_t capacity, const uint32_t*& base, const Vec2*& points,
                     int32_t* near, std::size_t& count) {
  const __m128 px = _mm_set1_ps(pi.x), py = _mm_set1_ps(pi.y), reach = _mm_set1_ps(near_sq);
  const __m128i self = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(i)));
  auto four = [&](const uint32_t* ids, const Vec2* at) {
    return near_four(ids, at, px, py, reach, self);
  };
  // The places are signed (a cell may lie before `base`); they are packed as their 32-bit
  // patterns, which wrap as the signed sums would.
  auto keep = [&](uint32_t bits, int32_t at) {
    const auto first = static_cast<uint32_t>(at);
    count = keep_passing_lanes(bits, first, first + 4, reinterpret_cast<uint32_t*>(near),
                               static_cast<uint32_t>(count));
  };
  count = 0;
  base = nullptr;
  for (int c = 0; c < 9; ++c) {
    const std::span<const uint32_t> cell = around.cells[c];
    const std::size_t m = cell.size();
    if (m == 0) continue;
    if (count + m > capacity) return false;
    if (base == nullptr) {
      base = cell.data();
      points = around.points[c].data();
    }
    const uint32_t* ids = cell.data();
    const Vec2* at = around.points[c].data();
    const auto first = static_cast<int32_t>(ids - base);
    if (m < 4) {
      for (std::size_t e = 0; e < m; ++e) {
        near[count] = first + static_cast<int32_t>(e);
        count += (ids[e] != i && !(length_squared(at[e] - pi) > near_sq)) ? 1 : 0;
      }
      continue;
    }
    std::size_t e = 0;
    for (; e + 4 <= m; e += 4) keep(four(ids + e, at + e), first + static_cast<int32_t>(e));
    if (e < m) {
      // The last four again, keeping only the lanes not tested yet.
      const std::size_t last = m - 4;
      const uint32_t fresh = ~((1u << (e - last)) - 1u);
      keep(four(ids + last, at + last) & fresh, first + static_cast<int32_t>(last));
    }
  }
  return true;
}

// near_four's test against a box instead of a circle: the candidates whose square of the
// x offset is not above `across` and whose y offset is below `along` in size, with the
// operations buoyancy_terms takes the offsets with (pj - pi, then its square).
[[gnu::always_inline]] inline uint32_t near_box_four(const uint32_t* ids, const Vec2* at,
                                                     __m128 px, __m128 py, __m128 across,
                                                     __m128 along, __m128i self) {
  const __m128 lo = _mm_loadu_ps(&at[0].x), hi = _mm_loadu_ps(&at[2].x);
  const __m128 dx = _mm_sub_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), px);
  const __m128 dy = _mm_sub_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), py);
  const __m128 inside = _mm_and_ps(_mm_cmpngt_ps(_mm_mul_ps(dx, dx), across),
                                   _mm_cmplt_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), dy), along));
  const __m128i own = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ids)), self);
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_andnot_ps(_mm_castsi128_ps(own), inside)));
}

// The entries of a gathered neighbourhood's places [from, to) within near_sq of particle i
// (at pi), as places in the run, in its order; the same ones near_neighbours lists, from
// one run of fours. Its count. The three ids past the run's end are set to i, so the last
// four's lanes past it are left out as i itself, and no four needs trimming: a trim of the
// last four, taken once per particle, was a branch the predictor missed about as often as
// not. A `to` short of the run's end leaves out the row above, whose entries all lie out of
// reach (see rows_in_reach), so the last four's lanes past `to` fail the test anyway (or,
// at a NaN point, pass it and add nothing to either law).
[[gnu::always_inline]] inline std::size_t near_in_run_lanes(std::size_t i, Vec2 pi, float near_sq,
                                                           NeighbourhoodRun& run, uint32_t from,
                                                           uint32_t to, int32_t* near) {
  const __m128 px = _mm_set1_ps(pi.x), py = _mm_set1_ps(pi.y), reach = _mm_set1_ps(near_sq);
  const __m128i self = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(i)));
  for (uint32_t e = run.count; e < run.count + 3; ++e) run.ids[e] = static_cast<uint32_t>(i);
  uint32_t count = 0;
  for (uint32_t e = from; e < to; e += 4) {
    count = keep_passing_lanes(near_four(run.ids + e, run.points + e, px, py, reach, self), e,
                               e + 4, reinterpret_cast<uint32_t*>(near), count);
  }
  return count;
}

// near_in_run with the box of an upright field's lift (see thermal_forces): the neighbours
// whose lift on i, or push from i, can count.
[[gnu::always_inline]] inline std::size_t near_box_in_run_lanes(std::size_t i, Vec2 pi,
                                                               NeighbourhoodRun& run,
                                                               uint32_t from, uint32_t to,
                                                               int32_t* near) {
  const __m128 px = _mm_set1_ps(pi.x), py = _mm_set1_ps(pi.y);
  const __m128 across = _mm_set1_ps(BUOYANCY_LATERAL_SQ), along = _mm_set1_ps(BUOYANCY_REACH);
  const __m128i self = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(i)));
  for (uint32_t e = run.count; e < run.count + 3; ++e) run.ids[e] = static_cast<uint32_t>(i);
  uint32_t count = 0;
  for (uint32_t e = from; e < to; e += 4) {
    count = keep_passing_lanes(
        near_box_four(run.ids + e, run.points + e, px, py, across, along, self), e, e + 4,
        reinterpret_cast<uint32_t*>(near), count);
  }
  return count;
}

// Both sifts of a run, and the same built for AVX2 where the processor has it: the same
// operations in the same order, so the same lists, in the three-operand encoding, which
// drops the register copies the two-operand one needs.
[[gnu::noinline]] std::size_t near_in_run(std::size_t i, Vec2 pi, float near_sq,
                                          NeighbourhoodRun& run, uint32_t from, uint32_t to,
                                          int32_t* near) {
  return near_in_run_lanes(i, pi, near_sq, run, from, to, near);
}

[[gnu::target("avx2"), gnu::noinline]] std::size_t near_in_run_avx2(
    std::size_t i, Vec2 pi, float near_sq, NeighbourhoodRun& run, uint32_t from, uint32_t to,
    int32_t* near) {
  return near_in_run_lanes(i, pi, near_sq, run, from, to, near);
}

[[gnu::noinline]] std::size_t near_box_in_run(std::size_t i, Vec2 pi, NeighbourhoodRun& run,
                                              uint32_t from, uint32_t to, int32_t* near) {
  return near_box_in_run_lanes(i, pi, run, from, to, near);
}

[[gnu::target("avx2"), gnu::noinline]] std::size_t near_box_in_run_avx2(
    std::size_t i, Vec2 pi, NeighbourhoodRun& run, uint32_t from, uint32_t to, int32_t* near) {
  return near_box_in_run_lanes(i, pi, run, from, to, near);
}

// The places [from, to) of a gathered run that can hold a neighbour within `reach_sq` of p
// (a point of the run's cell) along y alone: the row of cells below is left out when p lies
// at least that far above its cell's lower edge, and the row above likewise. The edges are
// moved inwards by a slack for the rounding of the cell bounds (see gather_neighbourhood),
// so every entry of a row left out lies further off than the reach by far more than any
// rounding of its offset. A NaN anywhere keeps both rows.
[[gnu::always_inline]] inline void rows_in_reach(Vec2 p, float reach_sq,
                                                 const NeighbourhoodRun& run, uint32_t& from,
                                                 uint32_t& to) {
  const float below = p.y - run.y_low, above = run.y_high - p.y;
  from = below > 0.0f && below * below >= reach_sq ? run.row_end[0] : 0;
  to = above > 0.0f && above * above >= reach_sq ? run.row_end[1] : run.count;
}

// Copies m ids and their points to the run's place `at`. A cell holds a handful of
// entries, for which a call to the library's copy cost more than the copy: four at a time,
// then the rest one by one.
[[gnu::always_inline]] inline void copy_entries(const uint32_t* ids, const Vec2* points,
                                                std::size_t m, NeighbourhoodRun& run,
                                                uint32_t at) {
  std::size_t e = 0;
  for (; e + 4 <= m; e += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run.ids + at + e),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + e)));
    _mm_storeu_ps(&run.points[at + e].x, _mm_loadu_ps(&points[e].x));
    _mm_storeu_ps(&run.points[at + e + 2].x, _mm_loadu_ps(&points[e + 2].x));
  }
  for (; e < m; ++e) {
    run.ids[at + e] = ids[e];
    run.points[at + e] = points[e];
  }
}

// Copies `blocks` fours of ids and their points to the run's place `at`: the entries of a
// cell and those after it, up to the fours' end (each read in the grid's arrays).
[[gnu::always_inline]] inline void copy_fours(const uint32_t* ids, const Vec2* points,
                                              uint32_t blocks, NeighbourhoodRun& run,
                                              uint32_t at) {
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t e = 4 * b;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run.ids + at + e),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + e)));
    _mm_storeu_ps(&run.points[at + e].x, _mm_loadu_ps(&points[e].x));
    _mm_storeu_ps(&run.points[at + e + 2].x, _mm_loadu_ps(&points[e + 2].x));
  }
}

// Gathered straight from the grid's lists (the neighbourhood's spans, which only a crowd too
// large for the run needs, are not made for it).
void gather_neighbourhood(const SpatialGrid& grid, std::size_t cell, NeighbourhoodRun& run) {
  run.state = NeighbourhoodRun::State::too_many;
  if (grid.entry_points.empty()) return;
  const uint32_t* around = grid.around.data() + cell * 9;
  const uint32_t* starts = grid.cell_start.data();
  const std::size_t listed = std::min(grid.entries.size(), grid.entry_points.size());
  // The cell's edges along y, moved inwards by a slack (as the fluid walk's cells_in_reach
  // takes it, from the cell's far corner, which bounds its points' coordinates) for the
  // rounding of the cell bounds and of the offsets from its points.
  const float s = grid.cell_size;
  const CellKey key = grid.cell_keys[cell];
  const float x0 = static_cast<float>(key.x) * s, y0 = static_cast<float>(key.y) * s;
  const float slack = 1e-4f * s + 1e-5f * ((std::fabs(x0) + s) + (std::fabs(y0) + s));
  run.y_low = y0 + slack;
  run.y_high = y0 + s - slack;
  uint32_t count = 0;
  for (int k = 0; k < 9; ++k) {
    if (k == 3) run.row_end[0] = count;
    if (k == 6) run.row_end[1] = count;
    const uint32_t c = around[k];
    if (c == NO_CELL) continue;
    const uint32_t first = starts[c], m = starts[c + 1] - first;
    if (m > NeighbourhoodRun::CAPACITY - count) return;
    // How many entries a cell holds follows no pattern a branch predictor could learn, and
    // a copy that stops at the cell's end branched on it several times per cell: a cell of
    // up to eight (most of them) is copied as eight, a longer one as whole fours, the run's
    // place moving on by the cell's count (the entries past it are written over next). Only
    // the grid's last few entries, which have no eight after them, are copied one by one.
    const uint32_t blocks = m <= 8 ? 2 : (m + 3) / 4;
    if (first + 4 * static_cast<std::size_t>(blocks) <= listed) {
      copy_fours(grid.entries.data() + first, grid.entry_points.data() + first, blocks, run,
                 count);
    } else {
      copy_entries(grid.entries.data() + first, grid.entry_points.data() + first, m, run, count);
    }
    count += m;
  }
  // The last four may read past the end: plain values there (near_in_run leaves them out
  // by their ids).
  for (uint32_t e = count; e < count + 3; ++e) {
    run.ids[e] = 0;
    run.points[e] = {0.0f, 0.0f};
  }
  run.count = count;
  run.state = NeighbourhoodRun::State::gathered;
}

// The lane helpers of the walks below that take a list four entries at a time.
namespace {

// Lanes past the list read the first neighbour again and are left out.
[[gnu::always_inline]] inline void pad_near_list(int32_t* near, std::size_t count) {
  near[count] = near[0];
  near[count + 1] = near[0];
  near[count + 2] = near[0];
}

// The lanes of a four that lie in the list, `left` of it being left from the four's start.
[[gnu::always_inline]] inline __m128 lanes_in_list(std::size_t left) {
  return _mm_castsi128_ps(
      _mm_cmplt_epi32(_mm_set_epi32(3, 2, 1, 0), _mm_set1_epi32(static_cast<int32_t>(left))));
}

// Four pairs of floats, each pair side by side in memory, as a lane of firsts and a lane of
// seconds.
[[gnu::always_inline]] inline void pairs_in_lanes(const float* p0, const float* p1, const float* p2,
                                                  const float* p3, __m128& first, __m128& second) {
  auto pair = [](const float* p) { return reinterpret_cast<const __m64*>(p); };
  const __m128 zero = _mm_setzero_ps();
  const __m128 lo = _mm_loadh_pi(_mm_loadl_pi(zero, pair(p0)), pair(p1));
  const __m128 hi = _mm_loadh_pi(_mm_loadl_pi(zero, pair(p2)), pair(p3));
  first = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  second = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Four samples' two one-byte flags (the byte at each of f0 .. f3 and the one after it) as
// one 16-bit word a lane, the first flag in the low byte.
[[gnu::always_inline]] inline __m128i flag_pairs(const uint8_t* f0, const uint8_t* f1,
                                                 const uint8_t* f2, const uint8_t* f3) {
  auto both = [](const uint8_t* f) {
    uint16_t word;
    std::memcpy(&word, f, sizeof word);
    return static_cast<int32_t>(word);
  };
  return _mm_setr_epi32(both(f0), both(f1), both(f2), both(f3));
}

}  // namespace

// buoyancy_terms reads a sample's up, density and lift as four words, and its two flags as
// one 16-bit word.
static_assert(offsetof(BuoyancySample, lifts) == offsetof(BuoyancySample, gas) + 1 &&
              offsetof(BuoyancySample, density) == 8 && offsetof(BuoyancySample, lift) == 12);

// What every four of a's list reads of a itself, in all four lanes.
struct BuoyancyOwn {
  __m128 ax, ay, da, la, uax, uay, gas;
};

[[gnu::always_inline]] inline BuoyancyOwn buoyancy_own(const BuoyancySample& sa, Vec2 pa) {
  return {_mm_set1_ps(pa.x),       _mm_set1_ps(pa.y),       _mm_set1_ps(sa.density),
          _mm_set1_ps(sa.lift),    _mm_set1_ps(sa.up.x),    _mm_set1_ps(sa.up.y),
          sa.gas != 0 ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : _mm_setzero_ps()};
}

// The terms of the four listed neighbours near[k .. k + 4) added to `sum` (x and y in its
// two low lanes), `count - k` of them in the list.
[[gnu::always_inline]] inline __m128 buoyancy_four(const BuoyancyOwn& a, const uint32_t* base,
                                                  const Vec2* points, const int32_t* near,
                                                  std::size_t k, std::size_t count,
                                                  std::span<const BuoyancySample> samples,
                                                  __m128 sum) {
  const __m128 ax = a.ax, ay = a.ay, da = a.da, la = a.la, uax = a.uax, uay = a.uay;
  const __m128 a_gas = a.gas;
  const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128 reach = _mm_set1_ps(BUOYANCY_REACH), lateral = _mm_set1_ps(BUOYANCY_LATERAL_SQ);
  const __m128 negative_zero = _mm_set1_ps(-0.0f);
  // Spelled out: as a loop of four the compiler kept the pointers on the stack.
  const BuoyancySample* const sj[4] = {
      &samples[base[near[k]]], &samples[base[near[k + 1]]], &samples[base[near[k + 2]]],
      &samples[base[near[k + 3]]]};
  // Each sample's up, density and lift lie side by side, and its two flags after them.
  __m128 ux = _mm_loadu_ps(&sj[0]->up.x), uy = _mm_loadu_ps(&sj[1]->up.x);
  __m128 dj = _mm_loadu_ps(&sj[2]->up.x), lj = _mm_loadu_ps(&sj[3]->up.x);
  _MM_TRANSPOSE4_PS(ux, uy, dj, lj);
  __m128 px, py;
  pairs_in_lanes(&points[near[k]].x, &points[near[k + 1]].x, &points[near[k + 2]].x,
                 &points[near[k + 3]].x, px, py);
  const __m128i both = flag_pairs(&sj[0]->gas, &sj[1]->gas, &sj[2]->gas, &sj[3]->gas);
  const __m128i none = _mm_setzero_si128(), all = _mm_set1_epi32(-1);
  // A flag that is set, whatever its value, fills its lane.
  const __m128 gj = _mm_castsi128_ps(_mm_xor_si128(
      _mm_cmpeq_epi32(_mm_and_si128(both, _mm_set1_epi32(0xFF)), none), all));
  const __m128 bj = _mm_castsi128_ps(_mm_xor_si128(
      _mm_cmpeq_epi32(_mm_and_si128(both, _mm_set1_epi32(0xFF00)), none), all));
  const __m128 in_list = lanes_in_list(count - k);
  const __m128 ex = _mm_sub_ps(px, ax), ey = _mm_sub_ps(py, ay);
  const __m128 near_enough =
      _mm_cmpngt_ps(_mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey)), _mm_set1_ps(BUOYANCY_NEAR_SQ));
  // Case 1: the lift of a lighter a under a heavier neighbour that is not gas.
  const __m128 lighter = _mm_andnot_ps(gj, _mm_cmplt_ps(da, dj));
  // Case 2: the push down on a heavier a (not gas) from a buoyant neighbour not held.
  const __m128 heavier =
      _mm_andnot_ps(lighter, _mm_andnot_ps(a_gas, _mm_and_ps(bj, _mm_cmpgt_ps(da, dj))));
  auto pick = [](__m128 when, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(when, a), _mm_andnot_ps(when, b));
  };
  const __m128 sign = pick(lighter, one, _mm_div_ps(_mm_xor_ps(dj, _mm_set1_ps(-0.0f)), da));
  // Case 2 takes the differences the other way round: b - a is -(a - b) exactly but for
  // the sign of a zero or a NaN, and a lane where that could tell (a zero density
  // difference, a zero or NaN h) adds no term, so a flip of the sign bit serves.
  const __m128 flip = _mm_andnot_ps(lighter, _mm_set1_ps(-0.0f));
  const __m128 nx = _mm_xor_ps(ex, flip), ny = _mm_xor_ps(ey, flip);
  const __m128 contrast =
      _mm_div_ps(_mm_xor_ps(_mm_sub_ps(dj, da), flip), pick(lighter, da, dj));
  const __m128 lift = pick(lighter, la, lj);
  const __m128 upx = pick(lighter, uax, ux), upy = pick(lighter, uay, uy);
  const __m128 h = _mm_add_ps(_mm_mul_ps(nx, upx), _mm_mul_ps(ny, upy));
  const __m128 sx = _mm_sub_ps(nx, _mm_mul_ps(upx, h)), sy = _mm_sub_ps(ny, _mm_mul_ps(upy, h));
  const __m128 q = _mm_add_ps(_mm_mul_ps(sx, sx), _mm_mul_ps(sy, sy));
  const __m128 counts = _mm_and_ps(
      _mm_and_ps(_mm_and_ps(in_list, near_enough), _mm_or_ps(lighter, heavier)),
      _mm_and_ps(_mm_and_ps(_mm_cmpnle_ps(lift, _mm_set1_ps(0.0001f)), _mm_cmpngt_ps(q, lateral)),
                 _mm_and_ps(_mm_cmpgt_ps(h, zero), _mm_cmplt_ps(h, reach))));
  if (_mm_movemask_ps(counts) == 0) return sum;
  __m128 value = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(sign, lift), _mm_set1_ps(2.5f)), contrast);
  value = _mm_mul_ps(value, _mm_sub_ps(one, _mm_div_ps(h, reach)));
  value = _mm_mul_ps(value, _mm_sub_ps(one, _mm_sqrt_ps(_mm_div_ps(q, lateral))));
  // Every lane is added, in lane order, x and y side by side; a lane whose term does not
  // count adds -0, which leaves any sum as it is (-0 and NaN included), so the sums are
  // those of the counted terms alone, without a branch on which ones count.
  const __m128 tx = pick(counts, _mm_mul_ps(upx, value), negative_zero);
  const __m128 ty = pick(counts, _mm_mul_ps(upy, value), negative_zero);
  return add_lanes_in_order(sum, tx, ty);
}

// buoyancy_term for the listed neighbours near[0 .. count) (places relative to `base` and
// `points`; near[] has room for three past `count`), in list order: four at a time, each
// lane with the operations of buoyancy_term in the same order (both of its cases worked
// out and the lane's own taken, which gives the same values), and the terms that count
// added in list order. Whether a term counts follows no pattern a branch predictor could
// learn, so only a four with none that counts is passed over, and every lane of the others
// is added.
[[gnu::always_inline]] inline void buoyancy_term_lanes(const BuoyancySample& sa, Vec2 pa,
                                                       const uint32_t* base, const Vec2* points,
                                                       int32_t* near, std::size_t count,
                                                       std::span<const BuoyancySample> samples,
                                                       Vec2& acc) {
  if (count == 0) return;
  pad_near_list(near, count);
  const BuoyancyOwn a = buoyancy_own(sa, pa);
  // The sums, x and y in the two low lanes.
  __m128 sum = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&acc.x));
  for (std::size_t k = 0; k < count; k += 4) {
    sum = buoyancy_four(a, base, points, near, k, count, samples, sum);
  }
  _mm_storel_pi(reinterpret_cast<__m64*>(&acc.x), sum);
}

[[gnu::noinline]] void buoyancy_terms(const BuoyancySample& sa, Vec2 pa, const uint32_t* base,
                                     const Vec2* points, int32_t* near, std::size_t count,
                                     std::span<const BuoyancySample> samples, Vec2& acc) {
  buoyancy_term_lanes(sa, pa, base, points, near, count, samples, acc);
}

// Eight samples' first four words (up, density, lift) as four lanes of eight, lane i from
// sample i.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 pick_wide(__m256 when, __m256 a,
                                                                   __m256 b) {
  return _mm256_or_ps(_mm256_and_ps(when, a), _mm256_andnot_ps(when, b));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void transpose_eight(
    const BuoyancySample* const* s, __m256& w0, __m256& w1, __m256& w2, __m256& w3) {
  const __m256 r0 = _mm256_set_m128(_mm_loadu_ps(&s[4]->up.x), _mm_loadu_ps(&s[0]->up.x));
  const __m256 r1 = _mm256_set_m128(_mm_loadu_ps(&s[5]->up.x), _mm_loadu_ps(&s[1]->up.x));
  const __m256 r2 = _mm256_set_m128(_mm_loadu_ps(&s[6]->up.x), _mm_loadu_ps(&s[2]->up.x));
  const __m256 r3 = _mm256_set_m128(_mm_loadu_ps(&s[7]->up.x), _mm_loadu_ps(&s[3]->up.x));
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
  w0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
  w1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
  w2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
  w3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// The lanes built for AVX2, for processors that have it: eight neighbours at a time while
// more than four are left, then a last four, each lane with buoyancy_four's operations in
// the same order (the same comparisons, NaN included) and every lane added in list order,
// so the sums have the same bits. Eight lanes spare half the gathers' shuffles, the loop's
// tests and the adds' set-up of four, and a vector division or square root of eight costs
// less than two of four. The lanes of an eight past the list read places up to two past
// its end (more than four were left), which the list's padding covers.
[[gnu::target("avx2"), gnu::noinline]] void buoyancy_terms_avx2(
    const BuoyancySample& sa, Vec2 pa, const uint32_t* base, const Vec2* points, int32_t* near,
    std::size_t count, std::span<const BuoyancySample> samples, Vec2& acc) {
  if (count == 0) return;
  pad_near_list(near, count);
  const BuoyancyOwn own = buoyancy_own(sa, pa);
  const __m256 ax = _mm256_set1_ps(pa.x), ay = _mm256_set1_ps(pa.y);
  const __m256 da = _mm256_set1_ps(sa.density), la = _mm256_set1_ps(sa.lift);
  const __m256 uax = _mm256_set1_ps(sa.up.x), uay = _mm256_set1_ps(sa.up.y);
  const __m256 a_gas = _mm256_set_m128(own.gas, own.gas);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 reach = _mm256_set1_ps(BUOYANCY_REACH);
  const __m256 lateral = _mm256_set1_ps(BUOYANCY_LATERAL_SQ);
  const __m256 negative_zero = _mm256_set1_ps(-0.0f);
  const __m256i none = _mm256_setzero_si256(), all = _mm256_set1_epi32(-1);
  const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  auto flags = [](const BuoyancySample* s) __attribute__((always_inline)) {
    uint16_t word;
    std::memcpy(&word, &s->gas, sizeof word);
    return static_cast<int32_t>(word);
  };
  __m128 sum = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&acc.x));
  std::size_t k = 0;
  for (; k + 4 < count; k += 8) {
    const int32_t* at = near + k;
    const BuoyancySample* const sj[8] = {
        &samples[base[at[0]]], &samples[base[at[1]]], &samples[base[at[2]]],
        &samples[base[at[3]]], &samples[base[at[4]]], &samples[base[at[5]]],
        &samples[base[at[6]]], &samples[base[at[7]]]};
    __m256 ux, uy, dj, lj;
    transpose_eight(sj, ux, uy, dj, lj);
    __m128 px_lo, py_lo, px_hi, py_hi;
    pairs_in_lanes(&points[at[0]].x, &points[at[1]].x, &points[at[2]].x, &points[at[3]].x,
                   px_lo, py_lo);
    pairs_in_lanes(&points[at[4]].x, &points[at[5]].x, &points[at[6]].x, &points[at[7]].x,
                   px_hi, py_hi);
    const __m256 px = _mm256_set_m128(px_hi, px_lo), py = _mm256_set_m128(py_hi, py_lo);
    const __m256i both = _mm256_setr_epi32(flags(sj[0]), flags(sj[1]), flags(sj[2]), flags(sj[3]),
                                           flags(sj[4]), flags(sj[5]), flags(sj[6]), flags(sj[7]));
    // A flag that is set, whatever its value, fills its lane.
    const __m256 gj = _mm256_castsi256_ps(_mm256_xor_si256(
        _mm256_cmpeq_epi32(_mm256_and_si256(both, _mm256_set1_epi32(0xFF)), none), all));
    const __m256 bj = _mm256_castsi256_ps(_mm256_xor_si256(
        _mm256_cmpeq_epi32(_mm256_and_si256(both, _mm256_set1_epi32(0xFF00)), none), all));
    const __m256 in_list = _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(count - k)), lane_index));
    const __m256 ex = _mm256_sub_ps(px, ax), ey = _mm256_sub_ps(py, ay);
    const __m256 near_enough =
        _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(ex, ex), _mm256_mul_ps(ey, ey)),
                      _mm256_set1_ps(BUOYANCY_NEAR_SQ), _CMP_NGT_UQ);
    const __m256 lighter = _mm256_andnot_ps(gj, _mm256_cmp_ps(da, dj, _CMP_LT_OQ));
    const __m256 heavier = _mm256_andnot_ps(
        lighter, _mm256_andnot_ps(a_gas, _mm256_and_ps(bj, _mm256_cmp_ps(da, dj, _CMP_GT_OQ))));
    const __m256 flip = _mm256_andnot_ps(lighter, negative_zero);
    const __m256 nx = _mm256_xor_ps(ex, flip), ny = _mm256_xor_ps(ey, flip);
    const __m256 lift = pick_wide(lighter, la, lj);
    const __m256 upx = pick_wide(lighter, uax, ux), upy = pick_wide(lighter, uay, uy);
    const __m256 h = _mm256_add_ps(_mm256_mul_ps(nx, upx), _mm256_mul_ps(ny, upy));
    const __m256 sx = _mm256_sub_ps(nx, _mm256_mul_ps(upx, h));
    const __m256 sy = _mm256_sub_ps(ny, _mm256_mul_ps(upy, h));
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(sx, sx), _mm256_mul_ps(sy, sy));
    const __m256 counts = _mm256_and_ps(
        _mm256_and_ps(_mm256_and_ps(in_list, near_enough), _mm256_or_ps(lighter, heavier)),
        _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(lift, _mm256_set1_ps(0.0001f), _CMP_NLE_UQ),
                          _mm256_cmp_ps(q, lateral, _CMP_NGT_UQ)),
            _mm256_and_ps(_mm256_cmp_ps(h, zero, _CMP_GT_OQ), _mm256_cmp_ps(h, reach, _CMP_LT_OQ))));
    if (_mm256_movemask_ps(counts) == 0) continue;
    const __m256 sign = pick_wide(lighter, one, _mm256_div_ps(_mm256_xor_ps(dj, negative_zero), da));
    const __m256 contrast =
        _mm256_div_ps(_mm256_xor_ps(_mm256_sub_ps(dj, da), flip), pick_wide(lighter, da, dj));
    __m256 value =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(sign, lift), _mm256_set1_ps(2.5f)), contrast);
    value = _mm256_mul_ps(value, _mm256_sub_ps(one, _mm256_div_ps(h, reach)));
    value = _mm256_mul_ps(value, _mm256_sub_ps(one, _mm256_sqrt_ps(_mm256_div_ps(q, lateral))));
    const __m256 tx = pick_wide(counts, _mm256_mul_ps(upx, value), negative_zero);
    const __m256 ty = pick_wide(counts, _mm256_mul_ps(upy, value), negative_zero);
    sum = add_wide_lanes_in_order(sum, tx, ty);
  }
  if (k < count) sum = buoyancy_four(own, base, points, near, k, count, samples, sum);
  _mm_storel_pi(reinterpret_cast<__m64*>(&acc.x), sum);
}

// repulsion_term for the listed neighbours near[0 .. count) within reach_sq of particle i
// (places relative to `base` and `points`; near[] has room for three past `count`), in list
// order: four at a time, each lane with the operations of the reach test and of
// repulsion_term in the same order, and the terms that count added in list order. In a
// granular pile only about one listed neighbour in fifty is within reach, and in a mix
// about a third, with no pattern a branch predictor could learn: the samples of a four
// are read only when one of its lanes is within reach, and only the adding branches on
// whether a term counts.
[[gnu::always_inline]] inline void repulsion_term_lanes(const RepulsionSample& si, Vec2 pi,
                                                        float reach_sq, const uint32_t* base,
                                                        const Vec2* points, int32_t* near,
                                                        std::size_t count,
                                                        std::span<const RepulsionSample> samples,
                                                        float strength, Vec2& acc) {
  if (count == 0) return;
  pad_near_list(near, count);
  const __m128 ix = _mm_set1_ps(pi.x), iy = _mm_set1_ps(pi.y), reach = _mm_set1_ps(reach_sq);
  const __m128 ei = _mm_set1_ps(si.expansion), ri = _mm_set1_ps(si.radius);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), push = _mm_set1_ps(strength);
  // Two fluids do not push each other: with a fluid i, a fluid neighbour's flag rules it out.
  const __m128i fluid_rules_out = _mm_set1_epi32(si.fluid != 0 ? 0xFF : 0);
  for (std::size_t k = 0; k < count; k += 4) {
    __m128 px, py;
    pairs_in_lanes(&points[near[k]].x, &points[near[k + 1]].x, &points[near[k + 2]].x,
                   &points[near[k + 3]].x, px, py);
    const __m128 dx = _mm_sub_ps(ix, px), dy = _mm_sub_ps(iy, py);
    const __m128 q = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
    const __m128 in_list = lanes_in_list(count - k);
    // A NaN distance is within reach, as the failed `>=` test lets it through.
    const __m128 within = _mm_and_ps(in_list, _mm_cmpnge_ps(q, reach));
    if (_mm_movemask_ps(within) == 0) continue;
    const RepulsionSample* const sj[4] = {
        &samples[base[near[k]]], &samples[base[near[k + 1]]], &samples[base[near[k + 2]]],
        &samples[base[near[k + 3]]]};
    // Each sample's expansion and radius lie side by side, and its two flags after them.
    __m128 ej, rj;
    pairs_in_lanes(&sj[0]->expansion, &sj[1]->expansion, &sj[2]->expansion, &sj[3]->expansion,
                   ej, rj);
    const __m128i both = flag_pairs(&sj[0]->fluid, &sj[1]->fluid, &sj[2]->fluid, &sj[3]->fluid);
    const __m128i none = _mm_setzero_si128();
    const __m128i inactive = _mm_cmpeq_epi32(_mm_and_si128(both, _mm_set1_epi32(0xFF00)), none);
    const __m128i both_fluid =
        _mm_xor_si128(_mm_cmpeq_epi32(_mm_and_si128(both, fluid_rules_out), none), _mm_set1_epi32(-1));
    const __m128 pushes = _mm_castsi128_ps(_mm_andnot_si128(_mm_or_si128(inactive, both_fluid),
                                                            _mm_set1_epi32(-1)));
    const __m128 ex = _mm_add_ps(ei, ej);
    const __m128 r = _mm_add_ps(ri, rj);
    const __m128 outer = _mm_add_ps(r, ex);
    const __m128 counts = _mm_and_ps(
        _mm_and_ps(within, pushes),
        _mm_and_ps(_mm_cmpgt_ps(ex, zero),
                   _mm_andnot_ps(_mm_cmplt_ps(q, _mm_mul_ps(r, r)),
                                 _mm_cmplt_ps(q, _mm_mul_ps(outer, outer)))));
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(counts));
    if (bits == 0) continue;
    const __m128 dist = _mm_sqrt_ps(q);
    __m128 w = _mm_div_ps(_mm_sub_ps(outer, dist), ex);
    // std::clamp(w, 0, 1) as it picks: below 0 gives 0, above 1 gives 1.
    w = _mm_or_ps(_mm_and_ps(_mm_cmplt_ps(w, zero), zero),
                  _mm_andnot_ps(_mm_cmplt_ps(w, zero),
                                _mm_or_ps(_mm_and_ps(_mm_cmplt_ps(one, w), one),
                                          _mm_andnot_ps(_mm_cmplt_ps(one, w), w))));
    const __m128 scale = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(push, w), w), dist);
    alignas(16) float tx[4], ty[4];
    _mm_store_ps(tx, _mm_mul_ps(dx, scale));
    _mm_store_ps(ty, _mm_mul_ps(dy, scale));
    while (bits != 0) {
      const int x = __builtin_ctz(bits);
      acc.x += tx[x];
      acc.y += ty[x];
      bits &= bits - 1;
    }
  }
}

[[gnu::noinline]] void repulsion_terms(const RepulsionSample& si, Vec2 pi, float reach_sq,
                                      const uint32_t* base, const Vec2* points, int32_t* near,
                                      std::size_t count, std::span<const RepulsionSample> samples,
                                      float strength, Vec2& acc) {
  repulsion_term_lanes(si, pi, reach_sq, base, points, near, count, samples, strength, acc);
}

// The same lanes built for AVX2, for processors that have it: the same operations in the
// same order, so the same bits, in the three-operand encoding, which drops the register
// copies the two-operand one needs.
[[gnu::target("avx2"), gnu::noinline]] void repulsion_terms_avx2(
    const RepulsionSample& si, Vec2 pi, float reach_sq, const uint32_t* base, const Vec2* points,
    int32_t* near, std::size_t count, std::span<const RepulsionSample> samples, float strength,
    Vec2& acc) {
  repulsion_term_lanes(si, pi, reach_sq, base, points, near, count, samples, strength, acc);
}

// The repulsion lanes read a sample's expansion and radius as two words, and its two flags
// as one 16-bit word.
static_assert(offsetof(RepulsionSample, radius) == offsetof(RepulsionSample, expansion) + 4 &&
              offsetof(RepulsionSample, active) == offsetof(RepulsionSample, fluid) + 1);

// Both laws' terms on particle i from its listed near neighbours (places relative to `base`
// and `points`), buoyancy's first.
void near_terms(std::size_t i, Vec2 pi, bool lifts, bool pushes, float reach_sq,
                std::span<const BuoyancySample> buoyancy,
                std::span<const RepulsionSample> repulsion, float strength, const uint32_t* base,
                const Vec2* points, int32_t* near, std::size_t count, Vec2& acc) {
  const bool avx2 = cpu_has_avx2();
  if (lifts && avx2) {
    buoyancy_terms_avx2(buoyancy[i], pi, base, points, near, count, buoyancy, acc);
  } else if (lifts) {
    buoyancy_terms(buoyancy[i], pi, base, points, near, count, buoyancy, acc);
  }
  if (pushes && avx2) {
    repulsion_terms_avx2(repulsion[i], pi, reach_sq, base, points, near, count, repulsion,
                         strength, acc);
  } else if (pushes) {
    repulsion_terms(repulsion[i], pi, reach_sq, base, points, near, count, repulsion, strength,
                    acc);
  }
}

}  // namespace

void thermal_forces(std::size_t i, Vec2 pi, std::span<const Particle> particles,
                    std::span<const BuoyancySample> buoyancy,
                    std::span<const RepulsionSample> repulsion, float strength,
                    bool active_non_fluid_exists, const RepulsionBounds& bounds,
                    const SpatialGrid& grid, std::size_t cell, bool upright,
                    NeighbourhoodRun& run, Vec2& acc) {
  const bool lifts = buoyancy[i].lifts != 0;
  float reach_sq = 0.0f;
  const bool pushes = repulsion_reach(i, particles, repulsion, strength, active_non_fluid_exists,
                                      bounds, reach_sq);
  if (!lifts && !pushes) return;
  if (run.state == NeighbourhoodRun::State::pending) gather_neighbourhood(grid, cell, run);
  // A run of at most CAPACITY entries lists at most that many: the per-particle scan, whose
  // list has the same room, would not have run out either.
  if (run.state != NeighbourhoodRun::State::gathered) {
    thermal_forces(i, particles, buoyancy, repulsion, strength, active_non_fluid_exists, bounds,
                   neighbourhood(grid, cell), acc);
    return;
  }
  float near_sq = pushes ? reach_sq : BUOYANCY_NEAR_SQ;
  if (lifts && pushes && reach_sq < BUOYANCY_NEAR_SQ) near_sq = BUOYANCY_NEAR_SQ;
  int32_t near[NeighbourhoodRun::CAPACITY + 3];
  const bool avx2 = cpu_has_avx2();
  uint32_t from = 0, to = 0;
  std::size_t count = 0;
  if (upright && !pushes) {
    // With every up along y (or zero), a term that counts has h = the y offset (or its
    // negation) in (0, BUOYANCY_REACH) and q at least the square of the x offset, at most
    // BUOYANCY_LATERAL_SQ: any other neighbour's lanes add nothing (a NaN offset's
    // included), so leaving it out of the list leaves the sums' bits as they are.
    rows_in_reach(pi, BUOYANCY_REACH * BUOYANCY_REACH, run, from, to);
    count = avx2 ? near_box_in_run_avx2(i, pi, run, from, to, near)
                 : near_box_in_run(i, pi, run, from, to, near);
  } else {
    rows_in_reach(pi, near_sq, run, from, to);
    count = avx2 ? near_in_run_avx2(i, pi, near_sq, run, from, to, near)
                 : near_in_run(i, pi, near_sq, run, from, to, near);
  }
  near_terms(i, pi, lifts, pushes, reach_sq, buoyancy, repulsion, strength, run.ids, run.points,
             near, count, acc);
}

void thermal_forces(std::size_t i, std::span<const Particle> particles,
                    std::span<const BuoyancySample> buoyancy,
                    std::span<const RepulsionSample> repulsion, float strength,
                    bool active_non_fluid_exists, const RepulsionBounds& bounds,
                    const Neighbourhood& around, Vec2& acc) {
  const BuoyancySample& sa = buoyancy[i];
  const bool lifts = sa.lifts != 0;
  float reach_sq = 0.0f;
  const bool pushes = repulsion_reach(i, particles, repulsion, strength, active_non_fluid_exists,
                                      bounds, reach_sq);
  if (!lifts && !pushes) return;
  // The list holds every neighbour either law's own distance test could pass (a NaN
  // distance or reach passes both, so it is listed too).
  float near_sq = pushes ? reach_sq : BUOYANCY_NEAR_SQ;
  if (lifts && pushes && reach_sq < BUOYANCY_NEAR_SQ) near_sq = BUOYANCY_NEAR_SQ;
  const Vec2 pi = particles[i].position;
  constexpr std::size_t CAPACITY = 192;
  // Every cell with entries has points, or none has (a grid built without them).
  if (around.with_points) {
    int32_t near[CAPACITY + 3];
    const uint32_t* base = nullptr;
    const Vec2* points = nullptr;
    std::size_t count = 0;
    if (near_neighbours(i, pi, near_sq, around, CAPACITY, base, points, near, count)) {
      near_terms(i, pi, lifts, pushes, reach_sq, buoyancy, repulsion, strength, base, points, near,
                 count, acc);
      return;
    }
  } else {
    uint32_t ids[CAPACITY];
    Vec2 at[CAPACITY];
    std::size_t count = 0;
    bool fits = true;
    for (int c = 0; c < 9 && fits; ++c) {
      const std::span<const uint32_t> cell = around.cells[c];
      if (count + cell.size() > CAPACITY) {
        fits = false;
        break;
      }
      for (std::size_t e = 0; e < cell.size(); ++e) {
        const uint32_t j = cell[e];
        const Vec2 pj = particles[j].position;
        ids[count] = j;
        at[count] = pj;
        count += (j != i && !(length_squared(pj - pi) > near_sq)) ? 1 : 0;
      }
    }
    if (fits) {
      if (lifts) {
        for (std::size_t k = 0; k < count; ++k) {
          if (length_squared(at[k] - pi) > BUOYANCY_NEAR_SQ) continue;
          buoyancy_term(sa, pi, ids[k], at[k], buoyancy, acc);
        }
      }
      if (pushes) {
        const RepulsionSample& si = repulsion[i];
        for (std::size_t k = 0; k < count; ++k) {
          if (length_squared(pi - at[k]) >= reach_sq) continue;
          repulsion_term(si, pi, ids[k], at[k], repulsion, strength, acc);
        }
      }
      return;
    }
  }
  // A crowd beyond the list (particles painted on top of each other): scan per law.
  if (lifts) buoyancy_force(i, particles, buoyancy, around, acc);
  if (pushes) repulsion_force(i, particles, repulsion, strength, active_non_fluid_exists, around, acc,
                              bounds);
}

namespace {

// The box of pressure cells around the column a probe looks along.
struct ProbeBox {
  Vec2 p;
  Vec2 u;
  int64_t cx0, cx1, cy0, cy1;
};

// False when the probe has no direction to look along.
[[gnu::always_inline]] inline bool probe_box(Vec2 p, Vec2 f, float cell, ProbeBox& b) {
  float ff = length_squared(f);
  // A non-finite position or force has no direction to look along (and would otherwise
  // turn the search box into the whole i32 cell range).
  if (!(ff > 1e-6f) || !std::isfinite(ff) || !std::isfinite(p.x) || !std::isfinite(p.y)) {
    return false;
  }
  Vec2 u = -f / std::sqrt(ff);
  Vec2 e = p + u * PRESSURE_REACH;
  float xlo = std::min(p.x, e.x) - PRESSURE_LATERAL * std::fabs(u.y);
  float xhi = std::max(p.x, e.x) + PRESSURE_LATERAL * std::fabs(u.y);
  float ylo = std::min(p.y, e.y) - PRESSURE_LATERAL * std::fabs(u.x);
  float yhi = std::max(p.y, e.y) + PRESSURE_LATERAL * std::fabs(u.x);
  // The four bounds' cells at once: each one's floor and range checks, taken alone, were
  // about a tenth of a probe.
  alignas(16) int32_t cells[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(cells),
                  cell_coords_four(_mm_setr_ps(xlo, xhi, ylo, yhi), _mm_set1_ps(cell)));
  b = {p, u, cells[0], cells[1], cells[2], cells[3]};
  return true;
}

inline bool probe_hit(const ProbeBox& b, Vec2 point) {
  const Vec2 x = point - b.p;
  const float h = glm::dot(b.u, x);
  return h > 0.0f && h <= PRESSURE_REACH && length_squared(x - b.u * h) <= PRESSURE_LATERAL_SQ;
}

}  // namespace

float pressure_probe(std::size_t i, std::span<const Particle> particles,
                     std::span<const uint32_t> kind_indices, const KindTable& kinds,
                     std::span<const Vec2> accelerations, const SpatialGrid& pressure_grid,
                     std::span<const float> entry_masses) {
  if (!kinds.kinds[kind_indices[i]].solid_or_granular) return 0.0f;
  ProbeBox b;
  if (!probe_box(particles[i].position,
                 i < accelerations.size() ? accelerations[i] : Vec2{0.0f, 0.0f},
                 pressure_grid.cell_size, b)) {
    return 0.0f;
  }
  const int64_t cx0 = b.cx0, cx1 = b.cx1, cy0 = b.cy0, cy1 = b.cy1;
  float load = 0.0f;
  const Vec2* all_points = pressure_grid.entry_points.empty() ? nullptr : pressure_grid.entry_points.data();
  const float* masses = entry_masses.empty() ? nullptr : entry_masses.data();
  auto add_cell = [&](uint32_t cell) {
    const std::size_t first = pressure_grid.cell_start[cell];
    const std::size_t last = pressure_grid.cell_start[cell + 1];
    for (std::size_t e = first; e < last; ++e) {
      const uint32_t j = pressure_grid.entries[e];
      if (j == i) continue;
      if (probe_hit(b, all_points != nullptr ? all_points[e] : particles[j].position)) {
        load += masses != nullptr ? masses[e] : kinds.kinds[kind_indices[j]].mass;
      }
    }
  };
  if (pressure_grid.dense_on && pressure_grid.dense_kind == 0) {
    // Rows of the dense table lie side by side in memory; cells outside its box are empty,
    // so clipping the search box to it keeps the row-by-row, left-to-right order.
    const int64_t x0 = pressure_grid.dense_x, y0 = pressure_grid.dense_y;
    const int64_t x1 = x0 + pressure_grid.dense_width - 1, y1 = y0 + pressure_grid.dense_height - 1;
    for (int64_t cy = std::max(cy0, y0); cy <= std::min(cy1, y1); ++cy) {
      const uint32_t* row = pressure_grid.dense.data() +
                            static_cast<std::size_t>(cy - y0) * pressure_grid.dense_width;
      for (int64_t cx = std::max(cx0, x0); cx <= std::min(cx1, x1); ++cx) {
        const uint32_t cell = row[cx - x0];
        if (cell != NO_CELL) add_cell(cell);
      }
    }
    return load;
  }
  for (int64_t cy = cy0; cy <= cy1; ++cy) {
    // Along a row the next cell to the right comes from the neighbour table; only a cell
    // that follows an empty one needs a hash lookup.
    uint32_t cell = NO_CELL;
    for (int64_t cx = cx0; cx <= cx1; ++cx) {
      if (cx == cx0 || cell == NO_CELL) {
        cell = grid_cell_index(pressure_grid,
                               CellKey{static_cast<int32_t>(cx), static_cast<int32_t>(cy), 0});
      } else {
        cell = pressure_grid.around[static_cast<std::size_t>(cell) * 9 + 5];
      }
      if (cell != NO_CELL) add_cell(cell);
    }
  }
  return load;
}

bool split_for_pressure(const SpatialGrid& main_grid, std::span<const uint32_t> kind_indices,
                        const KindTable& kinds, bool on_pool, std::vector<uint32_t>& starts,
                        std::vector<uint8_t>& quarters, std::vector<PressureEntry>& entries,
                        PressureRows& rows) {
  const SpatialGrid& grid = main_grid;
  if (grid.entry_points.size() != grid.entries.size() || !grid.dense_on || grid.dense_kind != 0) {
    return false;
  }
  const std::size_t width = grid.dense_width, height = grid.dense_height;
  const std::size_t span = 2 * width + 1;  // starts per pressure row
  resize_with_headroom(starts, 2 * height * span);
  resize_with_headroom(quarters, grid.entries.size());
  // Four places past the last entry: the probes read four entries at a time, from any
  // place up to the last.
  resize_with_headroom(entries, grid.entries.size() + 4);
  // Main row y's two pressure rows: starts[(2 y + r) span + px] is where pressure column px
  // of row r begins, px = 2 x + (quarter's column) for main column x, so a row's starts
  // grow left to right and its last is where its entries end.
  auto row_starts = [&](std::size_t y) { return starts.data() + 2 * y * span; };
  auto kind = [&](uint32_t e) -> const KindPhysics& {
    return kinds.kinds[kind_indices[grid.entries[e]]];
  };
  // First each main row on its own: its entries' quarters (4: not listed) and its pressure
  // cells' starts from the row's own beginning.
  std::atomic<bool> fits{true};
  for_each_item(height, on_pool, [&](std::size_t y) {
    uint32_t* s0 = row_starts(y);
    uint32_t* s1 = s0 + span;
    const uint32_t* table = grid.dense.data() + y * width;
    s0[0] = 0;
    for (std::size_t x = 0; x < width; ++x) {
      uint32_t counts[5] = {0, 0, 0, 0, 0};
      const uint32_t c = table[x];
      if (c != NO_CELL) {
        const CellKey main = grid.cell_keys[c];
        for (uint32_t e = grid.cell_start[c]; e < grid.cell_start[c + 1]; ++e) {
          const int q = kind(e).solid_or_granular
                            ? pressure_quarter(main, cell_of(grid.entry_points[e], PRESSURE_CELL))
                            : 4;
          if (q < 0) {
            fits.store(false, std::memory_order_relaxed);
            return;
          }
          quarters[e] = static_cast<uint8_t>(q);
          ++counts[q];
        }
      }
      s0[2 * x + 1] = counts[0];
      s0[2 * x + 2] = counts[1];
      s1[2 * x + 1] = counts[2];
      s1[2 * x + 2] = counts[3];
    }
    for (std::size_t px = 1; px < span; ++px) s0[px] += s0[px - 1];
    s1[0] = s0[span - 1];
    for (std::size_t px = 1; px < span; ++px) s1[px] += s1[px - 1];
  }, 1);
  if (!fits.load(std::memory_order_relaxed)) return false;
  // Where each main row begins, kept in its first start (0 until now): a row's entries end
  // at its second pressure row's last start, still counted from the row's beginning.
  uint32_t placed = 0;
  for (std::size_t y = 0; y < height; ++y) {
    uint32_t* s0 = row_starts(y);
    s0[0] = placed;
    placed += s0[2 * span - 1];
  }
  // Then each main row's entries to their places, in the main grid's order within a cell.
  for_each_item(height, on_pool, [&](std::size_t y) {
    uint32_t* s0 = row_starts(y);
    uint32_t* s1 = s0 + span;
    const uint32_t base = s0[0];
    for (std::size_t px = 1; px < span; ++px) s0[px] += base;
    for (std::size_t px = 0; px < span; ++px) s1[px] += base;
    const uint32_t* table = grid.dense.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      const uint32_t c = table[x];
      if (c == NO_CELL) continue;
      uint32_t at[4] = {s0[2 * x], s0[2 * x + 1], s1[2 * x], s1[2 * x + 1]};
      for (uint32_t e = grid.cell_start[c]; e < grid.cell_start[c + 1]; ++e) {
        const uint8_t q = quarters[e];
        if (q == 4) continue;
        entries[at[q]++] = {grid.entry_points[e], kind(e).mass, grid.entries[e]};
      }
    }
  }, 1);
  rows.x0 = 2 * static_cast<int64_t>(grid.dense_x);
  rows.y0 = 2 * static_cast<int64_t>(grid.dense_y);
  rows.columns = 2 * width;
  rows.rows = 2 * height;
  rows.starts = std::span<const uint32_t>(starts.data(), 2 * height * span);
  rows.entries = std::span<const PressureEntry>(entries.data(), entries.size());
  return true;
}

namespace {

[[gnu::always_inline]] inline float probe_rows(std::size_t i, Vec2 p, Vec2 f,
                                               const PressureRows& rows) {
  ProbeBox b;
  if (!probe_box(p, f, PRESSURE_CELL, b)) return 0.0f;
  const PressureEntry* entries = rows.entries.data();
  float load = 0.0f;
  // The box's rows hold a handful of entries each, and how many follows no pattern a
  // branch predictor could learn: each row's range is copied into one list in blocks of four
  // (the entries have room for four past the last), the list moving on by the range's
  // length, and the list is tested once the box is read (or when it would run over).
  // Whether an entry hits follows no pattern either: the list is tested four at a time,
  // with probe_hit's operations in the same order, and every lane's mass is added in
  // entry order, 0 for a miss or a lane past the list. Adding 0 leaves the sum as it is (it
  // starts at +0, so it is never -0), so the sum is the one the hits alone make.
  const __m128 px = _mm_set1_ps(b.p.x), py = _mm_set1_ps(b.p.y);
  const __m128 ux = _mm_set1_ps(b.u.x), uy = _mm_set1_ps(b.u.y);
  const __m128 zero = _mm_setzero_ps(), reach = _mm_set1_ps(PRESSURE_REACH);
  const __m128 lateral = _mm_set1_ps(PRESSURE_LATERAL_SQ);
  const __m128i self = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(i)));
  // Tests entries [first, last) of `from` (room for three past `last`).
  auto add_range = [&](const PressureEntry* from, uint32_t first, uint32_t last)
      __attribute__((always_inline)) {
    for (uint32_t e = first; e < last; e += 4) {
      __m128 x = _mm_loadu_ps(&from[e].point.x), y = _mm_loadu_ps(&from[e + 1].point.x);
      __m128 mass = _mm_loadu_ps(&from[e + 2].point.x), who = _mm_loadu_ps(&from[e + 3].point.x);
      _MM_TRANSPOSE4_PS(x, y, mass, who);
      const __m128 dx = _mm_sub_ps(x, px), dy = _mm_sub_ps(y, py);
      const __m128 h = _mm_add_ps(_mm_mul_ps(ux, dx), _mm_mul_ps(uy, dy));
      const __m128 lx = _mm_sub_ps(dx, _mm_mul_ps(ux, h)), ly = _mm_sub_ps(dy, _mm_mul_ps(uy, h));
      const __m128 side = _mm_add_ps(_mm_mul_ps(lx, lx), _mm_mul_ps(ly, ly));
      const __m128 hit = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(h, zero), _mm_cmple_ps(h, reach)),
                                    _mm_cmple_ps(side, lateral));
      const __m128i other = _mm_andnot_si128(
          _mm_cmpeq_epi32(_mm_castps_si128(who), self),
          _mm_castps_si128(lanes_in_list(last - e)));
      alignas(16) float add[4];
      _mm_store_ps(add, _mm_and_ps(_mm_and_ps(hit, _mm_castsi128_ps(other)), mass));
      load += add[0];
      load += add[1];
      load += add[2];
      load += add[3];
    }
  };
  constexpr uint32_t HELD = 60;
  PressureEntry held[HELD + 4];
  uint32_t used = 0;
  // Pressure columns [from, to) of the row whose starts are `row`: one range of entries.
  auto add_row = [&](const uint32_t* row, int64_t from, int64_t to) __attribute__((always_inline)) {
    const uint32_t first = row[from], last = row[to];
    const uint32_t count = last - first;
    if (used + count > HELD) {
      add_range(held, 0, used);
      used = 0;
      if (count > HELD) {
        add_range(entries, first, last);
        return;
      }
    }
    // Blocks up to and past the range's end, so the list's last four always reads copied
    // entries.
    for (uint32_t k = 0; k <= count; k += 4) {
      std::memcpy(&held[used + k], &entries[first + k], 4 * sizeof(PressureEntry));
    }
    used += count;
  };
  // Cells outside the table's box are empty: the box is clipped to it, which keeps the
  // row-by-row, left-to-right order.
  const int64_t lo = std::max(b.cx0, rows.x0) - rows.x0;
  const int64_t hi = std::min(b.cx1, rows.x0 + rows.columns - 1) - rows.x0;
  const int64_t bottom = std::max(b.cy0, rows.y0) - rows.y0;
  const int64_t top = std::min(b.cy1, rows.y0 + rows.rows - 1) - rows.y0;
  if (lo <= hi) {
    const std::size_t span = static_cast<std::size_t>(rows.columns) + 1;
    for (int64_t r = bottom; r <= top; ++r) {
      add_row(rows.starts.data() + static_cast<std::size_t>(r) * span, lo, hi + 1);
    }
  }
  add_range(held, 0, used);
  return load;
}

// The same probe built for AVX2, for processors that have it: the same operations in the
// same order, so the same sum, in the three-operand encoding, which drops the register
// copies the two-operand one needs where a four's values are read more than once.
[[gnu::target("avx2"), gnu::noinline]] float probe_rows_avx2(std::size_t i, Vec2 p, Vec2 f,
                                                             const PressureRows& rows) {
  return probe_rows(i, p, f, rows);
}

}  // namespace

float pressure_probe(std::size_t i, Vec2 p, Vec2 f, const PressureRows& rows) {
  if (cpu_has_avx2()) return probe_rows_avx2(i, p, f, rows);
  return probe_rows(i, p, f, rows);
}

void conduct_pair_heat(std::size_t i, std::size_t j, std::span<const HeatSample> samples,
                       std::span<const float> exposures, std::span<float> changes, float k) {
  const HeatSample& a = samples[i];
  const HeatSample& b = samples[j];
  if (b.temperature == a.temperature) return;
  float w = heat_pair_weight(a, b, k);
  if (w == 0.0f) return;
  conduct_pair_heat(i, j, w, heat_gradient(a.temperature, b.temperature), samples, exposures,
                    changes);
}

void conduct_pair_heat(std::size_t i, std::size_t j, float w, float g,
                       std::span<const HeatSample> samples, std::span<const float> exposures,
                       std::span<float> changes) {
  float flux = 0.0f;
  if (!pair_heat_flux(i, j, w, g, samples, exposures, flux)) return;
  changes[i] += flux;
  changes[j] -= flux;
}

CellRanges attraction_ranges(float v, float d, float cell, float half_extent,
                             const WorldBounds& bounds) {
  if (wraps(bounds)) return periodic_image_cells(v, d, cell, half_extent);
  CellRanges r;
  r.lo[0] = cell_coord(v - d, cell);
  r.hi[0] = cell_coord(v + d, cell);
  r.count = 1;
  return r;
}

namespace {

// A run of one particle's candidate partners of one kind, in the order the search meets
// them, worked through four at a time: whether a candidate lies within reach follows no
// pattern a branch predictor could learn, and the square root and divisions of four take
// about the time of one. Each lane does the scalar law's operations in its order, so the
// terms have the same bits, and the sum takes them one by one in the search's order.
struct AttractionRun {
  static constexpr uint32_t CAPACITY = 64;
  alignas(16) float x[CAPACITY];
  alignas(16) float y[CAPACITY];
  alignas(16) uint32_t id[CAPACITY];
};

// Adds to acc the terms of the `count` candidates whose positions and numbers start at x,
// y and id (four-wide reads may run up to three places past the last).
// With `unit_mass` the mass is 1, and dividing by it would give every term back as it is.
template <bool unit_mass>
void attraction_lanes(const float* xs, const float* ys, const uint32_t* ids, uint32_t count,
                      Vec2 pos, uint32_t self, uint32_t below, float d, float strength,
                      float mass, Vec2& acc) {
  const __m128 px = _mm_set1_ps(pos.x), py = _mm_set1_ps(pos.y);
  const __m128 reach = _mm_set1_ps(d * d), dv = _mm_set1_ps(d);
  const __m128 tiny = _mm_set1_ps(1e-6f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 pull = _mm_set1_ps(strength), massv = _mm_set1_ps(mass);
  const __m128 limit = _mm_set1_ps(240.0f), limit_sq = _mm_set1_ps(240.0f * 240.0f);
  const __m128i me = _mm_set1_epi32(static_cast<int32_t>(self));
  const __m128i floor = _mm_set1_epi32(static_cast<int32_t>(below));
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  // -0 added to any float leaves it as it is, bit for bit: lanes that bring no term add
  // -0, so every four add in lane order without a branch whose way follows the data.
  const __m128 none = _mm_set1_ps(-0.0f);
  // (x, y) of the sum in the low half; the high half gathers nothing of use.
  __m128 sum = _mm_setr_ps(acc.x, acc.y, 0.0f, 0.0f);
  for (uint32_t i = 0; i < count; i += 4) {
    const __m128 zx = _mm_sub_ps(_mm_loadu_ps(xs + i), px);
    const __m128 zy = _mm_sub_ps(_mm_loadu_ps(ys + i), py);
    const __m128 q = _mm_add_ps(_mm_mul_ps(zx, zx), _mm_mul_ps(zy, zy));
    const __m128i id = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + i));
    const __m128i own = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(id, me), _mm_cmplt_epi32(id, floor)),
        _mm_cmpgt_epi32(lanes, _mm_set1_epi32(static_cast<int32_t>(count - i) - 1)));
    const __m128 near = _mm_and_ps(_mm_cmpgt_ps(q, tiny), _mm_cmplt_ps(q, reach));
    const __m128 keep = _mm_andnot_ps(_mm_castsi128_ps(own), near);
    // No skip of groups with no term either: whether a group has one follows the data too,
    // and the skip's mispredictions cost more than the group's arithmetic.
    const uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(keep));
    const __m128 len = _mm_sqrt_ps(q);
    // Within reach 1 - len / d lies in [0, 1), where clamping changes nothing.
    const __m128 fall = _mm_min_ps(_mm_max_ps(_mm_sub_ps(one, _mm_div_ps(len, dv)), zero), one);
    const __m128 scale = _mm_div_ps(_mm_mul_ps(pull, fall), len);
    __m128 tx = _mm_mul_ps(zx, scale), ty = _mm_mul_ps(zy, scale);
    const __m128 t2 = _mm_add_ps(_mm_mul_ps(tx, tx), _mm_mul_ps(ty, ty));
    const __m128 over = _mm_and_ps(_mm_cmpgt_ps(t2, limit_sq), _mm_cmpgt_ps(t2, tiny));
    if ((static_cast<uint32_t>(_mm_movemask_ps(over)) & bits) != 0) {
      const __m128 cut = _mm_div_ps(limit, _mm_sqrt_ps(t2));
      tx = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(tx, cut)), _mm_andnot_ps(over, tx));
      ty = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(ty, cut)), _mm_andnot_ps(over, ty));
    }
    if constexpr (!unit_mass) {
      tx = _mm_div_ps(tx, massv);
      ty = _mm_div_ps(ty, massv);
    }
    const __m128 ax = _mm_or_ps(_mm_and_ps(keep, tx), _mm_andnot_ps(keep, none));
    const __m128 ay = _mm_or_ps(_mm_and_ps(keep, ty), _mm_andnot_ps(keep, none));
    sum = add_lanes_in_order(sum, ax, ay);
  }
  alignas(16) float out[4];
  _mm_store_ps(out, sum);
  acc = {out[0], out[1]};
}

// Groups of up to eight candidates each, listed before any is worked: a group starts at
// start[g] and holds the min(left[g], 8) candidates from there.
struct AttractionGroups {
  static constexpr uint32_t CAPACITY = 64;
  uint32_t start[CAPACITY];
  uint32_t left[CAPACITY];
};

// attraction_lanes over listed groups, eight candidates at a time on processors with AVX2
// (reads may run up to seven places past a group's last candidate): each lane does the
// same operations in the same order (no fused multiply-add), and the terms are added one
// by one in the candidates' order, so the sum has the bits of the one at a time form.
// Only about half of the candidates a search lists lie within reach, and every term added
// waits on the one before it: so a first loop only tests the groups and moves the kept
// candidates' differences side by side, and a second works the terms of those alone and
// adds them, eight kept candidates to a group. The lanes left out would each have added
// -0, which changes no sum. Each loop runs over all of a search's groups: a loop over one
// row ends where no predictor can tell, throwing away the work in flight.
template <bool unit_mass>
[[gnu::target("avx2")]] void attraction_groups_wide(const float* xs, const float* ys, const uint32_t* ids,
                                                    const AttractionGroups& list, uint32_t groups, Vec2 pos,
                                                    uint32_t self, uint32_t below, float d, float strength,
                                                    float mass, Vec2& acc) {
  const __m256 px = _mm256_set1_ps(pos.x), py = _mm256_set1_ps(pos.y);
  const AttractionEight law = attraction_eight(d, strength);
  const __m256 massv = _mm256_set1_ps(mass);
  const __m256i me = _mm256_set1_epi32(static_cast<int32_t>(self));
  const __m256i floor = _mm256_set1_epi32(static_cast<int32_t>(below));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 none = _mm256_set1_ps(-0.0f);
  // The kept candidates' differences and squared distances, with room for a group past
  // the last, which the second loop reads whole.
  constexpr uint32_t ROOM = AttractionGroups::CAPACITY * 8 + 8;
  alignas(32) float kept_x[ROOM], kept_y[ROOM], kept_q[ROOM];
  uint32_t kept = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t i = list.start[g];
    const __m256 zx = _mm256_sub_ps(_mm256_loadu_ps(xs + i), px);
    const __m256 zy = _mm256_sub_ps(_mm256_loadu_ps(ys + i), py);
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(zx, zx), _mm256_mul_ps(zy, zy));
    const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
    const __m256i own = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(id, me), _mm256_cmpgt_epi32(floor, id)),
        _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>(std::min(list.left[g], 8u)) - 1)));
    const __m256 keep = _mm256_andnot_ps(_mm256_castsi256_ps(own), attraction_eight_near(law, q));
    const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(keep));
    const __m256i order = eight_lane_order(bits);
    _mm256_storeu_ps(kept_x + kept, _mm256_permutevar8x32_ps(zx, order));
    _mm256_storeu_ps(kept_y + kept, _mm256_permutevar8x32_ps(zy, order));
    _mm256_storeu_ps(kept_q + kept, _mm256_permutevar8x32_ps(q, order));
    kept += static_cast<uint32_t>(__builtin_popcount(bits));
  }
  // The last group's lanes past the kept ones get a harmless difference; their terms are
  // not added.
  _mm256_storeu_ps(kept_x + kept, law.zero);
  _mm256_storeu_ps(kept_y + kept, law.zero);
  _mm256_storeu_ps(kept_q + kept, law.one);
  __m128 sum = _mm_setr_ps(acc.x, acc.y, 0.0f, 0.0f);
  for (uint32_t j = 0; j < kept; j += 8) {
    const __m256 zx = _mm256_load_ps(kept_x + j);
    const __m256 zy = _mm256_load_ps(kept_y + j);
    const __m256 q = _mm256_load_ps(kept_q + j);
    const __m256 in = _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(kept - j)), lanes));
    const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(in));
    __m256 tx, ty;
    attraction_eight_terms(law, zx, zy, q, bits, tx, ty);
    if constexpr (!unit_mass) {
      tx = _mm256_div_ps(tx, massv);
      ty = _mm256_div_ps(ty, massv);
    }
    sum = add_wide_lanes_in_order(sum, _mm256_blendv_ps(none, tx, in), _mm256_blendv_ps(none, ty, in));
  }
  alignas(16) float out[4];
  _mm_store_ps(out, sum);
  acc = {out[0], out[1]};
}

bool wide_attraction_lanes() { return cpu_has_avx2(); }

// x / 1 is x exactly (the processor keeps subnormals as they are), so a kind of mass 1
// (organic, water) skips two of each group's divisions.
void add_attraction_groups(const float* xs, const float* ys, const uint32_t* ids, const AttractionGroups& list,
                           uint32_t groups, Vec2 pos, uint32_t self, uint32_t below, float d, float strength,
                           float mass, Vec2& acc) {
  if (mass == 1.0f) {
    attraction_groups_wide<true>(xs, ys, ids, list, groups, pos, self, below, d, strength, mass, acc);
  } else {
    attraction_groups_wide<false>(xs, ys, ids, list, groups, pos, self, below, d, strength, mass, acc);
  }
}

// Lists the groups of entries [begin, end) (not empty) after the `groups` listed, working
// and emptying the list first when it has no room left; returns the new count. A row mostly
// holds one or two groups: those two are listed without a branch on the row's length.
uint32_t list_attraction_groups(uint32_t begin, uint32_t end, AttractionGroups& list, uint32_t groups,
                                const float* xs, const float* ys, const uint32_t* ids, Vec2 pos, uint32_t self,
                                uint32_t below, float d, float strength, float mass, Vec2& acc) {
  if (groups + 2 > AttractionGroups::CAPACITY) {
    add_attraction_groups(xs, ys, ids, list, groups, pos, self, below, d, strength, mass, acc);
    groups = 0;
  }
  const uint32_t size = end - begin;
  list.start[groups] = begin;
  list.left[groups] = size;
  ++groups;
  list.start[groups] = begin + 8;
  list.left[groups] = size > 8 ? size - 8 : 0u;
  groups += size > 8 ? 1u : 0u;
  for (uint32_t e = begin + 16; e < end; e += 8) {
    if (groups == AttractionGroups::CAPACITY) {
      add_attraction_groups(xs, ys, ids, list, groups, pos, self, below, d, strength, mass, acc);
      groups = 0;
    }
    list.start[groups] = e;
    list.left[groups] = end - e;
    ++groups;
  }
  return groups;
}

void add_attraction_lanes(const float* xs, const float* ys, const uint32_t* ids, uint32_t count,
                          Vec2 pos, uint32_t self, uint32_t below, float d, float strength,
                          float mass, Vec2& acc) {
  if (mass == 1.0f) {
    attraction_lanes<true>(xs, ys, ids, count, pos, self, below, d, strength, mass, acc);
  } else {
    attraction_lanes<false>(xs, ys, ids, count, pos, self, below, d, strength, mass, acc);
  }
}

// Adds the terms of the run's first `count` candidates to acc.
void add_attraction_run(const AttractionRun& run, uint32_t count, Vec2 pos, uint32_t self,
                        uint32_t below, float d, float strength, float mass, Vec2& acc) {
  add_attraction_lanes(run.x, run.y, run.id, count, pos, self, below, d, strength, mass, acc);
}

}  // namespace

void add_attraction_from_grid(const SpatialGrid& grid, const AttractionRows& rows, uint32_t kind,
                              Vec2 pos, uint32_t self, uint32_t below, float d, float strength,
                              float mass, const WorldBounds& bounds, Vec2& acc) {
  if (rows.on) {
    // A row's reachable cells lie side by side: their entries are worked where they lie.
    const float* xs = rows.x.data();
    const float* ys = rows.y.data();
    const uint32_t* ids = rows.ids.data();
    if (wide_attraction_lanes()) {
      AttractionGroups list;
      uint32_t groups = 0;
      for_each_attraction_row(rows, pos, d, [&](uint32_t begin, uint32_t end) {
        groups = list_attraction_groups(begin, end, list, groups, xs, ys, ids, pos, self, below, d, strength,
                                        mass, acc);
      });
      add_attraction_groups(xs, ys, ids, list, groups, pos, self, below, d, strength, mass, acc);
      return;
    }
    for_each_attraction_row(rows, pos, d, [&](uint32_t begin, uint32_t end) {
      add_attraction_lanes(xs + begin, ys + begin, ids + begin, end - begin, pos, self, below, d,
                           strength, mass, acc);
    });
    return;
  }
  const uint32_t* starts = grid.cell_start.data();
  const uint32_t* ids = grid.entries.data();
  const Vec2* points = grid.entry_points.data();
  // The count lives apart from the run, where the stores of the ids cannot reach it.
  AttractionRun run;
  uint32_t count = 0;
  // A cell's entries are copied four at a time, the places past its last one written
  // over by the next cell: a cell holds two or so, and a copy loop whose length follows
  // the cell would mispredict its exit at nearly every cell. The last few entries of the
  // grid are copied one by one, so nothing is read past its end.
  const uint32_t wide_end = static_cast<uint32_t>(
      std::min(grid.entries.size(), grid.entry_points.size()));
  for_each_attraction_cell(grid, pos, d, kind, bounds, [&](std::size_t c) {
    for (uint32_t e = starts[c], end = starts[c + 1]; e < end;) {
      if (count > AttractionRun::CAPACITY - 4) {
        add_attraction_run(run, count, pos, self, below, d, strength, mass, acc);
        count = 0;
      }
      const uint32_t n = std::min(end - e, 4u);
      if (e + 4 <= wide_end) {
        const float* xy = &points[e].x;
        const __m128 p01 = _mm_loadu_ps(xy), p23 = _mm_loadu_ps(xy + 4);
        _mm_storeu_ps(run.x + count, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(run.y + count, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run.id + count),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + e)));
      } else {
        for (uint32_t j = 0; j < n; ++j) {
          run.x[count + j] = points[e + j].x;
          run.y[count + j] = points[e + j].y;
          run.id[count + j] = ids[e + j];
        }
      }
      count += n;
      e += n;
    }
  });
  add_attraction_run(run, count, pos, self, below, d, strength, mass, acc);
}

void neighbor_pass_job(std::size_t g, const AttractionInputs& in, Vec2& acc_out) {
  const Particle& pg = in.particles[g];
  uint32_t a = in.kind_indices[g];
  if (pg.held || !in.attraction_kinds[a]) return;
  const Vec2 pos = pg.position;
  if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) return;
  const float mass = std::max(in.kinds->kinds[a].mass, 0.001f);
  const WorldBounds bounds = in.bounds;
  const uint32_t self = static_cast<uint32_t>(g);
  Vec2 acc = acc_out;
  for (const AttractionPartner& partner : in.partners[a]) {
    const float d = partner.distance;
    const float strength = partner.strength;
    const SpatialGrid& grid = in.cells[partner.kind];
    const uint32_t* starts = grid.cell_start.data();
    const uint32_t* ids = grid.entries.data();
    const Vec2* points = grid.entry_points.data();
    if (wraps(bounds)) {
      for_each_attraction_cell(grid, pos, d, partner.kind, bounds, [&](std::size_t c) {
        for (uint32_t e = starts[c], end = starts[c + 1]; e < end; ++e) {
          if (ids[e] == self) continue;
          Vec2 z = minimum_image_delta(points[e], pos, bounds);
          float q = length_squared(z);
          if (!(q > 1e-6f && q < d * d)) continue;
          float len = std::sqrt(q);
          Vec2 term = z * (strength * std::clamp(1.0f - len / d, 0.0f, 1.0f) / len);
          acc += limit_vector(term, 240.0f) / mass;
        }
      });
      continue;
    }
    add_attraction_from_grid(grid, in.rows[partner.kind], partner.kind, pos, self, 0, d, strength,
                             mass, bounds, acc);
  }
  acc_out = acc;
}

}  // namespace sorvane
