// Stage "walls_fluid": the soft push back from the walls of a walled canvas, then the
// fluid forces and pressures, from the GPU pass submitted in stage 1 or from the CPU pair
// path: the fluid particles are listed in a grid, copied into its entry order, walked
// pair by pair in a force pass and then a pressure-response pass, and written back.
// The walk meets each pair once and adds it into both entries; on the pool it is cut into
// bands of cells that threads walk side by side, with the bits of the walk on one thread.
// The fluids' listing (and the square walls' pushes) is the thermal stage's sample pass's
// when that runs, and a grid that builds on one thread is then built beside the thermal
// neighbour pass; the functions it calls for that are here, with the rest of the path.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <thread>

#include <emmintrin.h>
#include <immintrin.h>

#include "base/cpu_features.h"
#include "base/stop.h"
#include "simulation/grid_inputs.h"
#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/passing_lanes.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"

namespace sorvane {

namespace {

constexpr float WALL_ZONE = 1.1f;
constexpr float WALL_PUSH = 4.0f;
constexpr float FLUID_PAIR_LIMIT = 240.0f;
constexpr float LIQUID_ACCELERATION_LIMIT = 300.0f;
constexpr float MIXED_STRENGTH = 3000.0f;

std::size_t fluid_listing_runs(std::size_t n) {
  return (n + FLUID_LISTING_RUN - 1) / FLUID_LISTING_RUN;
}

// Whether the walls push as a rectangle: the pushes are then found run by run on the pool
// (wall_push_run), and their random factors drawn on one thread (add_wall_pushes).
bool square_walls(const WorldBounds& b) {
  return b.border_mode == BorderMode::wall && !b.infinite && !b.circular;
}

// Lists the pushes of the square walls on particles of run r. Each particle's push depends on
// it alone, so the runs are listed side by side; only each pushed particle's random factor
// is drawn on one thread, in particle order, from the one random stream (add_wall_pushes).
void wall_push_run(StepState& s, std::size_t r) {
  World& w = s.w;
  const float hw = s.bounds.half_width, hh = s.bounds.half_height;
  std::vector<WallPush>& list = w.wall_push_runs[r];
  list.clear();
  const std::size_t last = std::min(w.particles.size(), (r + 1) * FLUID_LISTING_RUN);
  for (std::size_t i = r * FLUID_LISTING_RUN; i < last; ++i) {
    const Particle& p = w.particles[i];
    const float x = p.position.x, y = p.position.y;
    const float gaps[4] = {x + hw - WALL_MARGIN, hw - WALL_MARGIN - x, y + hh - WALL_MARGIN,
                           hh - WALL_MARGIN - y};
    // Most particles lie clear of every wall and get no push: they are passed over before
    // their held flag (in another cache line of the record than the position) or kind is read.
    if (!(gaps[0] < WALL_ZONE || gaps[1] < WALL_ZONE || gaps[2] < WALL_ZONE ||
          gaps[3] < WALL_ZONE)) {
      continue;
    }
    if (p.held || kind_of(s, i).gas) continue;
    const Vec2 away[4] = {{1.0f, 0.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}};
    Vec2 push{0.0f, 0.0f};
    for (int k = 0; k < 4; ++k) {
      if (gaps[k] < WALL_ZONE) {
        push += away[k] * (std::max(1.0f - std::max(gaps[k], 0.0f) / WALL_ZONE, 0.0f) * WALL_PUSH);
      }
    }
    if (push.x != 0.0f || push.y != 0.0f) list.push_back({static_cast<uint32_t>(i), push});
  }
}

void add_wall_pushes(World& w, std::size_t runs) {
  for (std::size_t r = 0; r < runs; ++r) {
    for (const WallPush& p : w.wall_push_runs[r]) {
      float u = rng_unit(w.rng);
      w.accelerations[p.particle] += p.push * (0.9f + 0.2f * u);
    }
  }
}

void wall_push(StepState& s) {
  World& w = s.w;
  const WorldBounds& b = s.bounds;
  if (b.border_mode != BorderMode::wall || b.infinite) return;
  const std::size_t n = w.particles.size();
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  if (b.circular) {
    float r = std::max(std::max(std::min(b.half_width, b.half_height), 0.0f) - WALL_MARGIN, 0.0f);
    for_each_item(n, on_pool, [&](std::size_t i) {
      const Particle& p = w.particles[i];
      if (p.held) return;
      float d = std::sqrt(length_squared(p.position));
      if (!(d >= r - WALL_ZONE)) return;
      float t = std::clamp((r - d) / WALL_ZONE, 0.0f, 1.0f);
      float push = (1.0f - t) * WALL_PUSH;
      if (d > 1e-4f) w.accelerations[i] -= p.position * (push / d);
    });
    return;
  }
  const std::size_t runs = fluid_listing_runs(n);
  prepare_run_lists(w.wall_push_runs, runs, w.wall_push_room);
  for_each_item(runs, on_pool, [&](std::size_t r) { wall_push_run(s, r); }, 1);
  add_wall_pushes(w, runs);
}

// Both fluid passes take the same pair range from the two samples, the first sample being
// the lower particle's. The four cases are all worked out and one is picked, so the pair
// search does not branch on the mix of kinds.
inline float pair_envelope(const FluidReach& a, const FluidReach& b) {
  float liquid = std::max(a.distance, b.distance);
  const float cohesive = std::max(liquid, std::max(a.cohesion_distance, b.cohesion_distance));
  liquid = a.cohesion_distance > 0.0f && b.cohesion_distance > 0.0f ? cohesive : liquid;
  const float gas_a = b.gas ? std::min(a.distance, b.distance) : b.distance;
  const float d = a.gas ? gas_a : (b.gas ? a.distance : liquid);
  return d + a.expansion + b.expansion;
}

[[gnu::always_inline]] inline float pair_magnitude(const FluidSample& a, const FluidSample& b,
                                                  const FluidPair& pair) {
  const float d = pair.distance;
  if (pair.both_gas) {
    float near = std::min(a.gas_near_distance, b.gas_near_distance);
    float mid = std::max(near, std::min(a.gas_mid_distance, b.gas_mid_distance));
    float far = std::max(mid, std::min(a.distance, b.distance));
    float ms = std::max(a.gas_mid_strength, b.gas_mid_strength);
    float cs = std::max(a.gas_close_strength, b.gas_close_strength);
    float k = std::max(a.gas_exponential_rate, b.gas_exponential_rate);
    if (d < near) {
      return ms + cs * (near - d) *
                      std::exp(k * std::clamp((near - d) / std::max(near, 0.001f), 0.0f, 1.0f));
    }
    if (d < mid) return ms;
    return ms * std::clamp((far - d) / std::max(far - mid, 0.001f), 0.0f, 1.0f);
  }
  float strength = a.gas != b.gas ? MIXED_STRENGTH : std::max(a.strength, b.strength);
  if (pair.cohesive) {
    float repel = std::max(a.distance, b.distance) + a.expansion + b.expansion;
    if (d < repel) {
      return strength * (repel - d) * std::exp(2.0f * std::clamp((repel - d) / repel, 0.0f, 1.0f));
    }
    if (d > repel) {
      float t = std::clamp((d - repel) / std::max(pair.range - repel, 0.001f), 0.0f, 1.0f);
      return -std::min(a.cohesion_strength, b.cohesion_strength) * t * t;
    }
    return 0.0f;
  }
  return strength * (pair.range - d) * std::exp(2.0f * std::clamp(pair.weight, 0.0f, 1.0f));
}

// Mixed gas-liquid pairs push the gas twice as hard and the liquid half as hard.
void pair_scales(const FluidSample& a, const FluidSample& b, float& sa, float& sb) {
  sa = 1.0f;
  sb = 1.0f;
  if (a.gas != b.gas) {
    sa = a.gas ? 2.0f : 0.5f;
    sb = b.gas ? 2.0f : 0.5f;
  }
}

bool bonded_without_repulsion(const World& w, uint64_t a, uint64_t b) {
  if (a >= w.bond_counts.size() || a >= w.bond_slots.size()) return false;
  for (uint8_t k = 0; k < w.bond_counts[a] && k < MAX_BOND_SLOTS; ++k) {
    if (w.bond_slots[a][k] != b) continue;
    const SimBondRule* rule =
        bond_rule(*w.kinds, w.particle_kind_indices[a], w.particle_kind_indices[b]);
    return rule != nullptr && rule->disables_repulsion;
  }
  return false;
}

bool repulsion_off(const World& w, uint64_t i) {
  return i < w.repulsion_disabled.size() && w.repulsion_disabled[i] != 0;
}

// Stage 4 owns the pressure of fluids and clears that of kinds nobody else measures; solid
// and granular pressures belong to the pressure stage, which skips coarse steps, so they
// must survive this stage to persist between local passes.
void clear_unmeasured_pressure(StepState& s, std::size_t i) {
  const KindPhysics& k = kind_of(s, i);
  if (!k.fluid && !k.solid_or_granular) s.w.particles[i].pressure = 0.0f;
}

uint32_t sampling_mask(const World& w) {
  const uint32_t level = w.liquid_fidelity;
  return level < 5 ? (1u << (5 - level)) - 1u : 0u;
}

// What the walk reads and writes, by slot: the fluid-grid entries laid out with the cells
// in row order (see cpu_fluid_path), their compact reach records, points, particles and
// samples side by side, and the running sums.
struct FluidWalk {
  const World* w = nullptr;
  const FluidReach* reach = nullptr;
  const Vec2* points = nullptr;
  const uint32_t* particles = nullptr;
  const FluidSample* samples = nullptr;
  const uint32_t* cell_start = nullptr;  // the grid's: each cell's entry count
  const uint32_t* cell_slot = nullptr;   // each cell's first slot
  const uint32_t* around = nullptr;
  const CellKey* cell_keys = nullptr;
  Vec2* acc = nullptr;
  float* load = nullptr;
  uint16_t* pairs_met = nullptr;  // by particle; set when the walk is cut into bands
  uint32_t mask = 0;
  float strength = 0.0f;
  float cell_size = 1.0f;
  // Bounds on any pair's range (see `reach_bound`); `bounded` is false when a sample is
  // not finite, and then every neighbour cell is searched.
  float liquid_reach = 0.0f;  // the largest distance or cohesion distance of a liquid
  float expansion = 0.0f;     // the largest expansion
  bool bounded = false;
  bool gases_only = false;  // every entry is a gas: every pair is a pair of gases
  bool liquids_only = false;  // no entry is a gas: no pair has a gas
  bool avx2 = false;  // the walk's runs may take their AVX2 build
};

// An upper bound on the ranges of entry x's pairs. A pair's range is its kinds' distance
// plus both expansions, the distance being one of the two sides' distances or cohesion
// distances, a gas partner's only when both are gases; a little is added for rounding.
float reach_bound(const FluidWalk& f, const FluidReach& x) {
  const float own = std::max(x.distance, x.cohesion_distance);
  return (std::max(own, f.liquid_reach) + x.expansion + f.expansion) * 1.0001f + 1e-5f;
}

// What the entries of one cell share for cells_in_reach: which of the cells behind it
// (around[0 .. 3]: the row below from the left, then the cell to the left) are there, and
// the corner of its box.
struct CellBehind {
  bool there[4];
  float x0, y0;
};

CellBehind cell_behind(const FluidWalk& f, const CellKey& home, const uint32_t* around) {
  CellBehind c;
  for (int k = 0; k < 4; ++k) c.there[k] = around[k] != NO_CELL;
  c.x0 = static_cast<float>(home.x) * f.cell_size;
  c.y0 = static_cast<float>(home.y) * f.cell_size;
  return c;
}

// Which of the cells behind x's cell are there and may hold a point within `reach` of p: the
// gap from p to each cell's box, less a slack for the rounding of the cell boundaries, is
// measured against the reach. A NaN anywhere keeps the cell.
void cells_in_reach(const FluidWalk& f, const CellBehind& cell, Vec2 p, float reach,
                    bool near[4]) {
  for (int k = 0; k < 4; ++k) near[k] = cell.there[k];
  if (!f.bounded) return;
  const float s = f.cell_size;
  const float slack = 1e-4f * s + 1e-5f * (std::fabs(p.x) + std::fabs(p.y));
  const float x0 = cell.x0, y0 = cell.y0;
  const float left = std::max(p.x - x0 - slack, 0.0f);
  const float right = std::max(x0 + s - p.x - slack, 0.0f);
  const float below = std::max(p.y - y0 - slack, 0.0f);
  const float out = reach * reach, down = below * below;
  near[0] = near[0] && !(left * left + down >= out);
  near[1] = near[1] && !(down >= out);
  near[2] = near[2] && !(right * right + down >= out);
  near[3] = near[3] && !(left * left >= out);
}

FluidWalk fluid_walk(World& w) {
  FluidWalk f;
  f.w = &w;
  f.reach = w.fluid_entry_reach.data();
  f.points = w.fluid_staged_points.data();
  f.particles = w.fluid_staged_members.data();
  f.samples = w.fluid_entry_samples.data();
  f.cell_start = w.fluid_grid.cell_start.data();
  f.cell_slot = w.fluid_cell_slot.data();
  f.around = w.fluid_grid.around.data();
  f.acc = w.fluid_entry_acc.data();
  f.load = w.fluid_entry_load.data();
  f.cell_keys = w.fluid_grid.cell_keys.data();
  f.mask = sampling_mask(w);
  f.strength = std::max(w.material_repulsion_strength, 0.0f);
  f.cell_size = w.fluid_grid.cell_size;
  f.avx2 = cpu_has_avx2();
  return f;
}

// The geometry of a candidate pair of entries, always taken from the entry of the lower
// particle index (`lo`) towards the other (`hi`), whichever side asks: a pair met from
// either side goes through the same arithmetic, so its terms have the same bits.
struct PairGeometry {
  uint32_t lo = 0, hi = 0;  // entries
  Vec2 direction{1.0f, 0.0f};  // unit vector from hi to lo
  float distance = 0.0f;
  float range = 0.0f;
  float weight = 0.0f;
  bool both_gas = false;
  bool blocked = false;  // repulsion is off for the pair: it adds nothing at all
};

// The entry whose partners are being looked at, read once for all of them.
struct WalkEntry {
  uint32_t entry = 0;
  uint32_t particle = 0;
  FluidReach reach;
  Vec2 point;
};

WalkEntry walk_entry(const FluidWalk& f, uint32_t e) {
  return {e, f.particles[e], f.reach[e], f.points[e]};
}

// Whether x and entry o are a candidate pair (not thinned out, within `range`). Free of
// branches, so a run of candidates can be sifted without mispredictions (a NaN distance
// counts as in range, as a failed `>=` test does).
[[gnu::always_inline]] inline bool candidate(const FluidWalk& f, const WalkEntry& x, uint32_t o,
                                             float& range) {
  const uint32_t po = f.particles[o];
  const FluidReach& ro = f.reach[o];
  const bool x_low = x.particle < po;
  const uint32_t a = x_low ? x.particle : po, b = x_low ? po : x.particle;
  const bool both_gas = x.reach.gas && ro.gas;
  range = x_low ? pair_envelope(x.reach, ro) : pair_envelope(ro, x.reach);
  const float r2 = length_squared(x.point - f.points[o]);
  // Thinning by index hash keeps each unordered pair on both sides or neither.
  const bool kept = f.mask == 0 || both_gas || (((b * 107u) ^ (a * 57u)) & f.mask) == 0;
  return kept & !(r2 >= range * range);
}

// The sides of a pair that passed `candidate`, and whether its repulsion is off.
[[gnu::always_inline]] inline void pair_sides(const FluidWalk& f, const WalkEntry& x,
                                              uint32_t o, float range, PairGeometry& g) {
  const uint32_t po = f.particles[o];
  const FluidReach& ro = f.reach[o];
  const bool x_low = x.particle < po;
  g.lo = x_low ? x.entry : o;
  g.hi = x_low ? o : x.entry;
  g.both_gas = x.reach.gas && ro.gas;
  g.range = range;
  const FluidReach& ra = x_low ? x.reach : ro;
  g.blocked = x.reach.no_repulsion || ro.no_repulsion ||
              (ra.bonded && bonded_without_repulsion(*f.w, std::min(x.particle, po),
                                                     std::max(x.particle, po)));
}

// The rest of the geometry of a pair that passed `candidate`.
[[gnu::always_inline]] inline void pair_geometry(const FluidWalk& f, const WalkEntry& x,
                                                 uint32_t o, float range, PairGeometry& g) {
  pair_sides(f, x, o, range, g);
  if (g.blocked) return;
  const bool x_low = x.particle < f.particles[o];
  const Vec2 d = x.point - f.points[o];
  const Vec2 delta = x_low ? d : -d;
  const float r2 = length_squared(delta);
  if (r2 > 1e-6f) {
    g.distance = std::sqrt(r2);
    g.direction = delta / g.distance;
  } else {
    g.distance = 0.001f;
    g.direction = {1.0f, 0.0f};
  }
  g.weight = 1.0f - g.distance / range;
}

// The four-wide sift reads four reach records as four columns of words: the three
// distances and the word whose lowest byte is the gas flag.
static_assert(sizeof(FluidReach) == 16 && offsetof(FluidReach, gas) == 12);

// x's values in every lane, for sifting four entries at a time.
struct WalkLanes {
  __m128 distance, cohesion, expansion, gas, x, y;
  __m128i particle;  // offset by 2^31, for the unsigned compare
};

[[gnu::always_inline]] inline __m128i index_sign() {
  return _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
}

[[gnu::always_inline]] inline WalkLanes walk_lanes(const WalkEntry& x) {
  WalkLanes v;
  v.distance = _mm_set1_ps(x.reach.distance);
  v.cohesion = _mm_set1_ps(x.reach.cohesion_distance);
  v.expansion = _mm_set1_ps(x.reach.expansion);
  v.gas = _mm_castsi128_ps(_mm_set1_epi32(x.reach.gas != 0 ? -1 : 0));
  v.x = _mm_set1_ps(x.point.x);
  v.y = _mm_set1_ps(x.point.y);
  v.particle = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(x.particle)), index_sign());
  return v;
}

