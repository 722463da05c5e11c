// Stage "walls_fluid": the soft push back from the walls of a walled canvas, then the
// fluid forces and pressures, from the GPU pass submitted in stage 1 or from the CPU pair
// path: the fluid particles are listed in a grid, copied into its entry order, walked
// pair by pair in a force pass and then a pressure-response pass, and written back.
// The CPU path has two forms with the same bits: a serial walk that meets each pair once
// and adds it into both entries, and a pooled one in which each entry works out its own
// side of all its pairs; the pool takes the second when it has enough threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/stop.h"
#include "simulation/grid_inputs.h"
#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"

namespace sorvane {

namespace {

constexpr float WALL_ZONE = 1.1f;
constexpr float WALL_PUSH = 4.0f;
constexpr float FLUID_PAIR_LIMIT = 240.0f;
constexpr float LIQUID_ACCELERATION_LIMIT = 300.0f;
constexpr float MIXED_STRENGTH = 3000.0f;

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
  // Each particle's push depends on it alone, so the pushes are found on the pool, run by
  // run; only each pushed particle's random factor is drawn on one thread, in particle
  // order, from the one random stream.
  const float hw = b.half_width, hh = b.half_height;
  const std::size_t runs = listing_runs(n);
  prepare_run_lists(w.wall_push_runs, runs, w.wall_push_room);
  for_each_item(runs, on_pool, [&](std::size_t r) {
    std::vector<WallPush>& list = w.wall_push_runs[r];
    list.clear();
    const std::size_t last = std::min(n, (r + 1) * LISTING_RUN);
    for (std::size_t i = r * LISTING_RUN; i < last; ++i) {
      const Particle& p = w.particles[i];
      if (p.held || kind_of(s, i).gas) continue;
      const float x = p.position.x, y = p.position.y;
      const float gaps[4] = {x + hw - WALL_MARGIN, hw - WALL_MARGIN - x, y + hh - WALL_MARGIN,
                             hh - WALL_MARGIN - y};
      const Vec2 away[4] = {{1.0f, 0.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}};
      Vec2 push{0.0f, 0.0f};
      for (int k = 0; k < 4; ++k) {
        if (gaps[k] < WALL_ZONE) {
          push += away[k] * (std::max(1.0f - std::max(gaps[k], 0.0f) / WALL_ZONE, 0.0f) * WALL_PUSH);
        }
      }
      if (push.x != 0.0f || push.y != 0.0f) list.push_back({static_cast<uint32_t>(i), push});
    }
  }, 1);
  for (std::size_t r = 0; r < runs; ++r) {
    for (const WallPush& p : w.wall_push_runs[r]) {
      float u = rng_unit(w.rng);
      w.accelerations[p.particle] += p.push * (0.9f + 0.2f * u);
    }
  }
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

float pair_magnitude(const FluidSample& a, const FluidSample& b, const FluidPair& pair) {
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

// What both walks read and write, by fluid-grid entry: the entries' compact reach
// records, points, particles and samples side by side, and the running sums.
struct FluidWalk {
  const World* w = nullptr;
  const FluidReach* reach = nullptr;
  const Vec2* points = nullptr;
  const uint32_t* particles = nullptr;
  const FluidSample* samples = nullptr;
  const uint32_t* cell_start = nullptr;
  const uint32_t* around = nullptr;
  const CellKey* cell_keys = nullptr;
  Vec2* acc = nullptr;
  float* load = nullptr;
  uint32_t mask = 0;
  float strength = 0.0f;
  float cell_size = 1.0f;
  // Bounds on any pair's range (see `reach_bounds`); `bounded` is false when a sample is
  // not finite, and then every neighbour cell is searched.
  float liquid_reach = 0.0f;     // the largest distance or cohesion distance of a liquid
  float liquid_distance = 0.0f;  // the largest distance of a liquid
  float expansion = 0.0f;        // the largest expansion
  bool bounded = false;
};

// Upper bounds on the ranges of entry x's pairs, over all partners and over the partners
// the pressure-response pass keeps. A pair's range is its kinds' distance plus both
// expansions, the distance being one of the two sides' distances or cohesion distances,
// a gas partner's only when both are gases; a little is added for rounding.
void reach_bounds(const FluidWalk& f, const FluidReach& x, float& all, float& response) {
  const float pad = 1.0001f;
  const float own = std::max(x.distance, x.cohesion_distance);
  all = (std::max(own, f.liquid_reach) + x.expansion + f.expansion) * pad + 1e-5f;
  // Pairs of two gases take no part in the pressure response.
  response = x.gas ? (f.liquid_distance + x.expansion + f.expansion) * pad + 1e-5f : all;
}

// Whether neighbour cell k (0..8) of the cell `home` may hold a point within `reach` of
// p: the gap from p to that cell's box, less a slack for the rounding of the cell
// boundaries, is measured against the reach. A NaN anywhere keeps the cell.
bool cell_in_reach(const FluidWalk& f, const CellKey& home, Vec2 p, int k, float reach) {
  const float s = f.cell_size;
  const float slack = 1e-4f * s + 1e-5f * (std::fabs(p.x) + std::fabs(p.y));
  const int dx = k % 3 - 1, dy = k / 3 - 1;
  const float x0 = static_cast<float>(home.x) * s, y0 = static_cast<float>(home.y) * s;
  float gx = dx < 0 ? p.x - x0 : (dx > 0 ? x0 + s - p.x : 0.0f);
  float gy = dy < 0 ? p.y - y0 : (dy > 0 ? y0 + s - p.y : 0.0f);
  gx = std::max(gx - slack, 0.0f);
  gy = std::max(gy - slack, 0.0f);
  return !(gx * gx + gy * gy >= reach * reach);
}

FluidWalk fluid_walk(World& w) {
  FluidWalk f;
  f.w = &w;
  f.reach = w.fluid_entry_reach.data();
  f.points = w.fluid_grid.entry_points.data();
  f.particles = w.fluid_grid.entries.data();
  f.samples = w.fluid_entry_samples.data();
  f.cell_start = w.fluid_grid.cell_start.data();
  f.around = w.fluid_grid.around.data();
  f.acc = w.fluid_entry_acc.data();
  f.load = w.fluid_entry_load.data();
  f.cell_keys = w.fluid_grid.cell_keys.data();
  f.mask = sampling_mask(w);
  f.strength = std::max(w.material_repulsion_strength, 0.0f);
  f.cell_size = w.fluid_grid.cell_size;
  return f;
}

// The geometry of a candidate pair of entries, always taken from the entry of the lower
// particle index (`lo`) towards the other (`hi`), whichever side asks: both walks meet
// every pair through the same arithmetic, so its terms have the same bits from either.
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

// The rest of the geometry of a pair that passed `candidate`.
[[gnu::always_inline]] inline void pair_geometry(const FluidWalk& f, const WalkEntry& x,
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
  if (g.blocked) return;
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

// Calls `act(o, range)` for each candidate pair of x among entries [begin, end), in order.
// The run is sifted in blocks first, so the unpredictable range test does not branch.
template <typename Act>
[[gnu::always_inline]] inline void for_each_candidate(const FluidWalk& f, const WalkEntry& x,
                                                      uint32_t begin, uint32_t end, Act&& act) {
  constexpr uint32_t BLOCK = 64;
  uint32_t found[BLOCK];
  float ranges[BLOCK];
  for (uint32_t from = begin; from < end; from += BLOCK) {
    const uint32_t to = std::min(end, from + BLOCK);
    uint32_t count = 0;
    for (uint32_t o = from; o < to; ++o) {
      float range;
      const bool in = candidate(f, x, o, range);
      found[count] = o;
      ranges[count] = range;
      count += in ? 1u : 0u;
    }
    for (uint32_t k = 0; k < count; ++k) act(found[k], ranges[k]);
  }
}

// The candidates of x (entry e) in neighbour cell n, k its place among the 3 x 3 around
// e's cell: the entry itself sits in its own cell's list, so there the runs before and
// after it.
template <typename Act>
[[gnu::always_inline]] inline void for_each_neighbour_candidate(const FluidWalk& f, const WalkEntry& x,
                                                                uint32_t e, uint32_t n, int k,
                                                                Act&& act) {
  if (k == 4) {
    for_each_candidate(f, x, f.cell_start[n], e, act);
    for_each_candidate(f, x, e + 1, f.cell_start[n + 1], act);
  } else {
    for_each_candidate(f, x, f.cell_start[n], f.cell_start[n + 1], act);
  }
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
  pair.cohesive = sa.cohesion_distance > 0.0f && sb.cohesion_distance > 0.0f;
  const Vec2 force = limit_vector(g.direction * (pair_magnitude(sa, sb, pair) * f.strength),
                                  FLUID_PAIR_LIMIT);
  float scale_a, scale_b;
  pair_scales(sa, sb, scale_a, scale_b);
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

void add_push(const FluidWalk& f, uint32_t e, Vec2 push) {
  if (!f.reach[e].held) f.acc[e] += push;
}

// Both forms leave every entry's sums with the same additions in the same order: its
// partners cell by cell through its 3 x 3 neighbourhood (rows from below, each from the
// left), each cell's list in order. The serial form meets each pair once by walking the
// cells row by row from below: a cell pairs each of its entries with the four cells
// behind it (below and to the left) and with the entries before it in its own list. An
// entry then hears from the cells behind it and its own cell while its cell is walked,
// in neighbourhood order, and from the four cells ahead of it later, as they are walked,
// in the same order (see grid_cells_in_row_order).
template <typename Visit>
void for_each_pair_in_row_order(const World& w, const FluidWalk& f, Visit&& visit) {
  for (uint32_t c : w.fluid_cell_order) {
    const uint32_t first = f.cell_start[c], end = f.cell_start[c + 1];
    const uint32_t* around = f.around + static_cast<std::size_t>(c) * 9;
    for (uint32_t e = first; e < end; ++e) {
      const WalkEntry x = walk_entry(f, e);
      float reach = 0.0f, response_reach = 0.0f;
      reach_bounds(f, x.reach, reach, response_reach);
      for (int k = 0; k < 4; ++k) {
        const uint32_t n = around[k];
        if (n == NO_CELL) continue;
        if (f.bounded && !cell_in_reach(f, f.cell_keys[c], x.point, k, reach)) continue;
        for_each_candidate(f, x, f.cell_start[n], f.cell_start[n + 1],
                           [&](uint32_t o, float range) { visit(x, o, range); });
      }
      for_each_candidate(f, x, first, e, [&](uint32_t o, float range) { visit(x, o, range); });
    }
  }
}

// The serial form: each pair once, adding into both entries. The pairs the
// pressure-response pass needs are kept for it in walk order.
void scatter_fluid_passes(World& w, const FluidWalk& f) {
  grid_cells_in_row_order(w.fluid_grid, w.fluid_cell_order);
  w.fluid_response_pairs.clear();
  uint64_t count = 0;
  for_each_pair_in_row_order(w, f, [&](const WalkEntry& x, uint32_t o, float range) {
    ++count;
    PairGeometry g;
    pair_geometry(f, x, o, range, g);
    if (g.blocked) return;
    const PairTerms t = force_terms(f, g);
    f.load[g.lo] += t.load_lo;
    f.load[g.hi] += t.load_hi;
    add_push(f, g.lo, t.push_lo);
    add_push(f, g.hi, -t.push_hi);
    if (!g.both_gas) w.fluid_response_pairs.push_back({g.lo, g.hi, g.direction, g.weight});
  });
  w.fluid_pair_count = count;
  for (const FluidResponsePair& p : w.fluid_response_pairs) {
    Vec2 push_lo, push_hi;
    response_pushes(f, p.first, p.second, p.direction, p.weight, push_lo, push_hi);
    add_push(f, p.first, push_lo);
    add_push(f, p.second, -push_hi);
  }
}

// The pooled form: every entry walks its whole neighbourhood and sums its own side of
// each pair, so a pair is worked out twice, once for each side, unless both its entries
// lie in one cell (the cell's item then works it out once for both). A cell is one item; the first pass also counts the cell's candidate pairs (each seen
// from both sides) and whether any of them takes part in the pressure response, and keeps
// each entry's response partners in the order met, so the pressure-response pass need not
// search again. A cell whose partners do not fit (a crowd, or the shared room of a pass
// that asked for more than the last) is searched again instead: the same pairs in the
// same order, so the same bits.
// A pair of two entries of one cell, as the earlier entry left it for the later one. No
// initializers, as with FluidLink.
enum : uint8_t { OWN_NONE, OWN_BLOCKED, OWN_ACTING };
struct OwnPair {
  Vec2 push_lo, push_hi;
  Vec2 direction;
  float load_lo, load_hi;
  float weight;
  uint8_t state;
  uint8_t both_gas;
};
constexpr uint32_t OWN_ENTRIES = 32;  // cells with more entries work their pairs out twice
constexpr uint32_t OWN_PAIRS = OWN_ENTRIES * (OWN_ENTRIES - 1) / 2;
// The place of the pair of a cell's entries `later` and `earlier` (local, earlier < later).
inline uint32_t own_slot(uint32_t later, uint32_t earlier) {
  return later * (later - 1) / 2 + earlier;
}

constexpr uint32_t LINK_LOW = 0x80000000u;   // in FluidLink::other: this entry is the lower
constexpr uint32_t CELL_LINKS = 1024;        // a cell's links held on the stack before placing

void gather_fluid_passes(World& w, const FluidWalk& f) {
  const std::size_t cells = grid_cell_count(w.fluid_grid);
  resize_with_headroom(w.fluid_cell_pairs, cells);
  resize_with_headroom(w.fluid_cell_responds, cells);
  resize_with_headroom(w.fluid_cell_links, cells);
  resize_with_headroom(w.fluid_entry_links, w.fluid_grid.entries.size());
  // The room follows the last pass's demand, with some to spare.
  if (w.fluid_links.size() < w.fluid_links_wanted) {
    resize_with_headroom(w.fluid_links, w.fluid_links_wanted + w.fluid_links_wanted / 4);
  }
  const std::size_t room = w.fluid_links.size();
  std::atomic<std::size_t> placed{0};
  FluidLink* links = w.fluid_links.data();
  uint32_t* entry_links = w.fluid_entry_links.data();
  const bool on_pool = cells > 1;
  for_each_item(cells, on_pool, [&](std::size_t c) {
    const uint32_t* around = f.around + c * 9;
    uint32_t pairs = 0;
    bool responds = false;
    FluidLink kept[CELL_LINKS];
    uint32_t kept_count = 0;
    const uint32_t first = f.cell_start[c], end = f.cell_start[c + 1];
    // Pairs within the cell are met from both sides in this item: the earlier entry works
    // them out and leaves them here for the later one.
    OwnPair own[OWN_PAIRS];
    const bool shared_own = end - first <= OWN_ENTRIES;
    for (uint32_t e = first; e < end; ++e) {
      const WalkEntry x = walk_entry(f, e);
      Vec2 acc = f.acc[e];
      float load = 0.0f;
      const bool held = x.reach.held;
      uint32_t own_links = 0;
      float reach = 0.0f, response_reach = 0.0f;
      reach_bounds(f, x.reach, reach, response_reach);
      // An acting pair's terms into this entry's sums (and its link).
      auto apply = [&](uint32_t o, bool e_low, bool both_gas, const PairTerms& t,
                       Vec2 direction, float weight) {
        responds = responds || !both_gas;
        if (e_low) {
          load += t.load_lo;
          if (!held) acc += t.push_lo;
        } else {
          load += t.load_hi;
          if (!held) acc -= t.push_hi;
        }
        // A held entry takes no response push: nothing to keep for it.
        if (held || both_gas) return;
        if (kept_count < CELL_LINKS) {
          kept[kept_count] = {o | (e_low ? LINK_LOW : 0u), weight, direction};
        }
        ++kept_count;
        ++own_links;
      };
      const uint32_t x_local = e - first;
      for (int k = 0; k < 9; ++k) {
        const uint32_t n = around[k];
        if (n == NO_CELL) continue;
        if (k != 4 && f.bounded && !cell_in_reach(f, f.cell_keys[c], x.point, k, reach)) continue;
        if (k == 4 && shared_own) {
          // The earlier entries' pairs with this one were worked out when they were walked.
          for (uint32_t o = first; o < e; ++o) {
            const OwnPair& p = own[own_slot(x_local, o - first)];
            if (p.state == OWN_NONE) continue;
            ++pairs;
            if (p.state == OWN_BLOCKED) continue;
            apply(o, f.particles[e] < f.particles[o], p.both_gas != 0,
                  PairTerms{p.push_lo, p.push_hi, p.load_lo, p.load_hi}, p.direction, p.weight);
          }
          for (uint32_t o = e + 1; o < end; ++o) own[own_slot(o - first, x_local)].state = OWN_NONE;
          for_each_candidate(f, x, e + 1, end, [&](uint32_t o, float range) {
            ++pairs;
            PairGeometry g;
            pair_geometry(f, x, o, range, g);
            OwnPair& p = own[own_slot(o - first, x_local)];
            if (g.blocked) {
              p.state = OWN_BLOCKED;
              return;
            }
            const PairTerms t = force_terms(f, g);
            p.state = OWN_ACTING;
            p.both_gas = g.both_gas ? 1 : 0;
            p.push_lo = t.push_lo;
            p.push_hi = t.push_hi;
            p.load_lo = t.load_lo;
            p.load_hi = t.load_hi;
            p.direction = g.direction;
            p.weight = g.weight;
            apply(o, g.lo == e, g.both_gas, t, g.direction, g.weight);
          });
          continue;
        }
        auto act = [&](uint32_t o, float range) {
          ++pairs;
          PairGeometry g;
          pair_geometry(f, x, o, range, g);
          if (g.blocked) return;
          apply(o, g.lo == e, g.both_gas, force_terms(f, g), g.direction, g.weight);
        };
        for_each_neighbour_candidate(f, x, e, n, k, act);
      }
      f.acc[e] = acc;
      f.load[e] = load;
      entry_links[e] = own_links;
    }
    w.fluid_cell_pairs[c] = pairs;
    w.fluid_cell_responds[c] = responds;
    uint32_t at = kept_count == 0 ? 0u : NO_CELL;
    if (kept_count > 0 && kept_count <= CELL_LINKS) {
      const std::size_t start = placed.fetch_add(kept_count, std::memory_order_relaxed);
      if (start + kept_count <= room) {
        std::copy(kept, kept + kept_count, links + start);
        at = static_cast<uint32_t>(start);
      }
    }
    w.fluid_cell_links[c] = at;
  }, 1);
  w.fluid_links_wanted = placed.load(std::memory_order_relaxed);
  uint64_t count = 0;
  bool responds = false;
  for (std::size_t c = 0; c < cells; ++c) {
    count += w.fluid_cell_pairs[c];
    responds = responds || w.fluid_cell_responds[c] != 0;
  }
  w.fluid_pair_count = count / 2;
  // Gases alone have no pressure-response pairs: then that pass adds nothing at all.
  if (!responds) return;
  for_each_item(cells, on_pool, [&](std::size_t c) {
    if (w.fluid_cell_links[c] != NO_CELL) {
      const FluidLink* link = links + w.fluid_cell_links[c];
      for (uint32_t e = f.cell_start[c]; e < f.cell_start[c + 1]; ++e) {
        const uint32_t count = entry_links[e];
        if (count == 0) continue;
        Vec2 acc = f.acc[e];
        for (uint32_t k = 0; k < count; ++k) {
          const FluidLink& l = link[k];
          const uint32_t o = l.other & ~LINK_LOW;
          Vec2 push_lo, push_hi;
          if ((l.other & LINK_LOW) != 0) {
            response_pushes(f, e, o, l.direction, l.weight, push_lo, push_hi);
            acc += push_lo;
          } else {
            response_pushes(f, o, e, l.direction, l.weight, push_lo, push_hi);
            acc -= push_hi;
          }
        }
        link += count;
        f.acc[e] = acc;
      }
      return;
    }
    const uint32_t* around = f.around + c * 9;
    for (uint32_t e = f.cell_start[c]; e < f.cell_start[c + 1]; ++e) {
      if (f.reach[e].held) continue;
      const WalkEntry x = walk_entry(f, e);
      Vec2 acc = f.acc[e];
      float reach = 0.0f, response_reach = 0.0f;
      reach_bounds(f, x.reach, reach, response_reach);
      for (int k = 0; k < 9; ++k) {
        const uint32_t n = around[k];
        if (n == NO_CELL) continue;
        if (k != 4 && f.bounded &&
            !cell_in_reach(f, f.cell_keys[c], x.point, k, response_reach)) {
          continue;
        }
        auto act = [&](uint32_t o, float range) {
          PairGeometry g;
          pair_geometry(f, x, o, range, g);
          if (g.blocked || g.both_gas) return;
          Vec2 push_lo, push_hi;
          response_pushes(f, g.lo, g.hi, g.direction, g.weight, push_lo, push_hi);
          if (g.lo == e) {
            acc += push_lo;
          } else {
            acc -= push_hi;
          }
        };
        for_each_neighbour_candidate(f, x, e, n, k, act);
      }
      f.acc[e] = acc;
    }
  }, 1);
}

void cpu_fluid_path(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  w.fluid_samples.resize(n);
  const std::size_t runs = listing_runs(n);
  resize_with_headroom(w.fluid_run_summaries, runs);
  resize_with_headroom(w.fluid_run_starts, runs + 1);
  // The samples, and each run's fluid count and maxima. A maximum that starts at 0 and
  // takes a value only when it is larger never takes a NaN, so the runs' maxima combine
  // to the same bits as one pass in particle order would give.
  for_each_item(runs, on_pool, [&](std::size_t r) {
    FluidRunSummary sum;
    uint32_t fluids = 0;
    const std::size_t last = std::min(n, (r + 1) * LISTING_RUN);
    for (std::size_t i = r * LISTING_RUN; i < last; ++i) {
      const KindPhysics& k = kind_of(s, i);
      // A fluid particle's pressure is written once its sums are done.
      // Only the fluids' samples are read.
      if (!k.fluid) {
        clear_unmeasured_pressure(s, i);
        continue;
      }
      FluidSample& f = w.fluid_samples[i];
      f.expansion = transition_proximity(k, w.particles[i].temperature);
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
      ++fluids;
      sum.expansion = std::max(sum.expansion, f.expansion);
      sum.reach = std::max(sum.reach, std::max(f.distance, f.cohesion_distance));
      sum.finite = sum.finite && std::isfinite(f.expansion) && std::isfinite(f.distance) &&
                   std::isfinite(f.cohesion_distance);
      if (!f.gas) {
        sum.liquid_reach = std::max(sum.liquid_reach, std::max(f.distance, f.cohesion_distance));
        sum.liquid_distance = std::max(sum.liquid_distance, f.distance);
      }
    }
    w.fluid_run_summaries[r] = sum;
    w.fluid_run_starts[r] = fluids;
  }, 1);
  float e_max = 0.0f, d_max = 0.0f, liquid_reach = 0.0f, liquid_distance = 0.0f;
  bool finite = true;
  for (std::size_t r = 0; r < runs; ++r) {
    const FluidRunSummary& sum = w.fluid_run_summaries[r];
    e_max = std::max(e_max, sum.expansion);
    d_max = std::max(d_max, sum.reach);
    liquid_reach = std::max(liquid_reach, sum.liquid_reach);
    liquid_distance = std::max(liquid_distance, sum.liquid_distance);
    finite = finite && sum.finite;
  }
  if (place_listing_runs(w.fluid_run_starts, runs) == 0) {
    w.fluid_samples.clear();
    w.fluid_pair_count = 0;
    clear_grid(w.fluid_grid);
    return;
  }
  w.fluid_cell_size = d_max > 0.0f ? 2.0f * e_max + d_max : w.kinds->max_fluid_distance + 0.65999997f;
  // The grid lists the fluid particles in particle order.
  SpatialGrid& grid = w.fluid_grid;
  begin_grid(grid, w.fluid_cell_size);
  fill_listing_runs(
      grid, n, on_pool, w.fluid_run_starts, [&](std::size_t i) { return kind_of(s, i).fluid; },
      [&](std::size_t i) { return w.particles[i].position; });
  build_grid(grid);
  // Everything the walks read of a particle, and its running sums, in entry order.
  const std::size_t entries = w.fluid_grid.entries.size();
  resize_with_headroom(w.fluid_entry_reach, entries);
  resize_with_headroom(w.fluid_entry_samples, entries);
  resize_with_headroom(w.fluid_entry_acc, entries);
  resize_with_headroom(w.fluid_entry_load, entries);
  for_each_particle(entries, [&](std::size_t e) {
    const uint32_t p = w.fluid_grid.entries[e];
    const FluidSample& f = w.fluid_samples[p];
    FluidReach& r = w.fluid_entry_reach[e];
    r.distance = f.distance;
    r.cohesion_distance = f.cohesion_distance;
    r.expansion = f.expansion;
    r.gas = f.gas;
    r.held = w.particles[p].held;
    r.no_repulsion = repulsion_off(w, p);
    r.bonded = p < w.bond_counts.size() && p < w.bond_slots.size() && w.bond_counts[p] != 0;
    w.fluid_entry_samples[e] = f;
    w.fluid_entry_acc[e] = w.accelerations[p];
    w.fluid_entry_load[e] = 0.0f;
  });
  FluidWalk walk = fluid_walk(w);
  walk.liquid_reach = liquid_reach;
  walk.liquid_distance = liquid_distance;
  walk.expansion = e_max;
  walk.bounded = finite && std::isfinite(walk.cell_size) && walk.cell_size > 0.0f;
  if (gather_pays(n)) {
    gather_fluid_passes(w, walk);
  } else {
    scatter_fluid_passes(w, walk);
  }
  for_each_particle(entries, [&](std::size_t e) {
    const uint32_t p = w.fluid_grid.entries[e];
    Particle& particle = w.particles[p];
    particle.pressure = w.fluid_entry_load[e];
    Vec2 acc = w.fluid_entry_acc[e];
    if (!particle.held && is_liquid(kind_of(s, p))) acc = limit_vector(acc, LIQUID_ACCELERATION_LIMIT);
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
  wall_push(s);
  if (s.fluid_submitted && gpu_fluid_read_back(s)) return;
  cpu_fluid_path(s);
}

}  // namespace sorvane
