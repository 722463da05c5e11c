// Stage "gpu_submit_gravity_attraction": starts the GPU fluid pass early so it runs while
// the CPU works on stages 2 and 3, adds particle gravity (quadtree), the uniform or
// radial field (in the same pass that lists every particle for the main grid), numbers the
// main grid's cells anew (stage 2's samples then fill its lists) and adds kind-pair
// attraction.
#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "base/cpu_features.h"
#include "simulation/attraction_eight.h"
#include "simulation/grid_inputs.h"
#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"

namespace sorvane {

namespace {

void submit_gpu_fluids(StepState& s) {
  World& w = s.w;
  if (!w.gpu_fluid_forces || !gpu_fluids_present(w.gpu_fluids)) return;
  uint64_t count = 0;
  for (std::size_t i = 0; i < w.particles.size() && count < w.advanced.gpu_min_particles; ++i) {
    if (kind_of(s, i).fluid) ++count;
  }
  if (count < w.advanced.gpu_min_particles) return;
  FluidSubmission sub;
  sub.particles = w.particles;
  sub.mode = FluidMode::forces;
  sub.strength = w.material_repulsion_strength;
  sub.sampling_level = w.liquid_fidelity;
  sub.bond_slots = w.bond_slots;
  sub.bond_counts = w.bond_counts;
  sub.repulsion_disabled = w.repulsion_disabled;
  s.fluid_selected = w.gpu_fluids.submit(w.gpu_fluids.state, sub);
  s.fluid_submitted = true;
}

void particle_gravity(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  w.gravity_masses.resize(n);
  for (std::size_t i = 0; i < n; ++i) w.gravity_masses[i] = kind_of(s, i).mass;
  GravityTree& tree = w.gravity_tree;
  tree.opening_angle = w.advanced.gravity_opening_angle;
  std::span<const Particle> particles = w.particles;
  if (reset_gravity_root(tree, particles)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (gravity_takes_part(particles[i])) insert(tree, 0, i, particles, w.gravity_masses, 0);
    }
  }
  const float p = gravity_exponent(w.gravity_falloff);
  if (!tree.nodes.empty() && tree.nodes[0].total_mass > 0.0f) {
    if (!wraps(s.bounds)) {
      for (GravityNode& node : tree.nodes) node.force = {0.0f, 0.0f};
      interact(tree, 0, 0, p);
      push_down(tree, 0, {0.0f, 0.0f}, w.accelerations);
    } else {
      std::span<Vec2> acc = w.accelerations;
      const WorldBounds& bounds = s.bounds;
      for_each_particle(n, [&](std::size_t i) {
        if (gravity_takes_part(particles[i])) {
          acc[i] = force_at(tree, 0, i, particles[i].position, bounds, p);
        }
      });
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kind_of(s, i).affected_by_gravity) {
      w.accelerations[i] *= w.gravity_strength;
    } else {
      w.accelerations[i] = {0.0f, 0.0f};
    }
  }
}

constexpr std::size_t ENTRY_POINTS_POOL_MIN = 4 * PARALLEL_MIN_ITEMS;

}  // namespace

bool number_main_grid(StepState& s) {
  SpatialGrid& g = s.w.grid;
  const MovedPlacing moved =
      s.main_movers.empty() ? MovedPlacing::build : grid_begin_placing_moved(g, s.main_movers);
  if (moved == MovedPlacing::build) grid_begin_placing(g, true);
  return moved == MovedPlacing::renumber_members;
}