[[gnu::always_inline]] inline __m128 pick(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// The range test of entries o .. o + 3 against their pair ranges, shared by the sifts: the
// passing entries before `to` are appended to `found` in entry order and the ranges written
// to range_at. Lanes at or past `to` read the slots after it (the walk's arrays have room
// for three past the last) and are left out without a branch: where a run of candidates
// ends follows no pattern a branch predictor could learn.
[[gnu::always_inline]] inline uint32_t keep_within_range(const FluidWalk& f, const WalkLanes& x,
                                                         uint32_t o, uint32_t to, __m128 range,
                                                         uint32_t* found, float* range_at,
                                                         uint32_t count) {
  const __m128 p01 = _mm_loadu_ps(&f.points[o].x);
  const __m128 p23 = _mm_loadu_ps(&f.points[o + 2].x);
  const __m128 dx = _mm_sub_ps(x.x, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128 dy = _mm_sub_ps(x.y, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128 r2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  const uint32_t before_end = (1u << std::min<uint32_t>(to - o, 4u)) - 1u;
  const uint32_t bits =
      static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpnge_ps(r2, _mm_mul_ps(range, range)))) &
      before_end;
  _mm_storeu_ps(range_at, range);
  return keep_passing_lanes(bits, o, o + 4, found, count);
}

// The reach records of entries o .. o + 3 beside x's, each pair's values set out as
// pair_envelope takes them: a* the lower particle's, b* the other's (x_low: where x is
// the lower). `flags` holds the entries' gas words, for the sift that needs them.
struct PairSides {
  __m128 ad, bd, ac, bc, ae, be, flags, x_low;
};

[[gnu::always_inline]] inline PairSides pair_sides(const FluidWalk& f, const WalkLanes& x,
                                                   uint32_t o) {
  __m128 d = _mm_loadu_ps(&f.reach[o].distance);
  __m128 coh = _mm_loadu_ps(&f.reach[o + 1].distance);
  __m128 e = _mm_loadu_ps(&f.reach[o + 2].distance);
  __m128 flags = _mm_loadu_ps(&f.reach[o + 3].distance);
  _MM_TRANSPOSE4_PS(d, coh, e, flags);  // the records' four words, as columns
  const __m128i po = _mm_xor_si128(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.particles + o)), index_sign());
  PairSides s;
  s.x_low = _mm_castsi128_ps(_mm_cmplt_epi32(x.particle, po));
  s.ad = pick(s.x_low, x.distance, d);
  s.bd = pick(s.x_low, d, x.distance);
  s.ac = pick(s.x_low, x.cohesion, coh);
  s.bc = pick(s.x_low, coh, x.cohesion);
  s.ae = pick(s.x_low, x.expansion, e);
  s.be = pick(s.x_low, e, x.expansion);
  s.flags = flags;
  return s;
}

