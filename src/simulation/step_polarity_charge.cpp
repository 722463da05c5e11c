// Stage "polarity_charge_brownian": polar particles draw liquids with surface tension to
// one end and push them from the other, positive charges repel, and Brownian kicks stir
// the kinds that have them (their mean is removed again, so the material as a whole does
// not drift). The kicks draw from the World's random source in particle order, two draws
// each; the kicks and the charge repulsion may take the pool. The charge repulsion and the
// kicks share their passes where their data allow: one pass finds the charged and the
// kicked particles, the next lists the charged ones into their grid and draws and works
// out each kick (each run of particles from the state the draws before it leave), and after
// the charges' pushes one pass adds each kick less the kicks' mean, each particle's pushes
// and kick in the order of the passes they had apart.
#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "base/cpu_features.h"
#include "simulation/grid_inputs.h"
#include "simulation/lane_sums.h"
#include "simulation/neighbour_passes.h"
#include "simulation/random_jump.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"

namespace sorvane {

namespace {

constexpr float CHARGE_FLOOR = 1e-6f;

bool repulsion_off(const World& w, std::size_t i) {
  return i < w.repulsion_disabled.size() && w.repulsion_disabled[i] != 0;
}

void polarity(StepState& s) {
  World& w = s.w;
  // The step's kind indices are fresh: without a polar kind there is nothing to find.
  if (!w.kinds_polar) return;
  const SpatialGrid& grid = w.grid;
  const std::size_t n = w.particles.size();
  auto polar = [&](std::size_t i) {
    return kind_of(s, i).water_distance > 0.0f && !repulsion_off(w, i);
  };
  // Each pair adds into both its particles, so the polar particles act one by one in
  // particle order; only finding them (most worlds have none) goes to the pool.
  const std::size_t runs = listing_runs(n);
  resize_with_headroom(w.polar_run_counts, runs);
  for_each_item(runs, n >= PARALLEL_MIN_ITEMS, [&](std::size_t r) {
    uint32_t count = 0;
    const std::size_t last = std::min(n, (r + 1) * LISTING_RUN);
    for (std::size_t i = r * LISTING_RUN; i < last; ++i) count += polar(i) ? 1u : 0u;
    w.polar_run_counts[r] = count;
  }, 1);
  std::size_t total = 0;
  for (std::size_t r = 0; r < runs; ++r) total += w.polar_run_counts[r];
  if (total == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (w.polar_run_counts[i / LISTING_RUN] == 0 || !polar(i)) continue;
    const KindPhysics& ka = kind_of(s, i);
    const float reach = ka.water_distance;
    const Particle& pi = w.particles[i];
    const Vec2 h{std::cos(pi.theta), std::sin(pi.theta)};
    const Vec2 plus = pi.position + h * ka.end_offset;
    const Vec2 minus = pi.position - h * ka.end_offset;
    // A polar kind of mass 0 would divide by zero; the floor matches the attraction law's.
    const float own_mass = std::max(ka.mass, 0.001f);
    for (std::span<const uint32_t> cell : member_neighbourhood(grid, i).cells) {
      for (uint32_t j : cell) {
        // A polar liquid acting on itself would push and pull itself by equal amounts.
        if (j == i || repulsion_off(w, j)) continue;
        const KindPhysics& kb = kind_of(s, j);
        if (!(kb.surface_tension_distance > 0.0f)) continue;
        const Vec2 pj = w.particles[j].position;
        for (int end = 0; end < 2; ++end) {
          Vec2 delta = end == 0 ? plus - pj : pj - minus;
          Vec2 fallback = end == 0 ? h : -h;
          float r2 = length_squared(delta);
          if (r2 > reach * reach) continue;
          float r = std::sqrt(r2);
          float wgt = std::max(1.0f - r / reach, 0.0f);
          Vec2 dir = r2 > 1e-6f ? delta / r : fallback;
          Vec2 f = dir * (ka.water_strength * wgt * wgt);
          if (!w.particles[j].held) w.accelerations[j] += f;
          if (!pi.held) w.accelerations[i] -= f * (kb.mass / own_mass);
        }
      }
    }
  }
}

// What the charge repulsion's walks read, by entry of the charged grid.
struct ChargeWalk {
  const uint32_t* particles = nullptr;
  const Vec2* points = nullptr;
  const float* charges = nullptr;
  const uint32_t* cell_start = nullptr;
  const uint32_t* around = nullptr;
};

// The push of the pair of charged entries lo and hi (lo the lower particle index) on lo,
// taken from hi, or false when they are out of reach. Worked out from lo's side whichever
// side asks, so both walks get the same bits.
[[gnu::always_inline]] inline bool charge_push(const ChargeWalk& c, uint32_t lo, uint32_t hi,
                                               Vec2& f) {
  const Vec2 delta = c.points[lo] - c.points[hi];
  const float r2 = length_squared(delta);
  if (!(r2 < MAIN_CELL * MAIN_CELL)) return false;
  float wgt, len = std::sqrt(r2);
  Vec2 dir;
  if (r2 > 1e-6f) {
    wgt = std::max(1.0f - len / MAIN_CELL, 0.0f);
    dir = delta / len;
  } else {
    wgt = 0.9994318f;  // the weight at distance 0.001
    dir = {1.0f, 0.0f};
  }
  f = limit_vector(dir * (8.0f * c.charges[lo] * c.charges[hi] * wgt * wgt), 80.0f);
  return true;
}

// Groups of up to eight entries of the charged grid, listed before any is worked: a group
// starts at start[g] and holds the min(left[g], 8) entries from there.
struct ChargeGroups {
  static constexpr uint32_t CAPACITY = 64;
  uint32_t start[CAPACITY];
  uint32_t left[CAPACITY];
};

// The pushes on entry e (particle i, not held) from the listed groups, added to acc in the
// groups' order, eight entries at a time on processors with AVX2: each lane works out
// charge_push from the pair's lower side with its operations in the same order (no fused
// multiply-add), takes its sign from the side it is on, and the terms are added one by one
// in lane order, so the sum has the same bits as charge_push's one at a time. The square
// root and divisions of a push wait on one another, and a cell holds a few entries: all of
// an entry's groups run in one loop, whose groups overlap.
[[gnu::target("avx2")]] void add_charge_pushes_wide(const ChargeWalk& c, uint32_t e, const ChargeGroups& list,
                                                    uint32_t groups, Vec2& acc) {
  const uint32_t i = c.particles[e];
  const __m256 own_x = _mm256_set1_ps(c.points[e].x), own_y = _mm256_set1_ps(c.points[e].y);
  const __m256 own_charge = _mm256_set1_ps(c.charges[e]);
  const __m256i sign = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m256i own_signed = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int32_t>(i)), sign);
  const __m256i own_entry = _mm256_set1_epi32(static_cast<int32_t>(e));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i point_lanes = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256 reach = _mm256_set1_ps(MAIN_CELL * MAIN_CELL), cell = _mm256_set1_ps(MAIN_CELL);
  const __m256 tiny = _mm256_set1_ps(1e-6f), zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 close_weight = _mm256_set1_ps(0.9994318f), eight = _mm256_set1_ps(8.0f);
  const __m256 limit = _mm256_set1_ps(80.0f), limit_sq = _mm256_set1_ps(80.0f * 80.0f);
  const __m256 none = _mm256_set1_ps(-0.0f);
  __m128 sum = _mm_setr_ps(acc.x, acc.y, 0.0f, 0.0f);
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t o = list.start[g];
    const __m256i count = _mm256_set1_epi32(static_cast<int32_t>(std::min(list.left[g], 8u)));
    // The group's lanes past its cell's list read nothing (a masked load does not touch
    // what its mask leaves out, so nothing is read past the grid's last entry).
    const __m256i in_list = _mm256_cmpgt_epi32(count, lanes);
    const __m256 first_points = _mm256_maskload_ps(&c.points[o].x, _mm256_cmpgt_epi32(count, point_lanes));
    const __m256 last_points = _mm256_maskload_ps(
        &c.points[o + 4].x, _mm256_cmpgt_epi32(count, _mm256_add_epi32(point_lanes, _mm256_set1_epi32(4))));
    // (x, y) of entries 0-3 and 4-7 into the entries' x and y in lane order.
    const __m256 x_mixed = _mm256_shuffle_ps(first_points, last_points, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 y_mixed = _mm256_shuffle_ps(first_points, last_points, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 other_x = _mm256_castsi256_ps(
        _mm256_permute4x64_epi64(_mm256_castps_si256(x_mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 other_y = _mm256_castsi256_ps(
        _mm256_permute4x64_epi64(_mm256_castps_si256(y_mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 other_charge = _mm256_maskload_ps(c.charges + o, in_list);
    const __m256i other = _mm256_maskload_epi32(reinterpret_cast<const int*>(c.particles + o), in_list);
    const __m256i entry = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(o)), lanes);
    // This entry is the pair's lower side where its particle is the lower one.
    const __m256 low = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_xor_si256(other, sign), own_signed));
    const __m256 dx = _mm256_blendv_ps(_mm256_sub_ps(other_x, own_x), _mm256_sub_ps(own_x, other_x), low);
    const __m256 dy = _mm256_blendv_ps(_mm256_sub_ps(other_y, own_y), _mm256_sub_ps(own_y, other_y), low);
    const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
    const __m256 kept = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(entry, own_entry)),
                                         _mm256_and_ps(_mm256_castsi256_ps(in_list), _mm256_cmp_ps(r2, reach, _CMP_LT_OQ)));
    const __m256 len = _mm256_sqrt_ps(r2);
    const __m256 apart = _mm256_cmp_ps(r2, tiny, _CMP_GT_OQ);
    // std::max(x, 0.0f) is x unless x < 0, as maxps with 0 first.
    const __m256 weight =
        _mm256_blendv_ps(close_weight, _mm256_max_ps(zero, _mm256_sub_ps(one, _mm256_div_ps(len, cell))), apart);
    const __m256 dir_x = _mm256_blendv_ps(one, _mm256_div_ps(dx, len), apart);
    const __m256 dir_y = _mm256_blendv_ps(zero, _mm256_div_ps(dy, len), apart);
    const __m256 lower_charge = _mm256_blendv_ps(other_charge, own_charge, low);
    const __m256 higher_charge = _mm256_blendv_ps(own_charge, other_charge, low);
    const __m256 size =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(eight, lower_charge), higher_charge), weight), weight);
    __m256 fx = _mm256_mul_ps(dir_x, size), fy = _mm256_mul_ps(dir_y, size);
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(fx, fx), _mm256_mul_ps(fy, fy));
    const __m256 over = _mm256_and_ps(_mm256_cmp_ps(q, limit_sq, _CMP_GT_OQ), _mm256_cmp_ps(q, tiny, _CMP_GT_OQ));
    if ((_mm256_movemask_ps(over) & _mm256_movemask_ps(kept)) != 0) {
      const __m256 cut = _mm256_div_ps(limit, _mm256_sqrt_ps(q));
      fx = _mm256_blendv_ps(fx, _mm256_mul_ps(fx, cut), over);
      fy = _mm256_blendv_ps(fy, _mm256_mul_ps(fy, cut), over);
    }
    // The higher side takes the push less: adding the negated push subtracts it exactly.
    const __m256 flip = _mm256_andnot_ps(low, none);
    const __m256 ax = _mm256_blendv_ps(none, _mm256_xor_ps(fx, flip), kept);
    const __m256 ay = _mm256_blendv_ps(none, _mm256_xor_ps(fy, flip), kept);
    sum = add_wide_lanes_in_order(sum, ax, ay);
  }
  alignas(16) float out[4];
  _mm_store_ps(out, sum);
  acc = {out[0], out[1]};
}