namespace {

// The uniform or radial field, and the main grid's inputs: both read every particle's
// record, so one pass over the records does both (the prepare stage's, when it could);
// the grid's cells are then numbered, its lists left to the buoyancy stage's samples.
void gravity_field_and_main_grid(StepState& s) {
  World& w = s.w;
  SpatialGrid& g = w.grid;
  const std::size_t n = w.particles.size();
  if (!s.main_inputs) {
    begin_every_particle_inputs(g, MAIN_CELL, n);
    for_each_particle(n, [&](std::size_t i) {
      const Particle& p = w.particles[i];
      set_every_particle_input(g, i, p.position, MAIN_CELL);
      add_gravity_field(s, i, p, w.accelerations[i]);
    });
  }
  if (s.main_lists_hold && n >= PARALLEL_MIN_ITEMS && n < ENTRY_POINTS_POOL_MIN) {
    // One copy of 8 bytes per particle, but each reads a point another core just wrote: on
    // this thread it kept the pool's threads waiting for some 30 us at 10,000 particles,
    // and a pass of its own costs a hand-over to every thread. Nothing reads the points
    // before the buoyancy stage's neighbour pass: its sample pass, which reads no grid,
    // copies them, each run a share of the entries.
    size_entry_points(g, g.entries.size());
    s.main_points_pending = true;
  } else if (s.main_lists_hold) {
    fill_entry_points(g, n >= ENTRY_POINTS_POOL_MIN);
  } else {
    // Only the numbering of the cells stays here. Filling the lists and linking the cells,
    // on this thread, kept the pool's threads waiting for some 70 us at 10,000 particles
    // (the keys and points were just written by other cores), and a pass of their own costs
    // a hand-over to every thread: the buoyancy stage's sample pass, which reads no grid
    // either, places each run's members and links a share of the cells. Where only a few
    // particles left their cells, the numbering follows from the lists as they stand, for
    // a fraction of numbering every particle's cell anew (some 75 us at 10,000 particles,
    // while the pool's threads wait): the bond passes after each impact heat move a few
    // bonded particles across cells in most substeps of a bonded world.
    // In a large world even that numbering (0.4-0.6 ms at 100,000 particles) would keep the
    // pool's threads waiting: it runs beside the buoyancy stage's sample pass instead, which
    // then places the members in a pass of its own.
    if (n >= ENTRY_POINTS_POOL_MIN) {
      s.main_numbering_pending = true;
      return;
    }
    // In a bonded world the break test's terms, which read no grid, are found on the pool
    // meanwhile (see find_keep_terms_early): found in stage 7, they took a pass of their own.
    if (keep_terms_early_due(s)) {
      side_by_side([&] { s.main_renumber_pending = number_main_grid(s); },
                   [&] { find_keep_terms_early(s); });
    } else {
      s.main_renumber_pending = number_main_grid(s);
    }
    s.main_placing_pending = true;
  }
}

// Particles per block when the attraction inputs are listed on the pool.
constexpr std::size_t INPUT_BLOCK = 512;
constexpr uint32_t NOT_ATTRACTING = UINT32_MAX;

// Each attracting kind's members (particle numbers, positions and cells) into its grid's
// inputs, in particle order, and the members of the leading kinds into attraction_members
// in particle order; each block also notes the box its members' cells fill per kind, for
// the kind's rows. The inputs are sized to the kinds' counts (w.kind_counts). A first
// pass counts each block's members per kind, the counts give each block its place in every
// kind's inputs, and a second pass writes them there, so every list comes out as one walk
// over the particles writes it; a large world runs both passes on the pool.
void list_attraction_inputs(StepState& s, std::size_t kinds, float cell) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const uint32_t* const kind = w.particle_kind_indices.data();
  // Columns: one per attracting kind, then one for the leading kinds' members. A block's
  // row holds where its members go in each column, and beside it where the next goes.
  assign_with_headroom(w.attraction_columns, kinds, NOT_ATTRACTING);
  uint32_t columns = 0;
  for (uint32_t k = 0; k < kinds; ++k) {
    if (w.attraction_kinds[k]) w.attraction_columns[k] = columns++;
  }
  const uint32_t lead = columns++;
  const std::size_t blocks = (n + INPUT_BLOCK - 1) / INPUT_BLOCK;
  const bool pooled = n >= PARALLEL_MIN_ITEMS;
  resize_with_headroom(w.attraction_block_places, blocks * 2 * columns);
  resize_with_headroom(w.attraction_block_boxes, blocks * columns);
  uint32_t* const places = w.attraction_block_places.data();
  CellBox* const boxes = w.attraction_block_boxes.data();
  const uint32_t* const column_of = w.attraction_columns.data();
  const uint8_t* const leads = w.attraction_lead_kinds.data();
  for_each_item(blocks, pooled, [&](std::size_t b) {
    uint32_t* const count = places + b * 2 * columns;
    std::fill(count, count + columns, 0u);
    const std::size_t last = std::min(n, (b + 1) * INPUT_BLOCK);
    for (std::size_t i = b * INPUT_BLOCK; i < last; ++i) {
      const uint32_t c = column_of[kind[i]];
      if (c == NOT_ATTRACTING) continue;
      ++count[c];
      count[lead] += leads[kind[i]];
    }
  }, 1);
  uint32_t lead_members = 0;
  for (uint32_t c = 0; c < columns; ++c) {
    uint32_t at = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      uint32_t* const row = places + b * 2 * columns;
      const uint32_t here = row[c];
      row[c] = at;
      row[columns + c] = at;
      at += here;
    }
    if (c == lead) lead_members = at;
  }
  resize_with_headroom(w.attraction_members, lead_members);
  std::vector<SpatialGrid>& grids = w.attraction_cells;
  for_each_item(blocks, pooled, [&](std::size_t b) {
    const uint32_t* const start = places + b * 2 * columns;
    uint32_t* const next = places + b * 2 * columns + columns;
    const std::size_t last = std::min(n, (b + 1) * INPUT_BLOCK);
    for (std::size_t i = b * INPUT_BLOCK; i < last; ++i) {
      const uint32_t k = kind[i];
      const uint32_t c = column_of[k];
      if (c == NOT_ATTRACTING) continue;
      // The grid keeps the positions in cell order, so the pair search reads them side by
      // side instead of from the scattered particle records.
      SpatialGrid& g = grids[k];
      const uint32_t m = next[c]++;
      g.members[m] = static_cast<uint32_t>(i);
      g.points[m] = w.particles[i].position;
      if (leads[k]) w.attraction_members[next[lead]++] = static_cast<uint32_t>(i);
    }
    for (uint32_t k = 0; k < kinds; ++k) {
      const uint32_t c = column_of[k];
      if (c == NOT_ATTRACTING || c == lead) continue;
      SpatialGrid& g = grids[k];
      const uint32_t count = next[c] - start[c];
      if (count != 0) {
        cells_of_points(g.points.data() + start[c], sizeof(Vec2), count, cell,
                        g.keys.data() + start[c]);
      }
      boxes[b * columns + c] = box_of(g.keys.data() + start[c], count);
    }
  }, 1);
}