// `candidate` for the entries from o to o + 3 before `to` when no pair is thinned out: each
// lane works out
// pair_envelope with the lower particle's side first and the range test with the scalar
// operations in the same order (std::max(a, b) is b > a ? b : a, which _mm_max_ps(b, a)
// gives, NaN included; std::min(a, b) likewise), so the same candidates pass with the same
// ranges. They are appended to `found` from `count` on in entry order (room for four past
// `count`); the four ranges are written to range_at[0 .. 3], passed or not.
[[gnu::always_inline]] inline uint32_t sift_four(const FluidWalk& f, const WalkLanes& x,
                                                 uint32_t o, uint32_t to, uint32_t* found,
                                                 float* range_at, uint32_t count) {
  const PairSides s = pair_sides(f, x, o);
  const __m128i gas_byte = _mm_and_si128(_mm_castps_si128(s.flags), _mm_set1_epi32(0xFF));
  const __m128 o_gas = _mm_castsi128_ps(
      _mm_xor_si128(_mm_cmpeq_epi32(gas_byte, _mm_setzero_si128()), _mm_set1_epi32(-1)));
  const __m128 ag = pick(s.x_low, x.gas, o_gas), bg = pick(s.x_low, o_gas, x.gas);
  const __m128 ad = s.ad, bd = s.bd, ac = s.ac, bc = s.bc, ae = s.ae, be = s.be;
  __m128 liquid = _mm_max_ps(bd, ad);
  const __m128 cohesive = _mm_max_ps(_mm_max_ps(bc, ac), liquid);
  const __m128 zero = _mm_setzero_ps();
  liquid = pick(_mm_and_ps(_mm_cmpgt_ps(ac, zero), _mm_cmpgt_ps(bc, zero)), cohesive, liquid);
  const __m128 gas_a = pick(bg, _mm_min_ps(bd, ad), bd);
  const __m128 pair_d = pick(ag, gas_a, pick(bg, ad, liquid));
  const __m128 range = _mm_add_ps(_mm_add_ps(pair_d, ae), be);
  return keep_within_range(f, x, o, to, range, found, range_at, count);
}

// sift_four for a walk without gases, where no pair has a gas: its range is the larger
// distance, or of a cohesive pair the largest distance or cohesion distance, plus both
// expansions, each side's value picked as the lower particle's or the other's as
// sift_four picks them, with its operations in the same order. The picks of the mixes with
// a gas are left out.
[[gnu::always_inline]] inline uint32_t sift_liquid_four(const FluidWalk& f, const WalkLanes& x,
                                                        uint32_t o, uint32_t to, uint32_t* found,
                                                        float* range_at, uint32_t count) {
  const PairSides s = pair_sides(f, x, o);
  const __m128 ad = s.ad, bd = s.bd, ac = s.ac, bc = s.bc, ae = s.ae, be = s.be;
  const __m128 liquid = _mm_max_ps(bd, ad);
  const __m128 cohesive = _mm_max_ps(_mm_max_ps(bc, ac), liquid);
  const __m128 zero = _mm_setzero_ps();
  const __m128 pair_d =
      pick(_mm_and_ps(_mm_cmpgt_ps(ac, zero), _mm_cmpgt_ps(bc, zero)), cohesive, liquid);
  const __m128 range = _mm_add_ps(_mm_add_ps(pair_d, ae), be);
  return keep_within_range(f, x, o, to, range, found, range_at, count);
}

// sift_four for a walk of gases only, where every pair is a pair of gases: its range is the
// smaller distance plus both expansions, the lower particle's first (as pair_envelope adds
// them), and no pair is thinned out. About half the work of the general sift, which works
// out the envelopes of all four mixes of kinds.
[[gnu::always_inline]] inline uint32_t sift_gas_four(const FluidWalk& f, const WalkLanes& x,
                                                     uint32_t o, uint32_t to, uint32_t* found,
                                                     float* range_at, uint32_t count) {
  const PairSides s = pair_sides(f, x, o);
  const __m128 range = _mm_add_ps(_mm_add_ps(_mm_min_ps(s.bd, s.ad), s.ae), s.be);
  return keep_within_range(f, x, o, to, range, found, range_at, count);
}

// The force pass's terms of a pair of gases, as worked out four at a time by gas_terms, by
// side of the walk: the push on x's entry (the lower particle's push, negated when x is the
// higher particle; the other's is its negation, as the pair body takes it) and the mass each
// side adds to the other's pressure.
struct GasTerms {
  float push_x, push_y;  // added to x's entry, taken from the other's
  float load_x, load_o;  // added to x's entry, to the other's
};

// An entry's running sums, held apart from the slots while a run of its pairs is walked.
struct EntrySums {
  Vec2 acc;
  float load;
};
static_assert(offsetof(FluidSample, mass) == offsetof(FluidSample, distance) + 4 &&
              offsetof(FluidSample, gas_mid_distance) == offsetof(FluidSample, gas_near_distance) + 4 &&
              offsetof(FluidSample, gas_close_strength) == offsetof(FluidSample, gas_near_distance) + 8 &&
              offsetof(FluidSample, gas_mid_strength) == offsetof(FluidSample, gas_near_distance) + 12);

// Four lanes of one field of four samples, from the samples' records.
[[gnu::always_inline]] inline __m128 sample_lanes(const FluidSample* const* s, float FluidSample::*field) {
  return _mm_setr_ps(s[0]->*field, s[1]->*field, s[2]->*field, s[3]->*field);
}

// The terms of the pairs of x with the candidates found[0 .. count) (range of found[k] at
// ranges[found[k] - from]) in a walk of gases only, into terms[0 .. count), four at a time
// (found[] has room for three past `count`). Each lane has the operations of pair_geometry,
// pair_magnitude's case of two gases, limit_vector and force_terms in their order, each
// side's value picked as the lower particle's or the other's before it is used, and
// std::min and std::max as the lane forms that give their bits (NaN included): so the terms
// have the bits the pair body would work out, and the square roots and divisions of four
// pairs cost about those of one. The close case, which a few pairs take, works its
// exponential out lane by lane.
[[gnu::always_inline]] inline void gas_term_lanes(const FluidWalk& f, const WalkEntry& x,
                                                  const WalkLanes& lanes, uint32_t* found,
                                                  uint32_t count, uint32_t from,
                                                  const float* ranges, GasTerms* terms) {
  if (count == 0) return;
  // Lanes past the list take the first candidate again; their terms are not read.
  found[count] = found[0];
  found[count + 1] = found[0];
  found[count + 2] = found[0];
  const FluidSample& sx = f.samples[x.entry];
  const __m128 x_near = _mm_set1_ps(sx.gas_near_distance), x_mid = _mm_set1_ps(sx.gas_mid_distance);
  const __m128 x_distance = _mm_set1_ps(sx.distance), x_mass = _mm_set1_ps(sx.mass);
  const __m128 x_ms = _mm_set1_ps(sx.gas_mid_strength), x_cs = _mm_set1_ps(sx.gas_close_strength);
  const __m128 x_rate = _mm_set1_ps(sx.gas_exponential_rate);
  const __m128 tiny = _mm_set1_ps(1e-6f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128 least = _mm_set1_ps(0.001f), sign = _mm_set1_ps(-0.0f);
  const __m128 strength = _mm_set1_ps(f.strength);
  const __m128 limit = _mm_set1_ps(FLUID_PAIR_LIMIT);
  const __m128 limit_sq = _mm_set1_ps(FLUID_PAIR_LIMIT * FLUID_PAIR_LIMIT);
  auto clamp01 = [&](__m128 v) { return pick(_mm_cmplt_ps(v, zero), zero, pick(_mm_cmplt_ps(one, v), one, v)); };
  for (uint32_t k = 0; k < count; k += 4) {
    const uint32_t* o = found + k;
    auto point = [&](int i) { return reinterpret_cast<const __m64*>(&f.points[o[i]]); };
    const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(zero, point(0)), point(1));
    const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(zero, point(2)), point(3));
    const __m128i po = _mm_xor_si128(
        _mm_setr_epi32(static_cast<int32_t>(f.particles[o[0]]), static_cast<int32_t>(f.particles[o[1]]),
                       static_cast<int32_t>(f.particles[o[2]]), static_cast<int32_t>(f.particles[o[3]])),
        index_sign());
    const __m128 x_low = _mm_castsi128_ps(_mm_cmplt_epi32(lanes.particle, po));
    const __m128 range = _mm_setr_ps(ranges[o[0] - from], ranges[o[1] - from],
                                     ranges[o[2] - from], ranges[o[3] - from]);
    // pair_geometry: the offset from the higher particle's side is the negated one, which
    // only flips its signs.
    const __m128 flip = _mm_andnot_ps(x_low, sign);
    const __m128 dx = _mm_xor_ps(_mm_sub_ps(lanes.x, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0))), flip);
    const __m128 dy = _mm_xor_ps(_mm_sub_ps(lanes.y, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1))), flip);
    const __m128 r2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
    const __m128 apart = _mm_cmpgt_ps(r2, tiny);
    const __m128 root = _mm_sqrt_ps(r2);
    const __m128 d = pick(apart, root, least);
    const __m128 ux = pick(apart, _mm_div_ps(dx, root), one);
    const __m128 uy = pick(apart, _mm_div_ps(dy, root), zero);
    const __m128 weight = _mm_sub_ps(one, _mm_div_ps(d, range));
    // pair_magnitude of two gases, a the lower particle's sample and b the other's: each
    // std::min(a, b) is _mm_min_ps(b, a), which is x's with the other's on the left when x
    // is the lower particle and the other way round when not (std::max likewise).
    auto lower_first_min = [&](__m128 mine, __m128 theirs) {
      return pick(x_low, _mm_min_ps(theirs, mine), _mm_min_ps(mine, theirs));
    };
    auto lower_first_max = [&](__m128 mine, __m128 theirs) {
      return pick(x_low, _mm_max_ps(theirs, mine), _mm_max_ps(mine, theirs));
    };
    const FluidSample* so[4] = {&f.samples[o[0]], &f.samples[o[1]], &f.samples[o[2]], &f.samples[o[3]]};
    // The records' distance and mass, and their near and mid distances and strengths, lie
    // side by side: read as rows, turned into columns.
    __m128 o_distance = _mm_loadu_ps(&so[0]->distance), o_mass = _mm_loadu_ps(&so[1]->distance);
    __m128 o_strength = _mm_loadu_ps(&so[2]->distance), o_response = _mm_loadu_ps(&so[3]->distance);
    _MM_TRANSPOSE4_PS(o_distance, o_mass, o_strength, o_response);
    __m128 o_near = _mm_loadu_ps(&so[0]->gas_near_distance), o_mid = _mm_loadu_ps(&so[1]->gas_near_distance);
    __m128 o_cs = _mm_loadu_ps(&so[2]->gas_near_distance), o_ms = _mm_loadu_ps(&so[3]->gas_near_distance);
    _MM_TRANSPOSE4_PS(o_near, o_mid, o_cs, o_ms);
    const __m128 near = lower_first_min(x_near, o_near);
    const __m128 mid = _mm_max_ps(lower_first_min(x_mid, o_mid), near);
    const __m128 far = _mm_max_ps(lower_first_min(x_distance, o_distance), mid);
    const __m128 ms = lower_first_max(x_ms, o_ms);
    const __m128 close = _mm_cmplt_ps(d, near);
    const __m128 middle = _mm_cmplt_ps(d, mid);
    const __m128 out = _mm_mul_ps(
        ms, clamp01(_mm_div_ps(_mm_sub_ps(far, d), _mm_max_ps(least, _mm_sub_ps(far, mid)))));
    __m128 magnitude = pick(middle, ms, out);
    if (_mm_movemask_ps(close) != 0) {
      const __m128 cs = lower_first_max(x_cs, o_cs);
      const __m128 rate = lower_first_max(x_rate, sample_lanes(so, &FluidSample::gas_exponential_rate));
      alignas(16) float m[4], nr[4], dd[4], msl[4], csl[4], kl[4];
      _mm_store_ps(m, magnitude);
      _mm_store_ps(nr, near);
      _mm_store_ps(dd, d);
      _mm_store_ps(msl, ms);
      _mm_store_ps(csl, cs);
      _mm_store_ps(kl, rate);
      const int lanes_close = _mm_movemask_ps(close);
      for (int i = 0; i < 4; ++i) {
        if ((lanes_close & (1 << i)) != 0) {
          m[i] = msl[i] + csl[i] * (nr[i] - dd[i]) *
                              std::exp(kl[i] * std::clamp((nr[i] - dd[i]) / std::max(nr[i], 0.001f),
                                                          0.0f, 1.0f));
        }
      }
      magnitude = _mm_load_ps(m);
    }
    // limit_vector of the force.
    const __m128 scale = _mm_mul_ps(magnitude, strength);
    __m128 fx = _mm_mul_ps(ux, scale), fy = _mm_mul_ps(uy, scale);
    const __m128 q = _mm_add_ps(_mm_mul_ps(fx, fx), _mm_mul_ps(fy, fy));
    const __m128 over = _mm_and_ps(_mm_cmpgt_ps(q, limit_sq), _mm_cmpgt_ps(q, tiny));
    if (_mm_movemask_ps(over) != 0) {
      const __m128 c = _mm_div_ps(limit, _mm_sqrt_ps(q));
      fx = pick(over, _mm_mul_ps(fx, c), fx);
      fy = pick(over, _mm_mul_ps(fy, c), fy);
    }
    // x's push: the lower particle's, negated (exactly) when x is the higher one.
    fx = _mm_xor_ps(fx, flip);
    fy = _mm_xor_ps(fy, flip);
    __m128 load_x = _mm_mul_ps(o_mass, weight), load_o = _mm_mul_ps(x_mass, weight);
    _MM_TRANSPOSE4_PS(fx, fy, load_x, load_o);
    _mm_storeu_ps(&terms[k].push_x, fx);
    _mm_storeu_ps(&terms[k + 1].push_x, fy);
    _mm_storeu_ps(&terms[k + 2].push_x, load_x);
    _mm_storeu_ps(&terms[k + 3].push_x, load_o);
  }
}