bool wide_charge_pushes() { return cpu_has_avx2(); }

// The passes that list the charged particles and draw the kicks go in heavy runs: the
// kicks' sines and cosines make a run of a water world heavy.
constexpr std::size_t KICK_RUN = HEAVY_RUN;
static_assert(KICK_RUN == CHARGE_COUNT_RUN);
std::size_t kick_runs(std::size_t n) { return heavy_runs(n); }

bool charged(const World& w, std::size_t i) {
  return w.particles[i].charge > CHARGE_FLOOR && !repulsion_off(w, i);
}

// The charged particles counted per run (their grid's inputs placed), and with Brownian
// kinds the kicked ones marked and counted per run, in one pass, unless the thermal stage's
// sample pass counted them already. Returns how many are charged.
std::size_t count_charged_and_kicked(StepState& s, bool on_pool) {
  World& w = s.w;
  const std::size_t runs = kick_runs(w.particles.size());
  if (!s.charges_counted) {
    begin_charge_counts(s);
    for_each_item(runs, on_pool, [&](std::size_t r) { count_charge_run(s, r); }, 1);
  }
  return place_listing_runs(w.charged_run_starts, runs);
}

// The kicked particles (marked and counted above) draw twice each from the World's random
// source in particle order: each run's count turns into the count before it, and the
// source moves past all their draws; returns how many are kicked.
std::size_t place_kick_draws(World& w) {
  if (!w.kinds_brownian) return 0;
  const std::size_t count = place_listing_runs(w.brownian_run_starts, kick_runs(w.particles.size()));
  w.rng = rng_after(w.rng, 2 * static_cast<uint64_t>(count));
  return count;
}