// Whether a pair of the kinds whose bits (k % 64 for kind k) are set in `met` attracts.
bool kinds_met_attract(const KindTable& t, uint64_t met) {
  const std::size_t kinds = t.kinds.size();
  for (uint32_t k = 0; k < kinds; ++k) {
    if ((met >> (k & 63u) & 1u) == 0) continue;
    for (uint32_t m = 0; m < kinds; ++m) {
      const KindPairAttraction& a = attraction_pair(t, k, m);
      if ((met >> (m & 63u) & 1u) != 0 && a.present && a.strength != 0.0f) return true;
    }
  }
  return false;
}

bool attracts(const World& w, const KindTable& t, uint32_t k, uint32_t m) {
  const KindPairAttraction& a = attraction_pair(t, k, m);
  return a.present && a.strength != 0.0f && w.kind_counts[m] >= (m == k ? 2u : 1u);
}

// The pull of q on p as the walk from member p works it out (delta from p to q), or false
// when q is out of reach. Both the serial walk and the gather in its order call this with
// the same arguments, so they get the same bits.
[[gnu::always_inline]] inline bool attraction_force(Vec2 pos_p, Vec2 pos_q,
                                                   const KindPairAttraction& pa,
                                                   const WorldBounds& bounds, Vec2& force) {
  Vec2 delta = minimum_image_delta(pos_q, pos_p, bounds);
  float r2 = length_squared(delta);
  float d = pa.distance;
  if (!(r2 > 1e-6f && r2 < d * d)) return false;
  float len = std::sqrt(r2);
  float f = std::clamp(1.0f - len / d, 0.0f, 1.0f) * pa.strength;
  force = limit_vector(delta * (f / len), 240.0f);
  return true;
}