// Out of line: a run calls it once a block of candidates, and each build of the run would
// otherwise carry the whole of it.
[[gnu::noinline]] void gas_terms(const FluidWalk& f, const WalkEntry& x, const WalkLanes& lanes,
                                 uint32_t* found, uint32_t count, uint32_t from,
                                 const float* ranges, GasTerms* terms) {
  gas_term_lanes(f, x, lanes, found, count, from, ranges, terms);
}

// gas_terms for the walk's AVX2 build (see for_each_pair_in_band).
[[gnu::target("avx2"), gnu::noinline]] void gas_terms_avx2(
    const FluidWalk& f, const WalkEntry& x, const WalkLanes& lanes, uint32_t* found,
    uint32_t count, uint32_t from, const float* ranges, GasTerms* terms) {
  gas_term_lanes(f, x, lanes, found, count, from, ranges, terms);
}

// The entries a run is sifted in at a time.
inline constexpr uint32_t CANDIDATE_BLOCK = 64;

// Sifts x's candidates among entries [from, to) (at most a block) onto `found` after its
// first `count`, and gives the new count; every entry's range goes to range_at[o - from],
// passed or not, the last four written whole. The unpredictable range test does not branch;
// with no thinning (or only gases, which are never thinned out), four entries at a time.
template <bool GasesOnly>
[[gnu::always_inline]] inline uint32_t sift_run(const FluidWalk& f, const WalkEntry& x,
                                                const WalkLanes& lanes, uint32_t from, uint32_t to,
                                                uint32_t* found, float* range_at, uint32_t count) {
  uint32_t o = from;
  if constexpr (GasesOnly) {
    for (; o < to; o += 4) count = sift_gas_four(f, lanes, o, to, found, range_at + (o - from), count);
  } else if (f.mask == 0 && f.liquids_only) {
    for (; o < to; o += 4) count = sift_liquid_four(f, lanes, o, to, found, range_at + (o - from), count);
  } else if (f.mask == 0) {
    for (; o < to; o += 4) count = sift_four(f, lanes, o, to, found, range_at + (o - from), count);
  }
  for (; o < to; ++o) {
    const bool in = candidate(f, x, o, range_at[o - from]);
    found[count] = o;
    count += in ? 1u : 0u;
  }
  return count;
}

// Calls `act(o, range, gas)` for each candidate pair of x among entries [begin, end), in
// order, and gives their number; `gas` is the pair's terms in a walk of gases only
// (GasesOnly, which must be f.gases_only), else null. The run is sifted in blocks first.
template <bool GasesOnly, bool Avx2, typename Act>
[[gnu::always_inline]] inline uint32_t for_each_candidate(const FluidWalk& f, const WalkEntry& x,
                                                      const WalkLanes& lanes, uint32_t begin,
                                                      uint32_t end, Act&& act) {
  constexpr uint32_t BLOCK = CANDIDATE_BLOCK;
  uint32_t found[BLOCK + 4];
  float ranges[BLOCK + 3];  // by place in the block, passed or not: entry from + k's at k
  GasTerms gas[BLOCK + 3];
  uint32_t total = 0;
  for (uint32_t from = begin; from < end; from += BLOCK) {
    const uint32_t to = std::min(end, from + BLOCK);
    const uint32_t count = sift_run<GasesOnly>(f, x, lanes, from, to, found, ranges, 0);
    if constexpr (GasesOnly) {
      if (count != 0) {
        if constexpr (Avx2) {
          gas_terms_avx2(f, x, lanes, found, count, from, ranges, gas);
        } else {
          gas_terms(f, x, lanes, found, count, from, ranges, gas);
        }
      }
      for (uint32_t k = 0; k < count; ++k) act(found[k], ranges[found[k] - from], &gas[k]);
    } else {
      for (uint32_t k = 0; k < count; ++k) act(found[k], ranges[found[k] - from], nullptr);
    }
    total += count;
  }
  return total;
}

// for_each_candidate (not of a walk of gases only) over two runs, [begin1, end1) then
// [begin2, end2), whose entries together fit one block: both are sifted into one list and its
// pairs taken in one loop, `act(o, range, second)` with `second` set for those of the second
// run. The pairs come in the order the two runs one after the other give them. A liquid's
// entry meets a handful of pairs in each of its two runs, and the end of each run's loops, at
// a place that follows no pattern, was a misprediction: one list and one loop for both runs
// spare about a tenth of the walk.
template <typename Act>
[[gnu::always_inline]] inline uint32_t for_each_candidate_of_two(
    const FluidWalk& f, const WalkEntry& x, const WalkLanes& lanes, uint32_t begin1,
    uint32_t end1, uint32_t begin2, uint32_t end2, Act&& act) {
  uint32_t found[CANDIDATE_BLOCK + 4];
  // By place: the first run's entries from 0, the second's from `second_base`, each run's
  // last four written whole.
  float ranges[CANDIDATE_BLOCK + 4];
  const uint32_t second_base = (end1 - begin1 + 3) & ~3u;
  const uint32_t first_count = sift_run<false>(f, x, lanes, begin1, end1, found, ranges, 0);
  const uint32_t count =
      sift_run<false>(f, x, lanes, begin2, end2, found, ranges + second_base, first_count);
  for (uint32_t k = 0; k < count; ++k) {
    const bool second = k >= first_count;
    const uint32_t o = found[k];
    const uint32_t place = second ? second_base + (o - begin2) : o - begin1;
    act(o, ranges[place], second);
  }
  return count;
}

// The force pass's terms of an acting pair: the push on each side and the mass each
// adds to the other's pressure.
struct PairTerms {
  Vec2 push_lo, push_hi;  // added to lo, taken from hi
  float load_lo = 0.0f, load_hi = 0.0f;
};

[[gnu::always_inline]] inline PairTerms force_terms(const FluidWalk& f, const PairGeometry& g) {
  const FluidSample& sa = f.samples[g.lo];
  const FluidSample& sb = f.samples[g.hi];
  FluidPair pair;
  pair.distance = g.distance;
  pair.range = g.range;
  pair.weight = g.weight;
  pair.both_gas = g.both_gas;
  // A pair of gases takes neither cohesion nor the mixed scales (its scales are 1), so its
  // samples' cohesion distances and gas flags are not read.
  pair.cohesive = !g.both_gas && sa.cohesion_distance > 0.0f && sb.cohesion_distance > 0.0f;
  const Vec2 force = limit_vector(g.direction * (pair_magnitude(sa, sb, pair) * f.strength),
                                  FLUID_PAIR_LIMIT);
  float scale_a = 1.0f, scale_b = 1.0f;
  if (!g.both_gas) pair_scales(sa, sb, scale_a, scale_b);
  return {force * scale_a, force * scale_b, sb.mass * g.weight, sa.mass * g.weight};
}