// The charged particles into their grid's inputs and each kicked particle's kick drawn,
// run by run in one pass. `source` is the random source's state before the kicks' draws.
void list_charged_and_make_kicks(StepState& s, bool on_pool, std::size_t charged_count, std::size_t kicked_count,
                                 uint32_t source) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  SpatialGrid& grid = w.charged_grid;
  if (charged_count > 0) size_listing_inputs(grid, n, w.charged_run_starts, KICK_RUN);
  const KindPhysics* kinds = w.kinds->kinds.data();
  const uint32_t* kind_index = w.particle_kind_indices.data();
  Vec2* const kicks = w.brownian_kicks.data();
  const uint8_t* const kicked = w.brownian_kicked.data();
  for_each_item(kick_runs(n), on_pool, [&](std::size_t r) {
    if (charged_count > 0) {
      fill_listing_run(grid, n, r, w.charged_run_starts, [&](std::size_t i) { return charged(w, i); },
                       [&](std::size_t i) { return w.particles[i].position; }, KICK_RUN);
    }
    if (kicked_count == 0 || w.brownian_run_starts[r] == w.brownian_run_starts[r + 1]) return;
    uint32_t state = rng_after(source, 2 * static_cast<uint64_t>(w.brownian_run_starts[r]));
    const std::size_t last = std::min(n, (r + 1) * KICK_RUN);
    for (std::size_t i = r * KICK_RUN; i < last; ++i) {
      if (!kicked[i]) continue;
      const float u1 = rng_unit(state);
      const float u2 = rng_unit(state);
      const float angle = u1 * 6.2831855f;
      const float size = kinds[kind_index[i]].brownian_acceleration * (0.65f + 0.35f * u2);
      kicks[i] = {size * std::cos(angle), size * std::sin(angle)};
    }
  }, 1);
}