void apply_attraction_pair(StepState& s, std::size_t p, std::size_t q, Vec2 pos_p, Vec2 pos_q,
                           const KindPairAttraction& pa) {
  World& w = s.w;
  Vec2 force;
  if (!attraction_force(pos_p, pos_q, pa, s.bounds, force)) return;
  if (!w.particles[p].held) w.accelerations[p] += force / std::max(kind_of(s, p).mass, 0.001f);
  if (!w.particles[q].held) w.accelerations[q] -= force / std::max(kind_of(s, q).mass, 0.001f);
}

// Runs of entries of a kind's rows, in the rows' order, whose pulls on one particle are
// worked before any is taken: run g is entries [begin[g], end[g]).
struct IncomingRuns {
  static constexpr uint32_t CAPACITY = 32;
  uint32_t begin[CAPACITY];
  uint32_t end[CAPACITY];
};

// The pulls on x (at `pos`, of mass `mass`) from the listed runs' entries, eight at a time
// on processors with AVX2, handed to take(member, term) in entry order: each lane does
// attraction_force's operations on the member's turn in the same order (no fused
// multiply-add), then divides by the mass, so every term has the bits of the one at a time
// form. Only entries from member `lo` on, and below member `below`, are handed over (the
// caller checks its moving upper bound itself). The square roots and divisions of an
// entry wait on one another: eight side by side overlap them. Reads may run up to seven
// places past a run's last entry (the rows keep that room).
template <typename Take>
[[gnu::target("avx2")]] void incoming_pulls_wide(const AttractionRows& rows, const IncomingRuns& runs,
                                                 uint32_t count, Vec2 pos, uint32_t lo, uint32_t below,
                                                 float d, float strength, float mass, Take& take) {
  const float* const xs = rows.x.data();
  const float* const ys = rows.y.data();
  const uint32_t* const ids = rows.ids.data();
  const __m256 px = _mm256_set1_ps(pos.x), py = _mm256_set1_ps(pos.y);
  const AttractionEight law = attraction_eight(d, strength);
  const __m256 massv = _mm256_set1_ps(mass);
  // Members compare as unsigned numbers: both sides are offset by 2^31 for the signed compare.
  const __m256i sign = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m256i from = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int32_t>(lo)), sign);
  const __m256i under = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int32_t>(below)), sign);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  alignas(32) float tx_out[8], ty_out[8];
  alignas(32) uint32_t id_out[8];
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t end = runs.end[r];
    for (uint32_t e = runs.begin[r]; e < end; e += 8) {
      // The difference from the member to x, as attraction_force takes it.
      const __m256 dx = _mm256_sub_ps(px, _mm256_loadu_ps(xs + e));
      const __m256 dy = _mm256_sub_ps(py, _mm256_loadu_ps(ys + e));
      const __m256 q = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
      const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + e));
      const __m256i id_signed = _mm256_xor_si256(id, sign);
      const __m256i out = _mm256_or_si256(
          _mm256_cmpgt_epi32(from, id_signed),
          _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>(end - e) - 1)));
      const __m256i in = _mm256_andnot_si256(out, _mm256_cmpgt_epi32(under, id_signed));
      const __m256 near = attraction_eight_near(law, q);
      const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_and_ps(_mm256_castsi256_ps(in), near)));
      if (bits == 0) continue;
      __m256 tx, ty;
      attraction_eight_terms(law, dx, dy, q, bits, tx, ty);
      _mm256_store_ps(tx_out, _mm256_div_ps(tx, massv));
      _mm256_store_ps(ty_out, _mm256_div_ps(ty, massv));
      _mm256_store_si256(reinterpret_cast<__m256i*>(id_out), id);
      for (uint32_t left = bits; left != 0; left &= left - 1) {
        const uint32_t lane = static_cast<uint32_t>(__builtin_ctz(left));
        take(id_out[lane], Vec2{tx_out[lane], ty_out[lane]});
      }
    }
  }
}