// The pressure-response pass's pushes of a pair (after every pressure is summed).
[[gnu::always_inline]] inline void response_pushes(const FluidWalk& f, uint32_t lo, uint32_t hi,
                                                   Vec2 direction, float weight, Vec2& push_lo,
                                                   Vec2& push_hi) {
  const FluidSample& a = f.samples[lo];
  const FluidSample& b = f.samples[hi];
  const float load = f.load[lo] + f.load[hi];
  const Vec2 force = limit_vector(
      direction * (std::max(a.response, b.response) * load * weight), FLUID_PAIR_LIMIT);
  float scale_a, scale_b;
  pair_scales(a, b, scale_a, scale_b);
  push_lo = force * scale_a;
  push_hi = force * scale_b;
}

// A held entry's sum takes its pushes too, but is never written back (see the finish in
// cpu_fluid_path): adding without looking at the flag spares every push a load and a test.
void add_push(const FluidWalk& f, uint32_t e, Vec2 push) { f.acc[e] += push; }

// Every entry's sums take their additions in one order: its partners cell by cell through
// its 3 x 3 neighbourhood (rows from below, each from the left), each cell's list in
// order. The walk meets each pair once by taking the cells row by row from below: a cell
// pairs each of its entries with the four cells behind it (below and to the left) and
// with the entries before it in its own list. An entry then hears from the cells behind
// it and its own cell while its cell is walked, in neighbourhood order, and from the four
// cells ahead of it later, as they are walked, in the same order (see
// grid_cells_in_row_order).
//
// On the pool the row order is cut into bands, each walked by one thread, and a band adds
// a pair into both entries only when both lie in it. A pair across a cut is met by the
// later band's walk, which adds its own entry's side and keeps the other side's terms in
// walk order; once every band is walked, each band adds the terms kept for its entries,
// the later bands' in band order. Every term an entry hears from a later band comes, in
// the walk on one thread, after all it hears from its own band, and in the order the
// later bands walk their cells, so each entry's sums have the bits of that walk whatever
// the cuts.
// Set on an entry of a kept response pair when another band adds that entry's side.
constexpr uint32_t RESPONSE_ELSEWHERE = 0x80000000u;

// A band keeps its terms for earlier bands in separate lists by how far back their band
// lies: one list each for the CROSSING_LISTS - 1 bands just before it, and one for all
// further ones. Each band then reads its own terms from the nearer later bands whole; only
// the further lists, which thin cuts across a row fill, are read through for its terms.
constexpr uint32_t CROSSING_LISTS = 4;

// The list of band `b` that holds its terms for band `target` (< b).
[[gnu::always_inline]] inline std::size_t crossing_list(std::size_t b, std::size_t target) {
  return b * CROSSING_LISTS + std::min<std::size_t>(b - target - 1, CROSSING_LISTS - 1);
}

// The slots of cell n, which follow each other.
[[gnu::always_inline]] inline uint32_t slot_end(const FluidWalk& f, uint32_t n) {
  return f.cell_slot[n] + (f.cell_start[n + 1] - f.cell_start[n]);
}

// The band's candidate pairs: visit(x, o, range, gas, home, mine) for each, in walk order, and
// their number; `home` is the band of o's cell. In a walk of gases only, `mine` holds x's
// running sums, to which the pair adds x's side (else it is null and x's slots are added to):
// while x's pairs are walked no other pair adds to x's entry, so its sums are read once before
// each run of its candidates and written once after it. With the cells' slots in row order, the cells of
// the row below (k = 0, 1, 2) follow each other, as do the cell to the left (k = 3) and the
// entry's own cell, so each entry sifts two runs instead of five short ones. A cell between
// two within reach is within reach too (its gap is the smaller), so a run holds the same
// candidates; only where a run would cross a cut between bands is it taken cell by cell.
template <typename Visit>
uint64_t for_each_pair_in_band(const World& w, const FluidWalk& f, const FluidBand& band,
                               uint32_t own_band, Visit&& visit) {
  // The band of a cell behind the entries: own_band's from its first slot on, else the
  // last band that starts at or before the cell's slot (a band that holds no cell starts
  // where the next one does, so it is never the last).
  const uint32_t* band_slot = w.fluid_band_slot.data();
  const uint32_t own_slot = band_slot[own_band];
  auto band_of_slot = [&](uint32_t slot) __attribute__((always_inline)) {
    uint32_t b = own_band;
    if (slot < own_slot) {
      do --b;
      while (slot < band_slot[b]);
    }
    return b;
  };
  uint64_t pairs = 0;
  for (uint32_t r = band.begin; r < band.end; ++r) {
    const uint32_t c = w.fluid_cell_order[r];
    const uint32_t first = f.cell_slot[c], end = slot_end(f, c);
    const uint32_t* around = f.around + static_cast<std::size_t>(c) * 9;
    const CellBehind behind = cell_behind(f, f.cell_keys[c], around);
    for (uint32_t e = first; e < end; ++e) {
      const WalkEntry x = walk_entry(f, e);
      const WalkLanes lanes = walk_lanes(x);
      const float reach = reach_bound(f, x.reach);
      bool near[4];
      cells_in_reach(f, behind, x.point, reach, near);
      uint32_t met = 0;
      // One call for two runs of candidates, [begin1, stop1) of band home1's cells and then
      // [begin2, stop2) of band home2's (either may be empty), with the pair body inlined in
      // it: a call per pair cost more than the body's own arithmetic in a dense gas, and the
      // body inlined at each of the runs below (up to five) grew the walk more than it saved.
      auto run_body = [&]<bool Avx2>(uint32_t begin1, uint32_t stop1, uint32_t home1,
                                     uint32_t begin2, uint32_t stop2, uint32_t home2)
                          __attribute__((always_inline)) {
        if (f.gases_only) {
          EntrySums mine{f.acc[x.entry], f.load[x.entry]};
          auto gas_run = [&](uint32_t begin, uint32_t stop, uint32_t home)
                             __attribute__((always_inline)) {
            met += for_each_candidate<true, Avx2>(f, x, lanes, begin, stop,
                                                  [&](uint32_t o, float range, const GasTerms* gas)
                                                      __attribute__((always_inline)) {
                                                    visit(x, o, range, gas, home, &mine);
                                                  });
          };
          gas_run(begin1, stop1, home1);
          gas_run(begin2, stop2, home2);
          f.acc[x.entry] = mine.acc;
          f.load[x.entry] = mine.load;
          return;
        }
        if (((stop1 - begin1 + 3) & ~3u) + (stop2 - begin2) <= CANDIDATE_BLOCK) {
          met += for_each_candidate_of_two(f, x, lanes, begin1, stop1, begin2, stop2,
                                           [&](uint32_t o, float range, bool second)
                                               __attribute__((always_inline)) {
                                             visit(x, o, range, nullptr, second ? home2 : home1,
                                                   nullptr);
                                           });
          return;
        }
        auto run = [&](uint32_t begin, uint32_t stop, uint32_t home) __attribute__((always_inline)) {
          met += for_each_candidate<false, Avx2>(f, x, lanes, begin, stop,
                                                 [&](uint32_t o, float range, const GasTerms* gas)
                                                     __attribute__((always_inline)) {
                                                   visit(x, o, range, gas, home, nullptr);
                                                 });
        };
        run(begin1, stop1, home1);
        run(begin2, stop2, home2);
      };
      // The same run built for AVX2 where the processor has it: the same operations on the
      // same four-wide lanes, so the same bits, but in the three-operand encoding, which
      // spares the many register copies the two-operand one needs to keep a value it
      // overwrites. (A lambda takes no target from its enclosing function: it needs its own.)
      auto run_sse = [&](uint32_t begin1, uint32_t stop1, uint32_t home1, uint32_t begin2,
                         uint32_t stop2, uint32_t home2) __attribute__((noinline)) {
        run_body.template operator()<false>(begin1, stop1, home1, begin2, stop2, home2);
      };
      auto run_avx2 = [&](uint32_t begin1, uint32_t stop1, uint32_t home1, uint32_t begin2,
                          uint32_t stop2, uint32_t home2) __attribute__((noinline, target("avx2"))) {
        run_body.template operator()<true>(begin1, stop1, home1, begin2, stop2, home2);
      };
      auto run = [&](uint32_t begin1, uint32_t stop1, uint32_t home1, uint32_t begin2 = 0,
                     uint32_t stop2 = 0, uint32_t home2 = 0) __attribute__((always_inline)) {
        if (f.avx2) {
          run_avx2(begin1, stop1, home1, begin2, stop2, home2);
        } else {
          run_sse(begin1, stop1, home1, begin2, stop2, home2);
        }
      };
      // The cells below as one run where one band holds them all (else cell by cell, each
      // alone), taken in one call with the first run to the left.
      uint32_t below = 0, below_end = 0, below_home = own_band;
      const int low = near[0] ? 0 : (near[1] ? 1 : (near[2] ? 2 : 4));
      const int high = near[2] ? 2 : (near[1] ? 1 : (near[0] ? 0 : 4));
      if (low != 4) {
        const uint32_t a = f.cell_slot[around[low]], b = f.cell_slot[around[high]];
        const uint32_t home = band_of_slot(a);
        if (home == band_of_slot(b)) {
          below = a;
          below_end = slot_end(f, around[high]);
          below_home = home;
        } else {
          for (int k = low; k <= high; ++k) {
            if (!near[k]) continue;
            const uint32_t slot = f.cell_slot[around[k]];
            run(slot, slot_end(f, around[k]), band_of_slot(slot));
          }
        }
      }
      const uint32_t left = near[3] ? f.cell_slot[around[3]] : 0;
      if (near[3] && left >= own_slot) {
        run(below, below_end, below_home, left, e, own_band);
      } else if (near[3]) {
        run(below, below_end, below_home, left, slot_end(f, around[3]), band_of_slot(left));
        run(first, e, own_band);
      } else {
        run(below, below_end, below_home, first, e, own_band);
      }
      if (f.pairs_met != nullptr) {
        f.pairs_met[x.particle] = static_cast<uint16_t>(std::min(met, 0xFFFFu));
      }
      pairs += met;
    }
  }
  return pairs;
}

// What a cell's share of the walk is taken to cost, in about the time of a candidate's sift:
// each of its entries' own setup, the candidates they sift (the entries of the cells
// behind it and half its own), and the pairs they met the last time the walk was cut (a
// pair's terms cost several sifts, and how many candidates turn out pairs varies a lot:
// the gas crowded against a wall meets twice as many as elsewhere).
constexpr uint64_t ENTRY_WORK = 25;
constexpr uint64_t PAIR_WORK = 7;