// From this many charged particles the pushes' walk goes to the pool. The pooled walk works
// out both sides of each pair, eight partners at a time, where the walk on this thread meets
// each pair once, one at a time: on four threads or more it is the shorter from a few
// hundred on (mixed at 10,000 particles holds about a thousand, and walked here they cost
// the pool's threads some 60 us of waiting). Below that a pass costs more than its work.
constexpr std::size_t GATHERED_WALK_MIN_CHARGED = 256;
// Cells per pool task of the pooled walk: a cell of charged particles is a fraction of a
// microsecond's work, so one task per cell (some 550 in mixed at 10,000 particles) paid a
// take for each; eight still leave every thread several tasks to balance with.
constexpr std::size_t GATHERED_WALK_GRAIN = 8;

// The kicks' sum, added up in particle order.
Vec2 kick_sum(const World& w) {
  const std::size_t n = w.particles.size();
  const Vec2* const kicks = w.brownian_kicks.data();
  const uint8_t* const kicked = w.brownian_kicked.data();
  Vec2 sum{0.0f, 0.0f};
  for (std::size_t i = 0; i < n; ++i) {
    if (kicked[i]) sum += kicks[i];
  }
  return sum;
}

// The charged particles (a minority even in a charged gas) get a grid of their own, listed
// above, and their charges are copied beside its entries. Every particle sums its pushes
// from its partners cell by cell through its 3 x 3 neighbourhood, each cell's list in
// order: the serial walk meets each pair once, cells in row order (see
// grid_cells_in_row_order), and the pooled one lets every particle work out its own side of
// each pair. With `kicks`, the kicks' sum is also added up into it: a walk over every
// particle on one thread, which reads nothing the pushes write, so the pooled walk takes it
// as one task of its own rather than the pool waiting for it afterwards.
void charge_repulsion(StepState& s, Vec2* kicks) {
  World& w = s.w;
  SpatialGrid& grid = w.charged_grid;
  build_grid(grid);
  std::vector<float>& charges = w.charged_entry_charges;
  resize_with_headroom(charges, grid.entries.size());
  for_each_item(grid.entries.size(), grid.entries.size() >= PARALLEL_MIN_ITEMS,
                [&](std::size_t e) { charges[e] = w.particles[grid.entries[e]].charge; });
  const ChargeWalk c{grid.entries.data(), grid.entry_points.data(), charges.data(),
                     grid.cell_start.data(), grid.around.data()};
  if (grid.entries.size() >= GATHERED_WALK_MIN_CHARGED && gather_pays(w.particles.size())) {
    const bool wide = wide_charge_pushes();
    const std::size_t sums = kicks != nullptr ? 1 : 0;
    for_each_item(sums + grid_cell_count(grid), true, [&](std::size_t item) {
      if (item < sums) {
        *kicks = kick_sum(w);
        return;
      }
      const std::size_t cell = item - sums;
      const uint32_t* around = c.around + cell * 9;
      for (uint32_t e = c.cell_start[cell]; e < c.cell_start[cell + 1]; ++e) {
        const uint32_t i = c.particles[e];
        if (w.particles[i].held) continue;
        Vec2 acc = w.accelerations[i];
        if (wide) {
          ChargeGroups list;
          uint32_t groups = 0;
          for (int k = 0; k < 9; ++k) {
            const uint32_t n = around[k];
            if (n == NO_CELL) continue;
            for (uint32_t o = c.cell_start[n]; o < c.cell_start[n + 1]; o += 8) {
              if (groups == ChargeGroups::CAPACITY) {
                add_charge_pushes_wide(c, e, list, groups, acc);
                groups = 0;
              }
              list.start[groups] = o;
              list.left[groups] = c.cell_start[n + 1] - o;
              ++groups;
            }
          }
          add_charge_pushes_wide(c, e, list, groups, acc);
          w.accelerations[i] = acc;
          continue;
        }
        for (int k = 0; k < 9; ++k) {
          const uint32_t n = around[k];
          if (n == NO_CELL) continue;
          for (uint32_t o = c.cell_start[n]; o < c.cell_start[n + 1]; ++o) {
            if (o == e) continue;
            const bool low = i < c.particles[o];
            Vec2 f;
            if (!charge_push(c, low ? e : o, low ? o : e, f)) continue;
            if (low) {
              acc += f;
            } else {
              acc -= f;
            }
          }
        }
        w.accelerations[i] = acc;
      }
    }, GATHERED_WALK_GRAIN);
    return;
  }
  if (kicks != nullptr) *kicks = kick_sum(w);
  auto pair = [&](uint32_t x, uint32_t y) {
    const bool low = c.particles[x] < c.particles[y];
    const uint32_t lo = low ? x : y, hi = low ? y : x;
    Vec2 f;
    if (!charge_push(c, lo, hi, f)) return;
    const uint32_t a = c.particles[lo], b = c.particles[hi];
    if (!w.particles[a].held) w.accelerations[a] += f;
    if (!w.particles[b].held) w.accelerations[b] -= f;
  };
  grid_cells_in_row_order(grid, w.charged_cell_order);
  for (uint32_t cell : w.charged_cell_order) {
    const uint32_t first = c.cell_start[cell], end = c.cell_start[cell + 1];
    const uint32_t* around = c.around + static_cast<std::size_t>(cell) * 9;
    for (uint32_t e = first; e < end; ++e) {
      for (int k = 0; k < 4; ++k) {
        const uint32_t n = around[k];
        if (n == NO_CELL) continue;
        for (uint32_t o = c.cell_start[n]; o < c.cell_start[n + 1]; ++o) pair(e, o);
      }
      for (uint32_t o = first; o < e; ++o) pair(o, e);
    }
  }
}