bool wide_incoming_pulls() { return cpu_has_avx2(); }

// Particle x's share of the serial walk, added in the walk's order: the walk visits the
// members in index order, and x takes one pull from each earlier and each later member
// that reaches it, and its own turn's pulls in between. The pulls from other members are
// found from x's side (the pair table is symmetric, and a cell search finds every entry
// within reach either way round) and sorted by member. A bounded buffer holds them: when
// it fills, it keeps the lower half and the search goes on below that, and the next
// round picks up from there, so any number of pulls comes out in order without a heap.
void gather_in_walk_order(StepState& s, uint32_t x) {
  World& w = s.w;
  const KindTable& t = *w.kinds;
  const Particle& px = w.particles[x];
  const uint32_t k = w.particle_kind_indices[x];
  if (px.held || !w.attraction_kinds[k]) return;
  const Vec2 pos = px.position;
  // Out of reach of every member, and its own turn is skipped.
  if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) return;
  const float mass = std::max(kind_of(s, x).mass, 0.001f);
  const std::vector<AttractionPartner>& partners = w.attraction_partners[k];
  Vec2 acc = w.accelerations[x];
  auto own_turn = [&] {
    if (!w.attraction_lead_kinds[k]) return;
    for (const AttractionPartner& partner : partners) {
      const uint32_t b = partner.kind;
      if (b < k) continue;
      const KindPairAttraction& pa = attraction_pair(t, k, b);
      // The walk's turn of x pulls only the later members of its own kind. The pulls are
      // worked four at a time with the law's operations in the same order as
      // attraction_force's, and added one by one in the search's order.
      add_attraction_from_grid(w.attraction_cells[b], w.attraction_rows[b], b, pos, x,
                               b == k ? x : 0, pa.distance, pa.strength, mass, s.bounds, acc);
    }
  };
  // The pulls found, each named by a key: the member whose turn gives it in the high half,
  // its place in `terms` in the low. Sorting the keys sorts the pulls by member, and an
  // eight-byte key moves faster than the pull itself.
  constexpr std::size_t CAPACITY = 128;
  uint64_t keys[CAPACITY];
  Vec2 terms[CAPACITY];
  constexpr uint64_t PLACE = 0xFFFFFFFFu;
  bool own_done = false;
  uint64_t lo = 0;  // this round takes members from lo on
  const bool wide = wide_incoming_pulls();
  for (;;) {
    uint64_t limit = UINT64_MAX;  // ... and below limit
    std::size_t count = 0;
    // A member's pull on x, taken in the search's order.
    auto take = [&](uint32_t p, Vec2 term) {
      if (p >= limit) return;
      if (count == CAPACITY) {
        // Keep the lower half, moved to the front of `terms` in member order.
        std::sort(keys, keys + count);
        count = CAPACITY / 2;
        limit = keys[count] >> 32;
        Vec2 kept[CAPACITY / 2];
        for (std::size_t i = 0; i < count; ++i) {
          kept[i] = terms[keys[i] & PLACE];
          keys[i] = (keys[i] & ~PLACE) | i;
        }
        std::copy(kept, kept + count, terms);
        if (p >= limit) return;
      }
      keys[count] = (static_cast<uint64_t>(p) << 32) | count;
      terms[count] = term;
      ++count;
    };
    for (const AttractionPartner& partner : partners) {
      const uint32_t a = partner.kind;
      if (a > k || !w.attraction_lead_kinds[a]) continue;
      const KindPairAttraction& pa = attraction_pair(t, a, k);
      const AttractionRows& rows = w.attraction_rows[a];
      if (wide && rows.on) {
        // Members of x's own kind pull it before its turn only.
        const uint32_t below = a == k ? x : UINT32_MAX;
        IncomingRuns runs;
        uint32_t listed = 0;
        for_each_attraction_row(rows, pos, pa.distance, [&](uint32_t begin, uint32_t end) {
          if (listed == IncomingRuns::CAPACITY) {
            incoming_pulls_wide(rows, runs, listed, pos, static_cast<uint32_t>(lo), below, pa.distance,
                                pa.strength, mass, take);
            listed = 0;
          }
          runs.begin[listed] = begin;
          runs.end[listed] = end;
          ++listed;
        });
        incoming_pulls_wide(rows, runs, listed, pos, static_cast<uint32_t>(lo), below, pa.distance, pa.strength,
                            mass, take);
        continue;
      }
      for_each_attraction_entry(w.attraction_cells[a], rows, pos, pa.distance, a, s.bounds,
                                [&](uint32_t p, Vec2 at) {
        if (p < lo || p >= limit || (a == k && p >= x)) return;
        Vec2 force;
        if (!attraction_force(at, pos, pa, s.bounds, force)) return;
        take(p, force / mass);
      });
    }
    std::sort(keys, keys + count);
    // The sum stays in a register here: own_turn takes acc by reference, so acc itself
    // lives in memory, and each term would wait on a store and a load.
    Vec2 sum = acc;
    for (std::size_t i = 0; i < count; ++i) {
      if (!own_done && (keys[i] >> 32) > x) {
        acc = sum;
        own_turn();
        sum = acc;
        own_done = true;
      }
      sum -= terms[keys[i] & PLACE];
    }
    acc = sum;
    if (limit == UINT64_MAX) break;
    lo = limit;
  }
  if (!own_done) own_turn();
  w.accelerations[x] = acc;
}