// `pairs`: the pairs its entries met last time.
uint64_t cell_work(const SpatialGrid& grid, uint32_t c, uint64_t pairs) {
  auto size = [&](uint32_t k) -> uint64_t {
    return k == NO_CELL ? 0 : grid.cell_start[k + 1] - grid.cell_start[k];
  };
  const uint32_t* around = grid.around.data() + static_cast<std::size_t>(c) * 9;
  const uint64_t own = size(c);
  return own * (own / 2 + ENTRY_WORK + size(around[0]) + size(around[1]) + size(around[2]) +
                size(around[3])) +
         PAIR_WORK * pairs;
}

// The layout takes the cells in blocks of this many, in row order, and sums each block's
// work, so the cuts read the blocks' sums and only the cells of the blocks they fall in.
constexpr std::size_t WORK_BLOCK = 32;

// A band's share of the walk's work, out of fluid_band_shares(count, tapering). Where the
// threads take the bands one at a time from the last back (`tapering`), the shares taper
// from 1.5 times the mean for the first taken to half of it for the last: the threads of a
// shared machine run at different speeds, and the walk ends when the last band taken ends,
// so small bands last leave less of the walk on the slowest thread while the others wait.
// Elsewhere each thread walks a fixed stretch of bands, and they are all equal.
uint64_t fluid_band_share(std::size_t b, std::size_t count, bool tapering) {
  return tapering ? count + 2 * b + 1 : 1;
}
uint64_t fluid_band_shares(std::size_t count, bool tapering) {
  return tapering ? 2 * static_cast<uint64_t>(count) * count : count;
}

// Cuts the row order into `count` bands of about their shares of the work (see
// fluid_band_share), at cell boundaries, from the work of each cell by rank (see cell_work)
// and of each block of WORK_BLOCK cells (both filled in the layout when the walk is cut).
// Band b starts at the first rank r at which the work of the cells before r reaches the
// shares of the bands before b (the last cells when none does). Each band's first slot is
// kept, the walk telling a cell's band from its slot.
void cut_bands(World& w, const FluidWalk& f, std::size_t count, bool tapering) {
  const std::vector<uint32_t>& order = w.fluid_cell_order;
  const std::size_t cells = order.size();
  if (w.fluid_bands.size() < count) w.fluid_bands.resize(count);
  resize_with_headroom(w.fluid_band_slot, count + 1);
  w.fluid_band_slot[count] = cells == 0 ? 0 : slot_end(f, order[cells - 1]);
  if (count == 1) {
    w.fluid_bands[0].begin = 0;
    w.fluid_bands[0].end = static_cast<uint32_t>(cells);
    w.fluid_band_slot[0] = 0;
    return;
  }
  const std::size_t blocks = (cells + WORK_BLOCK - 1) / WORK_BLOCK;
  uint64_t total = 0;
  for (std::size_t k = 0; k < blocks; ++k) total += w.fluid_block_work[k];
  // One sweep in rank order: the work before each rank grows, so the cuts come in band
  // order; a block whose work ends short of the next cut's share holds no cut.
  const uint64_t shares = fluid_band_shares(count, tapering);
  std::size_t next = 1;  // the band whose start is looked for
  uint64_t ahead = fluid_band_share(0, count, tapering);  // the shares of the bands before it
  uint64_t before = 0;    // the work of the cells before the block, then before rank r
  for (std::size_t k = 0; k < blocks && next < count; ++k) {
    const uint64_t after = before + w.fluid_block_work[k];
    if (after * shares < total * ahead) {
      before = after;
      continue;
    }
    const std::size_t last = std::min(cells, (k + 1) * WORK_BLOCK);
    for (std::size_t r = k * WORK_BLOCK; r < last; ++r) {
      while (next < count && !(before * shares < total * ahead)) {
        w.fluid_bands[next].begin = static_cast<uint32_t>(r);
        ahead += fluid_band_share(next, count, tapering);
        ++next;
      }
      before += w.fluid_cell_work[r];
    }
  }
  for (; next < count; ++next) w.fluid_bands[next].begin = static_cast<uint32_t>(cells);
  w.fluid_bands[0].begin = 0;
  for (std::size_t b = 0; b < count; ++b) {
    const uint32_t begin = w.fluid_bands[b].begin;
    w.fluid_bands[b].end = b + 1 < count ? w.fluid_bands[b + 1].begin : static_cast<uint32_t>(cells);
    w.fluid_band_slot[b] = begin < cells ? f.cell_slot[order[begin]] : w.fluid_band_slot[count];
  }
}