// Adds each kick, and where more than one particle is kicked takes the kicks' mean off
// again (`sum`: their kick_sum).
void add_kicks(World& w, std::size_t count, Vec2 sum) {
  const std::size_t n = w.particles.size();
  const Vec2* const kicks = w.brownian_kicks.data();
  const uint8_t* const kicked = w.brownian_kicked.data();
  if (count <= 1) {
    for_each_particle(n, [&](std::size_t i) {
      if (kicked[i]) w.accelerations[i] += kicks[i];
    });
    return;
  }
  const Vec2 mean = sum / static_cast<float>(count);
  for_each_particle(n, [&](std::size_t i) {
    if (!kicked[i]) return;
    w.accelerations[i] += kicks[i];
    w.accelerations[i] -= mean;
  });
}

}  // namespace

void begin_charge_counts(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const std::size_t runs = kick_runs(n);
  resize_with_headroom(w.charged_run_starts, runs + 1);
  if (w.kinds_brownian) {
    resize_with_headroom(w.brownian_kicks, n);
    resize_with_headroom(w.brownian_kicked, n);
    resize_with_headroom(w.brownian_run_starts, runs + 1);
  }
}

void count_charge_run(StepState& s, std::size_t r) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const std::size_t first = r * KICK_RUN, last = std::min(n, (r + 1) * KICK_RUN);
  uint32_t charged_count = 0;
  for (std::size_t i = first; i < last; ++i) charged_count += charged(w, i) ? 1u : 0u;
  w.charged_run_starts[r] = charged_count;
  if (!w.kinds_brownian) return;
  const KindPhysics* kinds = w.kinds->kinds.data();
  const uint32_t* kind_index = w.particle_kind_indices.data();
  uint8_t* const kicked = w.brownian_kicked.data();
  uint32_t kicked_count = 0;
  for (std::size_t i = first; i < last; ++i) {
    kicked[i] = !w.particles[i].held && kinds[kind_index[i]].brownian_acceleration > 0.0f;
    kicked_count += kicked[i];
  }
  w.brownian_run_starts[r] = kicked_count;
}

void stage_polarity_charge_brownian(StepState& s) {
  polarity(s);
  World& w = s.w;
  begin_grid(w.charged_grid, MAIN_CELL);
  const bool on_pool = w.particles.size() >= PARALLEL_MIN_ITEMS;
  const std::size_t charged_count = count_charged_and_kicked(s, on_pool);
  // Nothing between here and the kicks draws from the random source.
  const uint32_t source = w.rng;
  const std::size_t kicked_count = place_kick_draws(w);
  if (charged_count == 0 && kicked_count == 0) return;
  list_charged_and_make_kicks(s, on_pool, charged_count, kicked_count, source);
  // The kicks' mean is taken off only where more than one particle is kicked.
  Vec2 kicks{0.0f, 0.0f};
  Vec2* const sum = kicked_count > 1 ? &kicks : nullptr;
  if (charged_count > 0) {
    charge_repulsion(s, sum);
  } else if (sum != nullptr) {
    *sum = kick_sum(w);
  }
  if (kicked_count > 0) add_kicks(w, kicked_count, kicks);
}

}  // namespace sorvane