void attraction(StepState& s) {
  World& w = s.w;
  const KindTable& t = *w.kinds;
  const float max_distance = t.max_attraction_distance;
  if (!(max_distance > 0.0f)) {
    for (SpatialGrid& g : w.attraction_cells) clear_grid(g);
    return;
  }
  const std::size_t n = w.particles.size();
  const std::size_t kinds = t.kinds.size();
  // Most worlds hold no two kinds that attract: the kinds the prepare pass met tell so
  // without a count over every particle.
  const bool counted = !s.kinds_met_known || kinds_met_attract(t, s.kinds_met.load(std::memory_order_relaxed));
  if (counted) count_kinds(w, kinds);
  w.attraction_kinds.assign(kinds, 0);
  w.attraction_lead_kinds.assign(kinds, 0);
  float reach = 0.0f;
  bool any = false;
  for (uint32_t k = 0; k < kinds && counted; ++k) {
    if (w.kind_counts[k] == 0) continue;
    for (uint32_t m = 0; m < kinds; ++m) {
      if (!attracts(w, t, k, m)) continue;
      any = true;
      w.attraction_kinds[k] = 1;
      if (m >= k) w.attraction_lead_kinds[k] = 1;
      reach = std::max(reach, attraction_pair(t, k, m).distance);
    }
  }
  // The cells follow the longest reach among the pairs that attract in this world, not
  // the longest in the whole table: one far-reaching kind that is absent would otherwise
  // make cells so wide that every particle reads most of the world. Any cell size finds
  // the same partners; only the order in which a particle's terms add up follows it.
  const float cell = std::max(std::min(reach, max_distance) / 3.0f, 0.44f);
  w.attraction_members.clear();
  w.attraction_cells.resize(kinds);  // sized with the world; only a new table grows it
  // An attracting kind's inputs are written in place, its member count known, and every
  // element is written by the listing below: emptying them first would only have them
  // filled with zeros again on the way back to their size.
  for (uint32_t k = 0; k < kinds; ++k) {
    SpatialGrid& g = w.attraction_cells[k];
    if (w.attraction_kinds[k]) {
      begin_grid_in_place(g, cell, w.kind_counts[k], true);
    } else {
      begin_grid(g, cell);
    }
  }
  if (!any) return;  // no particle attracts or is attracted
  list_attraction_inputs(s, kinds, cell);
  w.attraction_rows.resize(kinds);
  uint32_t attracting = 0;
  for (uint32_t k = 0; k < kinds; ++k) {
    w.attraction_rows[k].on = false;
    attracting += w.attraction_kinds[k];
  }
  const std::size_t blocks = (n + INPUT_BLOCK - 1) / INPUT_BLOCK;
  const std::size_t columns = attracting + 1;  // the listing's: one per kind, then the leads
  // Each kind's rows or cells are its own: with several attracting kinds in a large world
  // they are laid out side by side, one kind to a thread.
  for_each_item(kinds, attracting >= 2 && n >= PARALLEL_MIN_ITEMS, [&](std::size_t k) {
    if (!w.attraction_kinds[k]) return;
    SpatialGrid& g = w.attraction_cells[k];
    // The box of the kind's cells, from the blocks' boxes of the listing.
    CellBox box;
    const uint32_t c = w.attraction_columns[k];
    for (std::size_t b = 0; b < blocks; ++b) {
      box = joined(box, w.attraction_block_boxes[b * columns + c]);
    }
    // Rows serve the searches of canvases that do not wrap; a kind laid out by rows needs
    // no cell lists.
    if (wraps(s.bounds) || !build_attraction_rows(g, w.attraction_rows[k], &box)) {
      for (CellKey& key : g.keys) key.kind = static_cast<uint32_t>(k);
      build_grid(g);
    }
  }, 1);
  // The per-particle form is chosen by the member count alone, not by how many threads
  // the pool has: it adds in another order than the serial walk, and a world must step to
  // the same bits on any machine. The gather keeps the walk's order, so the pool's size
  // may choose it.
  const bool per_particle = w.attraction_members.size() >= PARALLEL_MIN_ITEMS;
  // On a wraparound canvas a member outside the wrap box still finds partners inside it
  // but is not found from their side, so the gather keeps to canvases that do not wrap.
  const bool gather = !per_particle && !wraps(s.bounds) && gather_pays(n);
  if (per_particle || gather) {
    for (uint32_t a = 0; a < kinds; ++a) {
      std::vector<AttractionPartner>& list = w.attraction_partners[a];
      list.clear();
      if (!w.attraction_kinds[a]) continue;
      for (uint32_t b = 0; b < kinds; ++b) {
        const KindPairAttraction& pa = attraction_pair(t, a, b);
        if (pa.present && pa.strength != 0.0f && w.attraction_kinds[b]) {
          list.push_back({b, pa.strength, pa.distance});
        }
      }
    }
  }
  if (gather) {
    for_each_item(n, true, [&](std::size_t x) { gather_in_walk_order(s, static_cast<uint32_t>(x)); });
    return;
  }
  if (per_particle) {
    AttractionInputs in{w.particles, w.particle_kind_indices, &t, w.attraction_kinds,
                        w.attraction_partners, w.attraction_cells, w.attraction_rows,
                        s.bounds};
    std::span<Vec2> acc = w.accelerations;
    for_each_item(n, true, [&](std::size_t g) { neighbor_pass_job(g, in, acc[g]); });
    return;
  }
  for (uint32_t p : w.attraction_members) {
    const Vec2 pos_p = w.particles[p].position;
    if (!std::isfinite(pos_p.x) || !std::isfinite(pos_p.y)) continue;
    uint32_t a = w.particle_kind_indices[p];
    for (uint32_t b = a; b < kinds; ++b) {
      const KindPairAttraction& pa = attraction_pair(t, a, b);
      if (!pa.present || pa.strength == 0.0f || !w.attraction_kinds[b]) continue;
      for_each_attraction_entry(w.attraction_cells[b], w.attraction_rows[b], pos_p, pa.distance,
                                b, s.bounds, [&](uint32_t q, Vec2 at) {
        if (a == b && q <= p) return;
        if (q == p) return;
        apply_attraction_pair(s, p, q, pos_p, at, pa);
      });
    }
  }
}

}  // namespace

void stage_gravity_attraction(StepState& s) {
  submit_gpu_fluids(s);
  if (s.in.particle_gravity_enabled) particle_gravity(s);
  gravity_field_and_main_grid(s);
  s.main_grid = true;
  attraction(s);
}

}  // namespace sorvane