// Waits until a band's walk is done (its flag set by the thread that walked it).
void wait_walked(uint32_t& walked) {
  std::atomic_ref<uint32_t> done(walked);
  for (int spins = 0; done.load(std::memory_order_acquire) == 0; ++spins) {
    if (spins < 64) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// The walk and the merge of the bands as one pool pass, instead of two with a wait for the
// pool between them: each thread takes bands to walk from the last one back, then bands to
// merge, also from the last back, a band's merge waiting until the walks of its band and of
// every later band are done. Every walk is taken before any thread waits, and a taken walk
// is running, so every wait ends; the merges of the last bands run while the first are
// still walked. Each band is walked and merged on one thread, so the bits are those of
// the bands one after the other.
// From this many threads on: on two, a thread that waits for the other's last walk gains
// nothing over the pass's own end, and its waiting costs a little.
constexpr int SHARED_PASS_MIN_THREADS = 4;

template <typename Walk, typename Merge>
void walk_and_merge_on_pool(World& w, std::size_t band_count, Walk& walk_band, Merge& merge_band) {
  for (std::size_t b = 0; b < band_count; ++b) w.fluid_bands[b].walked = 0;
  const uint32_t count = static_cast<uint32_t>(band_count);
  std::atomic<uint32_t> walks{0}, merges{0};
  for_each_item(static_cast<std::size_t>(pool_concurrency()), true, [&](std::size_t) {
    for (uint32_t k = walks.fetch_add(1, std::memory_order_relaxed); k < count;
         k = walks.fetch_add(1, std::memory_order_relaxed)) {
      const uint32_t b = count - 1 - k;
      walk_band(b);
      std::atomic_ref<uint32_t>(w.fluid_bands[b].walked).store(1, std::memory_order_release);
    }
    for (uint32_t k = merges.fetch_add(1, std::memory_order_relaxed); k < count;
         k = merges.fetch_add(1, std::memory_order_relaxed)) {
      const uint32_t a = count - 1 - k;
      for (uint32_t b = a; b < count; ++b) wait_walked(w.fluid_bands[b].walked);
      merge_band(a);
    }
  }, 1);
}

// The force pass and the pressure-response pass, band by band (one band on one thread).
// The pairs the pressure-response pass needs are kept for it in walk order. The bands'
// lists share block stores, so the pages they keep are those of the items of the longest
// pass over all bands, not of each band's own longest list: a band's length wanders from
// step to step with the cuts.
template <typename Finish>
void walk_fluid_pairs(World& w, const FluidWalk& f, std::size_t band_count, Finish&& finish) {
  // The terms the last walk kept across cuts: about as many responses as the merge keeps.
  uint64_t crossed = 0;
  for (std::size_t b = 0; b < std::min(band_count, w.fluid_bands.size()); ++b) {
    crossed += w.fluid_bands[b].crossing_count;
  }
  const bool on_pool = band_count > 1;
  const bool shared_pass = on_pool && pool_concurrency() >= SHARED_PASS_MIN_THREADS;
  cut_bands(w, f, band_count, shared_pass);
  RunBlocks<FluidResponsePair>& responses = w.fluid_responses;
  RunBlocks<FluidCrossing>& crossings = w.fluid_crossings;
  RunBlocks<FluidResponsePair>& crossing_responses = w.fluid_crossing_responses;
  static_assert(CROSSING_LISTS == 4);
  // Walks band b: the sums of its entries, its kept responses and its terms for earlier
  // bands.
  auto walk_band = [&](std::size_t b) {
    FluidBand& band = w.fluid_bands[b];
    // Only this band's walk and merge and then its response add to its entries (the slots
    // of its cells, which follow each other), so their sums start here, from the
    // accelerations, on the thread that adds to them (and afresh should the walk run
    // again).
    for (uint32_t e = w.fluid_band_slot[b]; e < w.fluid_band_slot[b + 1]; ++e) {
      f.acc[e] = w.accelerations[f.particles[e]];
      f.load[e] = 0.0f;
    }
    RunBlocks<FluidResponsePair>::Writer kept(responses, b);
    const std::size_t lists = b * CROSSING_LISTS;
    RunBlocks<FluidCrossing>::Writer terms[CROSSING_LISTS] = {
        {crossings, lists}, {crossings, lists + 1}, {crossings, lists + 2}, {crossings, lists + 3}};
    band.first_target = static_cast<uint32_t>(b);
    uint64_t crossing_count = 0;
    const uint32_t own = static_cast<uint32_t>(b);
    // Inlined into the walk's runs of candidates (see for_each_pair_in_band): it runs for
    // every pair.
    // The pairs are counted per entry, not per pair: a count in memory that every pair adds
    // to is one more store per pair.
    band.pairs = for_each_pair_in_band(w, f, band, own, [&](const WalkEntry& x, uint32_t o,
                                                            float range, const GasTerms* gas,
                                                            uint32_t home, EntrySums* mine)
                                                            __attribute__((always_inline)) {
      PairGeometry g;
      if (gas != nullptr) {
        // A pair of gases keeps no response, so only whether it is blocked is read: its
        // terms come by side (x's push is the lower particle's or its negation, and the
        // other's push the negation of x's, as the pair body adds them).
        pair_sides(f, x, o, range, g);
        if (g.blocked) return;
        const Vec2 push{gas->push_x, gas->push_y};
        mine->load += gas->load_x;
        mine->acc += push;
        if (home == own) {
          f.load[o] += gas->load_o;
          add_push(f, o, -push);
          return;
        }
        terms[crossing_list(own, home) - lists].push({o, -push, gas->load_o});
        ++crossing_count;
        band.first_target = std::min(band.first_target, home);
        return;
      }
      pair_geometry(f, x, o, range, g);
      if (g.blocked) return;
      const PairTerms t = force_terms(f, g);
      if (home == own) {
        f.load[g.lo] += t.load_lo;
        add_push(f, g.lo, t.push_lo);
        f.load[g.hi] += t.load_hi;
        add_push(f, g.hi, -t.push_hi);
        if (!g.both_gas) kept.push({g.lo, g.hi, g.direction, g.weight});
        return;
      }
      // x's side is added here; its partner's is kept for the partner's band.
      RunBlocks<FluidCrossing>::Writer& there =
          terms[crossing_list(own, home) - lists];
      const uint32_t responds = g.both_gas ? 0u : FLUID_CROSSING_RESPONDS;
      const bool lo_here = g.lo == x.entry;
      if (lo_here) {
        f.load[g.lo] += t.load_lo;
        add_push(f, g.lo, t.push_lo);
        there.push({g.hi | responds, -t.push_hi, t.load_hi});
        if (responds != 0) there.push({g.lo, g.direction, g.weight});
      } else {
        there.push({g.lo | responds, t.push_lo, t.load_lo});
        if (responds != 0) there.push({g.hi, g.direction, g.weight});
        f.load[g.hi] += t.load_hi;
        add_push(f, g.hi, -t.push_hi);
      }
      ++crossing_count;
      band.first_target = std::min(band.first_target, home);
      if (!g.both_gas) {
        kept.push({g.lo | (lo_here ? 0u : RESPONSE_ELSEWHERE),
                   g.hi | (lo_here ? RESPONSE_ELSEWHERE : 0u), g.direction, g.weight});
      }
    });
    band.crossing_count = crossing_count;
  };
  // Band a takes the terms the later bands kept for its entries, in band order, once its
  // own walk and theirs are done. Each kept term gives at most one response.
  auto merge_band = [&](std::size_t a) {
    RunBlocks<FluidResponsePair>::Writer kept(crossing_responses, a);
    // The entries of band a, whose slots follow each other: the lists of bands further back
    // hold terms for other bands too.
    const FluidBand& band = w.fluid_bands[a];
    const uint32_t first = band.begin < band.end ? f.cell_slot[w.fluid_cell_order[band.begin]] : 0;
    const uint32_t last = band.begin < band.end ? slot_end(f, w.fluid_cell_order[band.end - 1]) : 0;
    for (std::size_t b = a + 1; b < band_count; ++b) {
      if (w.fluid_bands[b].first_target > a) continue;
      const bool whole = b - a < CROSSING_LISTS;
      uint32_t entry = 0;  // of the term whose pair item comes next
      bool pair_next = false, taken = false;
      crossings.for_each(crossing_list(b, a), [&](const FluidCrossing& c) {
        if (pair_next) {
          pair_next = false;
          if (!taken) return;
          const uint32_t other = c.entry;
          const bool low = f.particles[entry] < f.particles[other];
          const uint32_t lo = low ? entry : other | RESPONSE_ELSEWHERE;
          const uint32_t hi = low ? other | RESPONSE_ELSEWHERE : entry;
          // Stored field by field (see RunBlocks' place): the pair comes from two terms.
          FluidResponsePair* r = kept.place();
          if (r == nullptr) return;
          r->first = lo;
          r->second = hi;
          r->direction = c.push;
          r->weight = c.load;
          return;
        }
        entry = c.entry & ~FLUID_CROSSING_RESPONDS;
        pair_next = (c.entry & FLUID_CROSSING_RESPONDS) != 0;
        taken = whole || (entry >= first && entry < last);
        if (!taken) return;
        f.load[entry] += c.load;
        add_push(f, entry, c.push);
      });
    }
  };
  // Should a store run out, the walk runs again (each band's walk starts its sums afresh).
  for (;;) {
    responses.begin_pass(band_count);
    crossings.begin_pass(band_count * CROSSING_LISTS);
    crossing_responses.begin_pass(band_count,
                                  crossed / RunBlocks<FluidResponsePair>::BLOCK + band_count);
    if (shared_pass) {
      walk_and_merge_on_pool(w, band_count, walk_band, merge_band);
    } else {
      for_each_item(band_count, on_pool, walk_band, 1);
      for_each_item(band_count, on_pool, merge_band, 1);
    }
    crossed = 0;
    for (std::size_t b = 0; b < band_count; ++b) crossed += w.fluid_bands[b].crossing_count;
    const bool short_of_responses = responses.end_pass();
    const bool short_of_terms = crossings.end_pass();
    if (!crossing_responses.end_pass() && !short_of_responses && !short_of_terms) break;
  }
  uint64_t count = 0;
  for (std::size_t b = 0; b < band_count; ++b) count += w.fluid_bands[b].pairs;
  w.fluid_pair_count = count;
  // Every pressure is summed now: the response pushes, each band into its own entries
  // (those its walk kept, then those of the later bands' terms), after which the band's
  // entries are done and `finish(e)` takes each of them.
  for_each_item(band_count, on_pool, [&](std::size_t b) {
    const FluidBand& band = w.fluid_bands[b];
    auto respond = [&](const FluidResponsePair& p) {
      const uint32_t lo = p.first & ~RESPONSE_ELSEWHERE, hi = p.second & ~RESPONSE_ELSEWHERE;
      Vec2 push_lo, push_hi;
      response_pushes(f, lo, hi, p.direction, p.weight, push_lo, push_hi);
      if ((p.first & RESPONSE_ELSEWHERE) == 0) add_push(f, lo, push_lo);
      if ((p.second & RESPONSE_ELSEWHERE) == 0) add_push(f, hi, -push_hi);
    };
    responses.for_each(b, respond);
    crossing_responses.for_each(b, respond);
    for (uint32_t r = band.begin; r < band.end; ++r) {
      const uint32_t c = w.fluid_cell_order[r];
      for (uint32_t e = f.cell_slot[c]; e < slot_end(f, c); ++e) finish(e);
    }
  }, 1);
}

// What the walk reads of a fluid particle: its kind's constants and its expansion, which
// follows its temperature.
FluidSample fluid_sample(const KindPhysics& k, float expansion) {
  FluidSample f;
  f.expansion = expansion;
  f.distance = k.repulsion_distance;
  f.mass = k.mass;
  f.strength = k.repulsion_strength;
  f.response = k.pressure_response;
  f.cohesion_distance = k.surface_tension_distance;
  f.cohesion_strength = k.surface_tension_strength;
  f.gas_near_distance = k.gas_near_distance;
  f.gas_mid_distance = k.gas_mid_distance;
  f.gas_close_strength = k.gas_close_strength;
  f.gas_mid_strength = k.gas_mid_strength;
  f.gas_exponential_rate = k.gas_exponential_rate;
  f.gas = k.gas;
  return f;
}

}  // namespace

// Whether the CPU fluid path lists the square walls' pushes with its fluids: without a GPU
// pass to read, they are found in the same runs of particles, which spares the pool a pass.
bool walls_with_fluids(const StepState& s) {
  return !s.fluid_submitted && square_walls(s.bounds);
}

void begin_fluid_listing(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  resize_with_headroom(w.fluid_listings, n);
  const std::size_t runs = fluid_listing_runs(n);
  if (walls_with_fluids(s)) prepare_run_lists(w.wall_push_runs, runs, w.wall_push_room);
  resize_with_headroom(w.fluid_run_summaries, runs);
  resize_with_headroom(w.fluid_run_starts, runs + 1);
  // Three places past the last: the walk's sifts read whole fours of slots (see
  // keep_within_range), and these lists hold the slots' particles and points.
  resize_with_headroom(w.fluid_staged_members, n + 3);
  resize_with_headroom(w.fluid_staged_points, n + 3);
}

// The expansions, and run r's fluid count and maxima; the run also lists its fluids and
// their points from its own first place, so the grid's inputs are filled from these lists
// without reading every particle record again. A maximum that starts at 0 and takes a value
// only when it is larger never takes a NaN, so the runs' maxima combine to the same bits as
// one pass in particle order would give.
// `thermal`: when the thermal stage took its samples this step, they hold every particle's
// expansion at the temperature this stage sees (no stage between the two changes a
// temperature), so it is read from there instead of worked out again.
void list_fluid_run(StepState& s, std::size_t r, const RepulsionSample* thermal) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  if (walls_with_fluids(s)) wall_push_run(s, r);
  // The maxima are kept as plain floats and taken by value: a summary record, or maxima
  // taken by reference into a sample built whole, kept them in memory or packed in
  // integer registers for every fluid.
  float expansion_max = 0.0f, reach_max = 0.0f, liquid_reach_max = 0.0f;
  bool finite = true, gases_only = true, liquids_only = true;
  uint32_t fluids = 0;
  const std::size_t first = r * FLUID_LISTING_RUN;
  const std::size_t last = std::min(n, (r + 1) * FLUID_LISTING_RUN);
  for (std::size_t i = first; i < last; ++i) {
    const KindPhysics& k = kind_of(s, i);
    // A fluid particle's pressure is written once its sums are done; of the rest, only a
    // solid's or granular's pressure is measured elsewhere (see clear_unmeasured_pressure).
    if (!k.fluid) {
      if (!k.solid_or_granular) w.particles[i].pressure = 0.0f;
      continue;
    }
    w.fluid_staged_members[first + fluids] = static_cast<uint32_t>(i);
    w.fluid_staged_points[first + fluids] = w.particles[i].position;
    const float expansion = thermal != nullptr ? thermal[i].expansion
                                               : transition_proximity(k, w.particles[i].temperature);
    // fluid_sample's distances, read straight from the kind.
    const float distance = k.repulsion_distance;
    const float cohesion_distance = k.surface_tension_distance;
    w.fluid_listings[i] = {expansion, static_cast<uint8_t>(w.particles[i].held)};
    ++fluids;
    const float reach = std::max(distance, cohesion_distance);
    expansion_max = std::max(expansion_max, expansion);
    reach_max = std::max(reach_max, reach);
    finite = finite && std::isfinite(expansion) && std::isfinite(distance) &&
             std::isfinite(cohesion_distance);
    if (!k.gas) {
      liquid_reach_max = std::max(liquid_reach_max, reach);
      gases_only = false;
    } else {
      liquids_only = false;
    }
  }
  FluidRunSummary& sum = w.fluid_run_summaries[r];
  sum.expansion = expansion_max;
  sum.reach = reach_max;
  sum.liquid_reach = liquid_reach_max;
  sum.finite = finite;
  sum.gases_only = gases_only;
  sum.liquids_only = liquids_only;
  w.fluid_run_starts[r] = fluids;
}

namespace {

// The runs' maxima, combined in run order.
struct FluidBounds {
  float expansion = 0.0f, reach = 0.0f, liquid_reach = 0.0f;
  bool finite = true, gases_only = true, liquids_only = true;
};

FluidBounds fluid_bounds(const World& w, std::size_t runs) {
  FluidBounds b;
  for (std::size_t r = 0; r < runs; ++r) {
    const FluidRunSummary& sum = w.fluid_run_summaries[r];
    b.expansion = std::max(b.expansion, sum.expansion);
    b.reach = std::max(b.reach, sum.reach);
    b.liquid_reach = std::max(b.liquid_reach, sum.liquid_reach);
    b.finite = b.finite && sum.finite;
    b.gases_only = b.gases_only && sum.gases_only;
    b.liquids_only = b.liquids_only && sum.liquids_only;
  }
  return b;
}

// Fills the fluid grid's inputs (begun by place_fluid_listing) from the runs' lists, runs
// [from, to).
void fill_fluid_inputs(World& w, std::size_t from, std::size_t to) {
  SpatialGrid& grid = w.fluid_grid;
  for (std::size_t r = from; r < to; ++r) {
    const uint32_t first = w.fluid_run_starts[r], count = w.fluid_run_starts[r + 1] - first;
    const std::size_t staged = r * FLUID_LISTING_RUN;
    std::copy_n(w.fluid_staged_members.begin() + staged, count, grid.members.begin() + first);
    std::copy_n(w.fluid_staged_points.begin() + staged, count, grid.points.begin() + first);
    cells_of_points(&w.fluid_staged_points[staged], sizeof(Vec2), count, grid.cell_size,
                    grid.keys.data() + first);
  }
}

}  // namespace

std::size_t place_fluid_listing(StepState& s) {
  World& w = s.w;
  const std::size_t runs = fluid_listing_runs(w.particles.size());
  const std::size_t members = place_listing_runs(w.fluid_run_starts, runs);
  if (members == 0) return 0;
  const FluidBounds b = fluid_bounds(w, runs);
  w.fluid_cell_size =
      b.reach > 0.0f ? 2.0f * b.expansion + b.reach : w.kinds->max_fluid_distance + 0.65999997f;
  // The grid lists the fluid particles in particle order; every input is written before
  // the build.
  begin_grid_in_place(w.fluid_grid, w.fluid_cell_size, members, true);
  return members;
}

bool fluid_grid_builds_beside(std::size_t members) { return !grid_build_uses_pool(members); }

void build_fluid_grid_alone(World& w) {
  fill_fluid_inputs(w, 0, fluid_listing_runs(w.particles.size()));
  build_grid(w.fluid_grid);
}

namespace {

// Two bands per thread, so a thread held up elsewhere leaves less of the walk waiting. Not
// more: each more band's crossing terms cost more than the finer split gives back, and
// from four threads on, where a shared machine holds some threads up, the bands taken last
// are the smallest anyway (see fluid_band_share).
std::size_t fluid_band_count(std::size_t particles) {
  const int threads = particles >= PARALLEL_MIN_ITEMS ? pool_concurrency() : 1;
  return threads > 1 ? 2 * static_cast<std::size_t>(threads) : 1;
}

// The walk takes the cells in row order and lays out what it reads of each entry, and its
// running sums, in that order too, by slot, so that neighbouring cells of a row lie side
// by side. The staging lists, done with once the grid is built, hold the slots' particles
// and points. The running sums are left to the walk, which starts each band's from the
// accelerations.
std::size_t begin_fluid_layout(World& w) {
  const SpatialGrid& grid = w.fluid_grid;
  grid_cells_in_row_order(grid, w.fluid_cell_order);
  const std::size_t cells = w.fluid_cell_order.size();
  resize_with_headroom(w.fluid_cell_slot, cells);
  uint32_t slots = 0;
  for (std::size_t r = 0; r < cells; ++r) {
    const uint32_t c = w.fluid_cell_order[r];
    w.fluid_cell_slot[c] = slots;
    slots += grid.cell_start[c + 1] - grid.cell_start[c];
  }
  const std::size_t entries = grid.entries.size();
  resize_with_headroom(w.fluid_entry_reach, entries + 3);  // read in whole fours by the sifts
  resize_with_headroom(w.fluid_entry_samples, entries);
  resize_with_headroom(w.fluid_entry_acc, entries);
  resize_with_headroom(w.fluid_entry_load, entries);
  // The layout also weighs each cell for the cuts, from what the last walk met.
  resize_with_headroom(w.fluid_pairs_met, w.particles.size());
  const std::size_t blocks = (cells + WORK_BLOCK - 1) / WORK_BLOCK;
  resize_with_headroom(w.fluid_cell_work, cells);
  resize_with_headroom(w.fluid_block_work, blocks);
  return blocks;
}

// Lays out the cells of one block and sums their work (weighed only when the walk is cut
// into `bands` > 1).
void lay_out_fluid_block(const StepState& s, std::size_t block, std::size_t bands) {
  World& w = s.w;
  const SpatialGrid& grid = w.fluid_grid;
  const std::size_t cells = w.fluid_cell_order.size();
  uint64_t block_work = 0;
  const std::size_t last = std::min(cells, (block + 1) * WORK_BLOCK);
  for (std::size_t rank = block * WORK_BLOCK; rank < last; ++rank) {
    const uint32_t c = w.fluid_cell_order[rank];
    uint32_t slot = w.fluid_cell_slot[c];
    uint64_t pairs = 0;
    for (uint32_t e = grid.cell_start[c]; e < grid.cell_start[c + 1]; ++e, ++slot) {
      const uint32_t p = grid.entries[e];
      if (bands > 1) pairs += w.fluid_pairs_met[p];
      // The sample goes straight to its slot and the reach record takes its fields from
      // the kind: a sample kept whole for both was built on the stack and copied out.
      const KindPhysics& k = kind_of(s, p);
      const FluidListing listed = w.fluid_listings[p];
      const float expansion = listed.expansion;
      w.fluid_entry_samples[slot] = fluid_sample(k, expansion);
      FluidReach& reach = w.fluid_entry_reach[slot];
      reach.distance = k.repulsion_distance;
      reach.cohesion_distance = k.surface_tension_distance;
      reach.expansion = expansion;
      reach.gas = k.gas;
      reach.held = listed.held;
      reach.no_repulsion = repulsion_off(w, p);
      reach.bonded = p < w.bond_counts.size() && p < w.bond_slots.size() && w.bond_counts[p] != 0;
      w.fluid_staged_members[slot] = p;
      w.fluid_staged_points[slot] = grid.entry_points[e];
    }
    const uint64_t work = bands > 1 ? cell_work(grid, c, pairs) : 0;
    w.fluid_cell_work[rank] = work;
    block_work += work;
  }
  w.fluid_block_work[block] = block_work;
}

void cpu_fluid_path(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  const std::size_t runs = fluid_listing_runs(n);
  if (!s.fluid_listed) {
    begin_fluid_listing(s);
    const RepulsionSample* thermal = s.thermal_computed && w.repulsion_samples.size() == n
                                         ? w.repulsion_samples.data()
                                         : nullptr;
    for_each_item(runs, on_pool, [&](std::size_t r) { list_fluid_run(s, r, thermal); }, 1);
    place_fluid_listing(s);
  }
  if (walls_with_fluids(s)) add_wall_pushes(w, runs);
  if (w.fluid_run_starts[runs] == 0) {
    w.fluid_pair_count = 0;
    clear_grid(w.fluid_grid);
    return;
  }
  const FluidBounds fb = fluid_bounds(w, runs);
  SpatialGrid& grid = w.fluid_grid;
  if (!s.fluid_grid_built) {
    for_each_item(runs, on_pool, [&](std::size_t r) { fill_fluid_inputs(w, r, r + 1); }, 1);
    build_grid(grid);
  }
  const std::size_t bands = fluid_band_count(n);
  const std::size_t blocks = begin_fluid_layout(w);
  for_each_item(blocks, grid.entries.size() >= PARALLEL_MIN_ITEMS,
                [&](std::size_t block) { lay_out_fluid_block(s, block, bands); }, 1);
  FluidWalk walk = fluid_walk(w);
  walk.liquid_reach = fb.liquid_reach;
  walk.expansion = fb.expansion;
  walk.bounded = fb.finite && std::isfinite(walk.cell_size) && walk.cell_size > 0.0f;
  walk.gases_only = fb.gases_only;
  walk.liquids_only = fb.liquids_only;
  if (bands > 1) walk.pairs_met = w.fluid_pairs_met.data();
  // Every entry is a fluid, so a liquid is one that is not a gas; the entry's reach record
  // already holds both flags, which spares the finish a look into the kind table.
  // A held particle takes no push: its acceleration stays as it came (its entry's sum,
  // which took the pushes anyway, is dropped).
  walk_fluid_pairs(w, walk, bands, [&](uint32_t e) {
    const uint32_t p = w.fluid_staged_members[e];
    w.particles[p].pressure = w.fluid_entry_load[e];
    const FluidReach& reach = w.fluid_entry_reach[e];
    if (reach.held) return;
    Vec2 acc = w.fluid_entry_acc[e];
    if (!reach.gas) acc = limit_vector(acc, LIQUID_ACCELERATION_LIMIT);
    w.accelerations[p] = acc;
  });
}

// Applies the GPU results; false when the read-back failed (the pass is then dropped).
bool gpu_fluid_read_back(StepState& s) {
  World& w = s.w;
  for (std::size_t i = 0; i < w.particles.size(); ++i) clear_unmeasured_pressure(s, i);
  if (s.fluid_selected == 0) return true;
  std::string error;
  w.gpu_fluid_results.clear();
  if (!w.gpu_fluids.read_results(w.gpu_fluids.state, w.gpu_fluid_results, error)) {
    std::fprintf(stderr, "GPU fluid solver disabled: %s\n", error.c_str());
    if (w.gpu_fluids.disable != nullptr) w.gpu_fluids.disable(w.gpu_fluids.state);
    w.gpu_fluids = GpuFluidLink{};
    return false;
  }
  for (const FluidResult& r : w.gpu_fluid_results) {
    if (r.particle >= w.particles.size()) stop("GPU fluid result names no particle");
    Particle& p = w.particles[r.particle];
    p.pressure = r.value[2];
    Vec2& acc = w.accelerations[r.particle];
    acc += Vec2{r.value[0], r.value[1]};
    if (is_liquid(kind_of(s, r.particle)) && !p.held) acc = limit_vector(acc, LIQUID_ACCELERATION_LIMIT);
  }
  return true;
}

}  // namespace

void stage_walls_fluid(StepState& s) {
  if (!walls_with_fluids(s)) wall_push(s);
  if (s.fluid_submitted && gpu_fluid_read_back(s)) return;
  cpu_fluid_path(s);
}

}  // namespace sorvane
