// The collision-heat pass: the numbering of the cells of the 1.76 grid over the after
// positions in runs of particles; samples and wall impacts, beside the join of the runs'
// cells into the grid's (in a large world in steps on the pool around the samples; on one
// thread, the samples, then the whole grid's numbering); the
// members placed in their cells; their copies written in the grid's entry order, cell by
// cell; then per chunk of particles
// the contact and impact tests (each pair met once, from its lower particle, where the
// canvas does not wrap), and last the new contact set together with each particle's change
// of temperature. Few pool passes, as each costs a hand-out to every thread.
#include "simulation/collision_heat.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "base/cpu_features.h"
#include "base/numbers.h"
#include "simulation/parallel_pass.h"
#include "simulation/passing_lanes.h"
#include "simulation/scratch_growth.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

constexpr float CONTACT_SLACK = 0.0792f;
constexpr float CONTACT_SLACK_SQ = 0.00627264f;
constexpr float HEAT_CELL = 1.76f;
constexpr float HEAT_CAP = 250.0f;
constexpr float HEAT_FACTOR = 0.0002f;
constexpr float CLOSING_FLOOR = 0.01f;
constexpr float CLOSING_CAP = 10000.0f;
constexpr float MASS_FLOOR = 0.001f;
constexpr float WALL_MASS = 1e9f;
constexpr float WALL_RESTITUTION = 0.25f;
constexpr float WALL_INSET = 0.5192f;  // particle radius 0.44 plus the contact slack
// Particles per run of the grid's numbering on several threads (see apply_collision_heat):
// whole chunks, so each chunk's particles lie in one run. A large world's runs are longer:
// the join meets each cell once per run that holds some of its particles, so longer runs
// leave it fewer cells to look up on its one thread while the others take the samples, and
// 25 runs of 4,096 still spread over 8 threads. At 100,000 particles the passes up to the
// cells' links took some 0.1 ms less than with runs of 1,024.
constexpr std::size_t GRID_RUN = 1024;
constexpr std::size_t LONG_GRID_RUN = 4096;
constexpr std::size_t LONG_GRID_RUNS_MIN = 65536;  // particles
static_assert(GRID_RUN % COLLISION_HEAT_CHUNK == 0 && LONG_GRID_RUN % COLLISION_HEAT_CHUNK == 0);

bool finite(Vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }

struct HeatInputs {
  const World& w;
  const CollisionBodies& bodies;
  const WorldBounds& bounds;
  float dt;
  float strength;
  int32_t reach;
  bool any_solid;
  std::size_t n;
  bool wrap = false;         // the canvas wraps around
  bool walled = false;       // walls bound the canvas
  bool all_listed = false;   // every particle is in the grid, as member of its own index
  bool wide = false;         // the first tests may read whole records (first_tests_wide)
};

Vec2 after_position(const HeatInputs& in, std::size_t i) {
  return in.bodies.poses_after[FIRST_PARTICLE_BODY + i].position;
}
Vec2 before_position(const HeatInputs& in, std::size_t i) {
  return in.bodies.poses_before[FIRST_PARTICLE_BODY + i].position;
}
Vec2 after_velocity(const HeatInputs& in, std::size_t i) {
  return in.bodies.velocities_after[FIRST_PARTICLE_BODY + i].linear;
}
Vec2 before_velocity(const HeatInputs& in, std::size_t i) {
  return in.bodies.velocities_before[FIRST_PARTICLE_BODY + i].linear;
}

// The nearest-image difference, inline for the common canvas that does not wrap.
inline Vec2 delta(const HeatInputs& in, Vec2 a, Vec2 b) {
  return in.wrap ? minimum_image_delta(a, b, in.bounds) : a - b;
}

Vec2 lane_after(const CollisionMotion& r) { return {r.after_x, r.after_y}; }
Vec2 lane_before(const CollisionMotion& r) { return {r.before_x, r.before_y}; }
Vec2 lane_velocity(const CollisionMotion& r) { return {r.velocity_x, r.velocity_y}; }

// What the first test of a candidate needs of particle t.
struct Seeker {
  std::size_t t;
  Vec2 at;  // after the step
  Vec2 bt;  // before it
  Vec2 vt;  // velocity before it
  float radius;
  bool gas;
  float sweep_sq;
  float sweep_time;
  Vec2 vt_after;  // velocity after the step
};

// The seeker's values the four-wide first tests compare candidates with, each in all four
// lanes: made once per particle instead of once per cell it searches.
struct SeekerLanes {
  __m128 at_x, at_y, bt_x, bt_y, vt_x, vt_y, radius, sweep;
  __m128i excluded;  // the flags that leave a candidate out
};

SeekerLanes seeker_lanes(const Seeker& k) {
  return {_mm_set1_ps(k.at.x),   _mm_set1_ps(k.at.y),   _mm_set1_ps(k.bt.x),
          _mm_set1_ps(k.bt.y),   _mm_set1_ps(k.vt.x),   _mm_set1_ps(k.vt.y),
          _mm_set1_ps(k.radius), _mm_set1_ps(9.0f * k.sweep_sq),
          _mm_set1_epi32(static_cast<int32_t>(COLLISION_ENTRY_SKIP | (k.gas ? COLLISION_ENTRY_GAS : 0u)))};
}

// Whether candidate entry e may have touched or met t: it is another particle that takes
// part, not gas when t is gas, and touches t now or lies within
// (x + y)^2 <= 9 x^2 + 1.125 y^2 of it (x = sweep time x closing speed, y = contact
// distance, with room for rounding): a pair beyond that cannot have met during the step.
bool first_test(const HeatInputs& in, const Seeker& k, const CollisionLanes& l, uint32_t e) {
  const CollisionMotion& r = l.motions[e];
  const float a = k.radius + r.radius + CONTACT_SLACK;
  const bool touching = length_squared(delta(in, lane_after(r), k.at)) <= a * a + CONTACT_SLACK_SQ;
  const float reach_sq = 9.0f * k.sweep_sq * length_squared(k.vt - lane_velocity(r)) + 1.125f * (a * a);
  const bool within = !(length_squared(delta(in, lane_before(r), k.bt)) > reach_sq * 1.001f);
  const uint32_t excluded = COLLISION_ENTRY_SKIP | (k.gas ? COLLISION_ENTRY_GAS : 0u);
  return (l.particle[e] != k.t) & ((r.flags & excluded) == 0) & (touching | within);
}

// The candidates' records where the four-wide first tests read them, taken once per
// particle: those tests keep their passing entries through a vector store, which the
// compiler takes for a possible write to any pointer in memory, so read through the vector
// every group of four would load the records' start again.
struct LaneStarts {
  const CollisionMotion* motions;
};

LaneStarts lane_starts(const CollisionLanes& l) { return {l.motions.data()}; }

// Four records' fields, one field to a vector, lane k from record k.
struct FourMotions {
  __m128 after_x, after_y, before_x, before_y, velocity_x, velocity_y, radius, flags;
};

inline FourMotions four_motions(const CollisionMotion* r) {
  __m128 ax = _mm_load_ps(&r[0].after_x), ay = _mm_load_ps(&r[1].after_x);
  __m128 bx = _mm_load_ps(&r[2].after_x), by = _mm_load_ps(&r[3].after_x);
  __m128 vx = _mm_load_ps(&r[0].velocity_x), vy = _mm_load_ps(&r[1].velocity_x);
  __m128 rs = _mm_load_ps(&r[2].velocity_x), fs = _mm_load_ps(&r[3].velocity_x);
  _MM_TRANSPOSE4_PS(ax, ay, bx, by);
  _MM_TRANSPOSE4_PS(vx, vy, rs, fs);
  return {ax, ay, bx, by, vx, vy, rs, fs};
}

// The candidates of runs of entries that pass the first test, in entry order, into `passing`
// from `kept` on (room for three more than the candidates): run r from firsts[r] to
// lasts[r], and where it ends in `passing` into ends[r]; returns the new count. Only on a
// canvas that does not wrap, four candidates at a time, with the same operations in the
// same order as `first_test`, so the same ones pass; there each pair is met once, from its
// lower particle, and the caller starts past every entry not above t (a cell's entries lie
// in particle order), so no candidate is t itself and none is tested for it. Whether one
// passes follows no pattern a branch predictor could learn, so none of this branches on it.
// The runs of all the cells a particle searches come in one call: the seeker's lanes and
// the constants are then set up once, not once per cell.
__attribute__((always_inline)) inline uint32_t first_tests_four(const SeekerLanes& v, const LaneStarts& l,
                                                                const uint32_t* firsts, const uint32_t* lasts,
                                                                uint32_t runs, uint32_t* passing, uint32_t kept,
                                                                uint32_t* ends) {
  const __m128 at_x = v.at_x, at_y = v.at_y, bt_x = v.bt_x, bt_y = v.bt_y, vt_x = v.vt_x, vt_y = v.vt_y;
  const __m128 radius = v.radius, sweep = v.sweep;
  const __m128i excluded = v.excluded;
  const __m128 slack = _mm_set1_ps(CONTACT_SLACK), slack_sq = _mm_set1_ps(CONTACT_SLACK_SQ);
  const __m128 contact_share = _mm_set1_ps(1.125f), room = _mm_set1_ps(1.001f);
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t r = 0; r < runs; ++r) {
    const uint32_t last = lasts[r];
    for (uint32_t e = firsts[r]; e < last; e += 4) {
      const FourMotions m = four_motions(l.motions + e);
      const __m128 a = _mm_add_ps(_mm_add_ps(radius, m.radius), slack);
      const __m128 a_sq = _mm_mul_ps(a, a);
      const __m128 nx = _mm_sub_ps(m.after_x, at_x);
      const __m128 ny = _mm_sub_ps(m.after_y, at_y);
      const __m128 touching =
          _mm_cmple_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_mul_ps(ny, ny)), _mm_add_ps(a_sq, slack_sq));
      const __m128 wx = _mm_sub_ps(vt_x, m.velocity_x);
      const __m128 wy = _mm_sub_ps(vt_y, m.velocity_y);
      const __m128 reach_sq = _mm_add_ps(_mm_mul_ps(sweep, _mm_add_ps(_mm_mul_ps(wx, wx), _mm_mul_ps(wy, wy))),
                                         _mm_mul_ps(contact_share, a_sq));
      const __m128 qx = _mm_sub_ps(m.before_x, bt_x);
      const __m128 qy = _mm_sub_ps(m.before_y, bt_y);
      const __m128 within =
          _mm_cmpngt_ps(_mm_add_ps(_mm_mul_ps(qx, qx), _mm_mul_ps(qy, qy)), _mm_mul_ps(reach_sq, room));
      const __m128i flags = _mm_castps_si128(m.flags);
      const __m128i allowed = _mm_cmpeq_epi32(_mm_and_si128(flags, excluded), zero);
      const __m128 take = _mm_and_ps(_mm_castsi128_ps(allowed), _mm_or_ps(touching, within));
      const uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(take));
      kept = keep_passing_lanes(bits, e, last, passing, kept);
    }
    ends[r] = kept;
  }
  return kept;
}

// first_tests_four with each group's records read as four whole vectors of eight: half as
// many loads and shuffles to turn them into one field per vector, with a record's
// positions and its velocity, radius and flags coming apart in the two halves, and one
// operation working out both the candidates' distances now and their closing speeds
// (x - y is exactly -(y - x), so the squares come out the same). Otherwise the operations
// of each lane are those of first_tests_four, in the same order. Only where cpu_has_avx2();
// built for AVX2 alone, without FMA, so no product and sum are fused into one rounding.
[[gnu::target("avx2"), gnu::noinline]] uint32_t first_tests_wide(const SeekerLanes& v, const LaneStarts& l,
                                                                      const uint32_t* firsts, const uint32_t* lasts,
                                                                      uint32_t runs, uint32_t* passing,
                                                                      uint32_t* ends) {
  const __m256 now_and_speed_x = _mm256_set_m128(v.vt_x, v.at_x);
  const __m256 now_and_speed_y = _mm256_set_m128(v.vt_y, v.at_y);
  const __m128 bt_x = v.bt_x, bt_y = v.bt_y, radius = v.radius, sweep = v.sweep;
  const __m128i excluded = v.excluded;
  const __m128 slack = _mm_set1_ps(CONTACT_SLACK), slack_sq = _mm_set1_ps(CONTACT_SLACK_SQ);
  const __m128 contact_share = _mm_set1_ps(1.125f), room = _mm_set1_ps(1.001f);
  const __m128i zero = _mm_setzero_si128();
  const CollisionMotion* const records = l.motions;
  uint32_t kept = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    const uint32_t last = lasts[r];
    for (uint32_t e = firsts[r]; e < last; e += 4) {
      const __m256 r0 = _mm256_load_ps(&records[e].after_x), r1 = _mm256_load_ps(&records[e + 1].after_x);
      const __m256 r2 = _mm256_load_ps(&records[e + 2].after_x), r3 = _mm256_load_ps(&records[e + 3].after_x);
      const __m256 lo01 = _mm256_unpacklo_ps(r0, r1), hi01 = _mm256_unpackhi_ps(r0, r1);
      const __m256 lo23 = _mm256_unpacklo_ps(r2, r3), hi23 = _mm256_unpackhi_ps(r2, r3);
      const __m256 xs = _mm256_shuffle_ps(lo01, lo23, 0x44);      // after x | velocity x
      const __m256 ys = _mm256_shuffle_ps(lo01, lo23, 0xEE);      // after y | velocity y
      const __m256 bx_rs = _mm256_shuffle_ps(hi01, hi23, 0x44);   // before x | radius
      const __m256 by_fs = _mm256_shuffle_ps(hi01, hi23, 0xEE);   // before y | flags
      const __m256 dx = _mm256_sub_ps(xs, now_and_speed_x), dy = _mm256_sub_ps(ys, now_and_speed_y);
      const __m256 sq = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
      const __m128 a = _mm_add_ps(_mm_add_ps(radius, _mm256_extractf128_ps(bx_rs, 1)), slack);
      const __m128 a_sq = _mm_mul_ps(a, a);
      const __m128 touching = _mm_cmple_ps(_mm256_castps256_ps128(sq), _mm_add_ps(a_sq, slack_sq));
      const __m128 reach_sq =
          _mm_add_ps(_mm_mul_ps(sweep, _mm256_extractf128_ps(sq, 1)), _mm_mul_ps(contact_share, a_sq));
      const __m128 qx = _mm_sub_ps(_mm256_castps256_ps128(bx_rs), bt_x);
      const __m128 qy = _mm_sub_ps(_mm256_castps256_ps128(by_fs), bt_y);
      const __m128 within =
          _mm_cmpngt_ps(_mm_add_ps(_mm_mul_ps(qx, qx), _mm_mul_ps(qy, qy)), _mm_mul_ps(reach_sq, room));
      const __m128i flags = _mm_castps_si128(_mm256_extractf128_ps(by_fs, 1));
      const __m128i allowed = _mm_cmpeq_epi32(_mm_and_si128(flags, excluded), zero);
      const __m128 take = _mm_and_ps(_mm_castsi128_ps(allowed), _mm_or_ps(touching, within));
      kept = keep_passing_lanes(static_cast<uint32_t>(_mm_movemask_ps(take)), e, last, passing, kept);
    }
    ends[r] = kept;
  }
  return kept;
}

// The candidates of entries [first, last) that pass the first test, in entry order, into
// `passing` (room for three more than the candidates); returns how many. On a canvas that
// does not wrap, as first_tests_four has it.
// Inlined where it is called, as heat_from_cell is: as a call of its own it costs the
// search more than its copy does.
__attribute__((always_inline)) inline uint32_t first_tests(const HeatInputs& in, const Seeker& k,
                                                           const SeekerLanes& v, const LaneStarts& l,
                                                           uint32_t first, uint32_t last, uint32_t* passing) {
  uint32_t kept = 0;
  if (in.wrap) {
    for (uint32_t e = first; e < last; ++e) {
      passing[kept] = e;
      kept += first_test(in, k, in.w.collision_entries, e) ? 1u : 0u;
    }
    return kept;
  }
  uint32_t end = 0;
  return first_tests_four(v, l, &first, &last, 1, passing, 0, &end);
}

// The first of a cell's entries, from `first` on, whose particle lies above t, where the
// cell's last entry does: the entries lie in particle order, and the first tests leave out
// every entry not above t, so they may start there. Eight entries at a time: a cell seldom
// holds more, so the search nearly always ends with its first group, and its one branch
// is then foreseen (by fours, a cell of five to eight took a second turn, as often as not).
// Should a group reach past the cell, its lanes past the cell come after every lane inside
// it, so the first lane above t is still the cell's (the particle lanes have room for seven
// entries past the last).
inline uint32_t first_above(const uint32_t* particle, uint32_t first, uint32_t t) {
  const __m128i flip = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m128i self = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(t)), flip);
  for (uint32_t e = first;; e += 8) {
    const __m128i lo = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(particle + e)), flip);
    const __m128i hi = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(particle + e + 4)), flip);
    const auto above = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(lo, self)))) |
                       static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(hi, self)))) << 4;
    if (above != 0) return e + static_cast<uint32_t>(__builtin_ctz(above));
  }
}

// Where one particle's search stands, and where it notes the heats it finds when each pair
// is met once (from its lower particle): those of the particle itself, and those of its
// partners, keyed by where each lies in the other's search.
struct PairTerms {
  bool noted = false;      // each pair met once; without it, every pair twice, nothing noted
  uint32_t slot = 0;       // the cell's slot around the particle's own
  uint32_t last_slot = 0;  // the slot count less one: a slot seen from the partner's side is this less it
  uint32_t own_entry = NO_ENTRY;  // the particle's own entry, found when first needed
  std::span<const uint32_t> own_cell;
  ImpactTerms::Writer* own = nullptr;
  ImpactTerms::Writer* partners = nullptr;
  // When the candidates of several cells are tested as one run: how many cells, each one's
  // slot, and where its candidates end in the run (none: the run is one cell's, at `slot`).
  uint32_t cells = 0;
  uint32_t cell_slot[9];
  uint32_t cell_end[9];
  static constexpr uint32_t NO_ENTRY = 0xFFFFFFFFu;

  // The slot of the cell that candidate i of the run lies in.
  uint32_t slot_of(uint32_t i) const {
    if (cells == 0) return slot;
    uint32_t c = 0;
    while (i >= cell_end[c]) ++c;
    return cell_slot[c];
  }
};

// The heat particle t takes from the `kept` candidates in `passing` (those that passed the
// first test), in their order, by the exact tests.
__attribute__((always_inline)) inline void exact_tests(const HeatInputs& in, const Seeker& k, const uint32_t* passing,
                                                       uint32_t kept, float& heat,
                                                       std::vector<ParticlePair>& contacts, PairTerms& terms) {
  // The seeker's values are read where they are used, not copied first: most runs keep
  // no candidate, and the copies, made for every run, cost more than the reads.
  const World& w = in.w;
  const std::size_t t = k.t;
  const CollisionLanes& l = w.collision_entries;
  for (uint32_t i = 0; i < kept; ++i) {
    const uint32_t e = passing[i];
    const std::size_t m = l.particle[e];
    const CollisionMotion& r = l.motions[e];
    const Vec2 now = delta(in, lane_after(r), k.at);
    const Vec2 q = delta(in, lane_before(r), k.bt);
    const float a = k.radius + r.radius + CONTACT_SLACK;
    const bool touching = length_squared(now) <= a * a + CONTACT_SLACK_SQ;
    if (t < m && touching) contacts.push_back({static_cast<uint32_t>(t), static_cast<uint32_t>(m)});

    const float d_sq = length_squared(q);
    if (!(d_sq > 1e-6f)) continue;
    const Vec2 relative = k.vt - lane_velocity(r);
    const float relative_sq = length_squared(relative);
    // A pair that does not close gives no heat. Its closing speed below would come out at
    // most a rounding error above 0, far under the floor while the relative speed stays
    // below 1000, so such a pair (about half of those resting in a pile) is passed over
    // before the roots and the division.
    if (!(glm::dot(relative, q) > 0.0f) && relative_sq < 1e6f) continue;
    const float d = std::sqrt(d_sq);
    if (!touching && !(d <= k.sweep_time * std::sqrt(relative_sq) + a)) {
      continue;  // too far apart to have met during the substep
    }
    if (d < 0.75f * (k.radius + r.radius)) continue;
    const Vec2 normal = q / d;
    const float closing = glm::dot(relative, normal);
    if (!(closing > CLOSING_FLOOR)) continue;
    const float closing_after = glm::dot(k.vt_after - after_velocity(in, m), normal);
    const bool struck = touching || closing - closing_after > CLOSING_FLOOR ||
                        a >= d - k.sweep_time * closing;
    if (!struck) continue;
    const ParticlePair pair{static_cast<uint32_t>(std::min(t, m)), static_cast<uint32_t>(std::max(t, m))};
    if (pair_set_contains(w.contact_pairs, pair)) continue;
    const CollisionSample& st = w.collision_samples[t];
    const CollisionSample& sm = w.collision_samples[m];
    const float term = impact_heat_term(st.mass, sm.mass, st.restitution, sm.restitution, closing);
    heat = std::min(heat + term * in.strength, HEAT_CAP);
    if (!terms.noted) continue;
    // Every test above gives the same answer from m's side (each difference is negated, so
    // every product, distance and closing speed comes out the same), so m's heat from this
    // pair is its own term of the same closing speed, sorted in where m's search meets t.
    if (terms.own_entry == PairTerms::NO_ENTRY) {
      const uint32_t* own = terms.own_cell.data();
      uint32_t at = 0;
      while (own[at] != t) ++at;
      terms.own_entry = static_cast<uint32_t>(own - w.grid.entries.data()) + at;
    }
    const uint32_t slot = terms.slot_of(i);
    terms.own->push({static_cast<uint32_t>(t), slot, e, term});
    terms.partners->push({static_cast<uint32_t>(m), terms.last_slot - slot, terms.own_entry,
                          impact_heat_term(sm.mass, st.mass, sm.restitution, st.restitution, closing)});
  }
}

// The heat particle t takes from the candidates of entries [first, last) of one cell, in
// entry order: the first test for every one, then the exact tests for those that pass.
__attribute__((always_inline)) inline void heat_from_cell(const HeatInputs& in, const Seeker& k,
                                                          const SeekerLanes& v, uint32_t first, uint32_t last,
                                                          uint32_t* passing, float& heat,
                                                          std::vector<ParticlePair>& contacts, PairTerms& terms) {
  const uint32_t kept = first_tests(in, k, v, lane_starts(in.w.collision_entries), first, last, passing);
  exact_tests(in, k, passing, kept, heat, contacts, terms);
}

// Particle t's heat from its pair impacts; its touching pairs with higher particles are
// listed together, ordered by the higher one. On a canvas that does not wrap, t meets only
// its higher partners (each cell's entries lie in particle order, so those are the tail of
// each cell) and notes the heats it finds for both particles of a pair; the partners'
// heats then join the heats of their own searches in order (see apply_collision_heat).
void pair_heat(const HeatInputs& in, std::size_t t, float& heat, std::vector<ParticlePair>& contacts,
               uint32_t* passing, ImpactTerms::Writer& own_terms,
               ImpactTerms::Writer& partner_terms) {
  const World& w = in.w;
  const uint32_t* entries = w.grid.entries.data();
  const float sweep_time = fmax_ignore_nan(in.dt, 0.0f);
  const std::size_t row_begin = contacts.size();
  const CollisionSample& st = w.collision_samples[t];
  if (st.held || !st.eligible || (st.gas && !in.any_solid)) return;
  const Vec2 at = after_position(in, t);
  // The cells around, rows from below and each from the left; with a reach of one cell
  // and every particle listed (particle t is grid member t) the grid's own 3 x 3 table
  // names them in that order, without a lookup per cell (nor t's own cell's key). No cell
  // is passed over by its distance: its candidates' first test, four at a time, costs less
  // than such a test.
  const bool table = in.reach == 1 && in.all_listed;
  const CellKey centre = table ? CellKey{} : cell_of(at, HEAT_CELL);
  const std::size_t home = table ? w.grid.member_cell[t] : 0;
  const Seeker seeker{t, at, before_position(in, t), before_velocity(in, t), st.collision_radius,
                      st.gas != 0, sweep_time * sweep_time, sweep_time, after_velocity(in, t)};
  PairTerms terms;
  terms.noted = !in.wrap;
  if (terms.noted) {
    terms.own_cell = table ? grid_cell_at(w.grid, home) : grid_neighbour(w.grid, centre, 0, 0);
    terms.own = &own_terms;
    terms.partners = &partner_terms;
  }
  // Held in locals: the loop writes through references the compiler cannot tell apart
  // from the inputs, and would read these again for every cell.
  const int32_t reach = in.reach;
  const bool noted = terms.noted;
  const uint32_t slots = static_cast<uint32_t>((2 * reach + 1) * (2 * reach + 1));
  const SeekerLanes seeker_four = seeker_lanes(seeker);
  const LaneStarts lanes = lane_starts(w.collision_entries);
  const uint32_t* particle = w.collision_entries.particle.data();
  const auto self = static_cast<uint32_t>(t);
  // With the table, its row and the cells' starts as locals too: each cell is then two
  // loads of its starts, with no span to make and take apart.
  const uint32_t* near = table ? w.grid.around.data() + home * 9 : nullptr;
  const uint32_t* starts = w.grid.cell_start.data();
  // The cell's place around t's own, rows from below, each from the left. The usual search
  // (through the table, each pair met once) has a loop of its own, without the tests for
  // the other ways in every cell.
  if (table && noted) {
    // The cells that hold a partner above t (a cell is never empty, so its last entry tells),
    // found without a branch per cell: which ones do follows no pattern a predictor learns.
    // The cells around take their highest particles from the tops that the cell's link
    // noted, eight at once (unsigned, compared as signed with the top bits flipped); a
    // missing cell's top, 0, is above no particle.
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    const __m128i me = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(self)), flip);
    const uint32_t* const tops = w.collision_cell_tops.data() + home * 8;
    auto above = [&](const uint32_t* four) {
      const __m128i q = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(four)), flip);
      return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(q, me))));
    };
    uint32_t higher = above(tops) | above(tops + 4) << 5 |
                      static_cast<uint32_t>(particle[starts[home + 1] - 1] > self) << 4;
    // Their candidates pass the first test into one run, cell after cell, and then meet the
    // exact tests in one loop rather than one loop per cell.
    terms.last_slot = 8;
    uint32_t firsts[9], lasts[9], cells = 0;
    // t's own entry lies at its place in its cell's list (kept by the grid's placing), so
    // the partners above it in its own cell start right after it, with no search.
    const uint32_t own_entry = starts[home] + w.grid.member_rank[t];
    terms.own_entry = own_entry;
    for (; higher != 0; higher &= higher - 1) {
      const auto slot = static_cast<uint32_t>(__builtin_ctz(higher));
      const uint32_t c = near[slot];
      terms.cell_slot[cells] = slot;
      firsts[cells] = slot == 4 ? own_entry + 1 : first_above(particle, starts[c], self);
      lasts[cells++] = starts[c + 1];
    }
    terms.cells = cells;
    const uint32_t kept = in.wide
                              ? first_tests_wide(seeker_four, lanes, firsts, lasts, cells, passing, terms.cell_end)
                              : first_tests_four(seeker_four, lanes, firsts, lasts, cells, passing, 0, terms.cell_end);
    exact_tests(in, seeker, passing, kept, heat, contacts, terms);
  } else {
    terms.last_slot = slots - 1;
    int32_t dx = -reach, dy = -reach;
    for (uint32_t slot = 0; slot < slots; ++slot) {
      uint32_t first = 0, last = 0;
      if (table) {
        const uint32_t c = near[slot];
        if (c == NO_CELL) continue;
        first = starts[c];
        last = starts[c + 1];
      } else {
        const std::span<const uint32_t> cell = grid_neighbour(w.grid, centre, dx, dy);
        if (++dx > reach) {
          dx = -reach;
          ++dy;
        }
        if (cell.empty()) continue;
        first = static_cast<uint32_t>(cell.data() - entries);
        last = first + static_cast<uint32_t>(cell.size());
      }
      if (first == last) continue;
      if (noted) {
        if (particle[last - 1] <= self) continue;  // no higher partner here
        first = first_above(particle, first, self);
        terms.slot = slot;
      }
      heat_from_cell(in, seeker, seeker_four, first, last, passing, heat, contacts, terms);
    }
  }
  // t's touching pairs by their higher particle, as the contact set keeps its rows.
  for (std::size_t i = row_begin + 1; i < contacts.size(); ++i) {
    const ParticlePair v = contacts[i];
    std::size_t j = i;
    for (; j > row_begin && contacts[j - 1].higher > v.higher; --j) contacts[j] = contacts[j - 1];
    contacts[j] = v;
  }
}

// Particle i against the walls: whether it is in wall contact (`walls[i]` WALL_CONTACT),
// and the heat of a new bounce (WALL_HEATS, the heat in `wall_heats[i]`), added after its
// pair heats. Each particle's own outputs only, so particles may go to the pool.
// `takes_part`: i is not held and its positions and velocities are finite (its sample's
// flags, made just before).
constexpr uint8_t WALL_CONTACT = 1;
constexpr uint8_t WALL_HEATS = 2;
void wall_impact(World& w, const HeatInputs& in, std::size_t i, bool takes_part) {
  w.collision_walls[i] = 0;
  const float lo_x = -in.bounds.half_width + WALL_INSET;
  const float hi_x = in.bounds.half_width - WALL_INSET;
  const float lo_y = -in.bounds.half_height + WALL_INSET;
  const float hi_y = in.bounds.half_height - WALL_INSET;
  if (!takes_part) return;
  const Vec2 p = after_position(in, i);
  const Vec2 v = before_velocity(in, i);
  const Vec2 v_after = after_velocity(in, i);
  const bool low[2] = {p.x <= lo_x, p.y <= lo_y};
  const bool high[2] = {p.x >= hi_x, p.y >= hi_y};
  if (!low[0] && !low[1] && !high[0] && !high[1]) return;
  w.collision_walls[i] = WALL_CONTACT;
  float closing = 0.0f;
  bool struck = false;
  for (int axis = 0; axis < 2; ++axis) {
    const float before = v[axis];
    const float after = v_after[axis];
    const bool bounced = (low[axis] && before < -CLOSING_FLOOR && after > before + CLOSING_FLOOR) ||
                         (high[axis] && before > CLOSING_FLOOR && after < before - CLOSING_FLOOR);
    if (!bounced) continue;
    struck = true;
    closing = std::max(closing, std::abs(before));
  }
  if (!struck || pair_set_contains(w.contact_pairs, ParticlePair{static_cast<uint32_t>(i), WALL_PARTNER})) return;
  const CollisionSample& s = w.collision_samples[i];
  w.collision_wall_heats[i] = impact_heat_term(s.mass, WALL_MASS, s.restitution, WALL_RESTITUTION, closing);
  w.collision_walls[i] |= WALL_HEATS;
}

// One chunk of particles: the heat of each one's pair impacts as its own search meets them
// (when some particle is not gas); each particle's touching pairs with higher particles and
// the chunk's entries of the new contact set, its wall contact among them (found with the
// samples). Each particle's own outputs and the chunk's own lists only, so chunks may go to
// the pool.
void heat_chunk(World& w, const HeatInputs& in, std::size_t chunk, std::vector<ParticlePair>& contacts,
                uint32_t* passing, ImpactTerms::Writer& own_terms,
                ImpactTerms::Writer& partner_terms) {
  const std::size_t begin = chunk * COLLISION_HEAT_CHUNK;
  const std::size_t end = std::min(begin + COLLISION_HEAT_CHUNK, in.n);
  // The list is filled through a local that holds its storage meanwhile: the chunks' lists
  // lie side by side, a few to a cache line, and a thread that takes the next chunk of a
  // slower thread's share would pull that line back and forth with every pair pushed.
  std::vector<ParticlePair> list = std::move(contacts);
  list.clear();
  uint32_t rows = 0;
  for (std::size_t t = begin; t < end; ++t) {
    float& heat = w.collision_heats[t];
    heat = 0.0f;
    const std::size_t listed = list.size();
    if (in.any_solid) pair_heat(in, t, heat, list, passing, own_terms, partner_terms);
    const auto count = static_cast<uint32_t>(list.size() - listed);
    w.collision_contact_counts[t] = count;
    rows += count + (w.collision_walls[t] & WALL_CONTACT);
  }
  contacts = std::move(list);
  w.collision_chunk_rows[chunk] = rows;
}

bool term_before(const ImpactHeatTerm& a, const ImpactHeatTerm& b) {
  if (a.particle != b.particle) return a.particle < b.particle;
  return a.slot != b.slot ? a.slot < b.slot : a.entry < b.entry;
}

// Particle t's heat from its pair impacts when lower particles found some of them: its own
// search's terms and those the lower particles noted for it, both in the order of t's own
// search, added up in that order as t's search alone would have.
float merged_pair_heat(const HeatInputs& in, const ImpactHeatTerm* own, const ImpactHeatTerm* own_end,
                       const ImpactHeatTerm* found, const ImpactHeatTerm* found_end) {
  float heat = 0.0f;
  while (own != own_end || found != found_end) {
    const bool take_own = found == found_end || (own != own_end && term_before(*own, *found));
    const float term = take_own ? (own++)->term : (found++)->term;
    heat = std::min(heat + term * in.strength, HEAT_CAP);
  }
  return heat;
}

}  // namespace

float impact_heat_term(float own_mass, float other_mass, float own_restitution,
                       float other_restitution, float closing) {
  if (!std::isfinite(own_restitution) || !std::isfinite(other_restitution) ||
      !std::isfinite(own_mass) || !std::isfinite(other_mass) || !std::isfinite(closing)) {
    return 0.0f;
  }
  const float mt = std::max(own_mass, MASS_FLOOR);
  const float mm = std::max(other_mass, MASS_FLOOR);
  const float reduced = mt * mm / (mt + mm);
  const float z = std::clamp(closing, 0.0f, CLOSING_CAP);
  if (!(z > 0.0f)) return 0.0f;
  const float e = std::clamp((own_restitution + other_restitution) / 2.0f, 0.0f, 1.0f);
  const float momentum = reduced * z;
  const float released = std::max((1.0f - e * e) * (momentum * momentum) * HEAT_FACTOR, 0.0f);
  return std::min(released * 0.5f / mt, HEAT_CAP);
}

bool apply_collision_heat(World& w, const CollisionBodies& bodies, float dt,
                          const WorldBounds& bounds, bool copy_after) {
  std::size_t n = w.particles.size();
  for (std::size_t size : {bodies.poses_before.size(), bodies.velocities_before.size(),
                           bodies.poses_after.size(), bodies.velocities_after.size()}) {
    n = std::min(n, size > FIRST_PARTICLE_BODY ? size - FIRST_PARTICLE_BODY : 0);
  }
  const float strength = std::isnan(w.collision_heat_strength)
                             ? 0.0f
                             : std::clamp(w.collision_heat_strength, 0.0f, 10.0f);
  // Temperatures are sanitised here, those of the particles the chunks heat as they apply
  // the heat (which sanitises), all others apart.
  auto sanitise_from = [&](std::size_t first) {
    const std::size_t count = w.particles.size() > first ? w.particles.size() - first : 0;
    for_each_particle(count, [&](std::size_t i) {
      Particle& p = w.particles[first + i];
      p.temperature = sanitize_temperature(p.temperature);
    });
  };
  if (n < 2 || strength == 0.0f) {
    sanitise_from(0);
    pair_set_clear(w.contact_pairs);
    return false;
  }

  const KindTable& kinds = *w.kinds;
  ensure_kind_indices(w);
  // Gas never meets gas here: with gas alone there is no pair to look for, only walls.
  HeatInputs in{w, bodies, bounds, dt, strength, 0, w.kinds_without_gas, n};
  in.wrap = wraps(bounds);
  in.walled = bounds.border_mode == BorderMode::wall && !bounds.infinite;
  in.wide = cpu_has_avx2();
  const std::size_t chunks = (n + COLLISION_HEAT_CHUNK - 1) / COLLISION_HEAT_CHUNK;
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  resize_with_headroom(w.collision_chunk_radii, chunks);
  w.collision_samples.resize(n);
  SpatialGrid& g = w.grid;
  if (in.any_solid) {
    // Every particle is listed, as member of its own index, so the inputs fill in place;
    // one whose position is not finite lands in some cell but never takes part.
    begin_grid_in_place(g, HEAT_CELL, n, false);
  }
  auto list_in_grid = [&](std::size_t first, std::size_t last) {
    if (first >= last) return;
    for (std::size_t i = first; i < last; ++i) g.members[i] = static_cast<uint32_t>(i);
    cells_of_points(&bodies.poses_after[FIRST_PARTICLE_BODY + first].position, sizeof(BodyPose), last - first,
                    HEAT_CELL, g.keys.data() + first);
  };
  // The grid's numbering needs nothing of the samples. With several threads a pass of its
  // own numbers it in runs of GRID_RUN particles (LONG_GRID_RUN in a large world), each run
  // a task that lists its particles and numbers their cells, and the runs' cells are then
  // joined (long runs share more of their cells than chunks would, so the join meets
  // fewer) as one task of the samples' pass, which the other threads share out meanwhile:
  // numbered whole on one thread, the numbering took that thread about three times the
  // others' share of the samples while they waited, and the join alone between the passes
  // kept them waiting for the join. On one thread the chunks list their particles and the
  // grid is numbered whole after them.
  // The members are placed in their cells later, on the pool, together with their copies
  // in the grid's entry order. The wall impacts need nothing of the grid either, so they
  // are found with the samples rather than in the chunks' search after it.
  resize_with_headroom(w.collision_walls, n);
  resize_with_headroom(w.collision_wall_heats, n);
  if (in.any_solid) resize_with_headroom(w.collision_motions, n);
  const bool in_runs = in.any_solid && on_pool && pool_concurrency() > 1;
  const std::size_t run_length = n >= LONG_GRID_RUNS_MIN ? LONG_GRID_RUN : GRID_RUN;
  const std::size_t runs = in_runs ? (n + run_length - 1) / run_length : 0;
  std::vector<GridPart>& parts = w.collision_grid_parts;
  if (parts.size() < runs) parts.resize(runs);
  for_each_item(runs, in_runs, [&](std::size_t r) {
    const std::size_t first = r * run_length, last = std::min(n, first + run_length);
    list_in_grid(first, last);
    grid_number_part(g, parts[r], first, last);
  }, 1);
  // The cells' longest list, for the room of the chunks' candidates below.
  uint32_t fullest = 0;
  auto find_fullest = [&] {
    const uint32_t* const starts = g.cell_start.data();
    for (std::size_t c = 0, cells = grid_cell_count(g); c < cells; ++c) fullest = std::max(fullest, starts[c + 1] - starts[c]);
  };
  // In a large world the join's look-ups go to the pool too: on one thread beside the
  // samples they took about twice the others' share of the samples (mostly waiting on the
  // runs' cells, just written by other cores), and every other thread waited for them. Each
  // run claims its cells in a short pass of its own (mostly on the thread that numbered it:
  // one run's claims spread over the samples' chunks passed the table's lines from core to
  // core), counts them in the samples' pass ahead of its chunks, and numbers them in one
  // more short pass; the cells that runs share are counted on one thread after it.
  const std::span<GridPart> numbered = std::span<GridPart>(parts).first(runs);
  const bool join_on_pool = in_runs && n >= LONG_GRID_RUNS_MIN && grid_join_open(g, numbered);
  if (join_on_pool) {
    for_each_item(runs, on_pool, [&](std::size_t r) {
      grid_join_claim(g, parts[r], static_cast<uint32_t>(r), 0, parts[r].cell_keys.size());
    }, 1);
  }
  // The join (or the sizing of the grid's lists for the join on the pool) first, so that the
  // calling thread takes it at once, and the others the samples.
  const std::size_t joins = in_runs ? 1 : 0;
  const std::size_t run_items = run_length / COLLISION_HEAT_CHUNK + 1;
  for_each_item(joins + (join_on_pool ? runs : 0) + chunks, on_pool, [&](std::size_t item) {
    if (item < joins) {
      if (join_on_pool) {
        grid_join_size_lists(g, numbered);
      } else {
        grid_join_parts(g, numbered);
        find_fullest();
      }
      return;
    }
    std::size_t c = item - joins;
    if (join_on_pool) {
      const std::size_t r = c / run_items, k = c % run_items;
      if (k == 0) {
        grid_join_count(g, parts[r], static_cast<uint32_t>(r));
        return;
      }
      c = r * (run_items - 1) + k - 1;
    }
    const std::size_t first = c * COLLISION_HEAT_CHUNK, last = std::min(n, first + COLLISION_HEAT_CHUNK);
    float largest = 0.44f;
    for (std::size_t i = first; i < last; ++i) {
      const KindPhysics& k = kinds.kinds[w.particle_kind_indices[i]];
      const bool eligible = finite(before_position(in, i)) && finite(after_position(in, i)) &&
                            finite(before_velocity(in, i)) && finite(after_velocity(in, i));
      const bool held = w.particles[i].held;
      w.collision_samples[i] = {k.collision_radius, k.mass, k.restitution,
                                static_cast<uint8_t>(k.gas ? 1 : 0),
                                static_cast<uint8_t>(eligible ? 1 : 0),
                                static_cast<uint8_t>(held ? 1 : 0)};
      if (in.any_solid) {
        const Vec2 after = after_position(in, i), before = before_position(in, i);
        const Vec2 velocity = before_velocity(in, i);
        const uint32_t flags = (held || !eligible ? COLLISION_ENTRY_SKIP : 0u) | (k.gas ? COLLISION_ENTRY_GAS : 0u);
        w.collision_motions[i] = {after.x, after.y, before.x, before.y, velocity.x, velocity.y, k.collision_radius,
                                  flags};
      }
      largest = fmax_ignore_nan(largest, k.collision_radius);
      if (in.walled) {
        wall_impact(w, in, i, eligible && !w.particles[i].held);
      } else {
        w.collision_walls[i] = 0;
      }
    }
    if (in.any_solid && !in_runs) list_in_grid(first, last);
    w.collision_chunk_radii[c] = largest;
  }, 1);
  if (join_on_pool) {
    for_each_item(runs, on_pool, [&](std::size_t r) { grid_join_number(g, numbered, r); }, 1);
    fullest = grid_join_close(g, numbered);
  }
  float largest_radius = 0.44f;
  for (std::size_t c = 0; c < chunks; ++c) largest_radius = fmax_ignore_nan(largest_radius, w.collision_chunk_radii[c]);
  in.reach = to_i32(std::ceil((2.0f * largest_radius + CONTACT_SLACK) / HEAT_CELL));

  w.contact_chunks.resize(chunks);
  for (auto& list : w.contact_chunks) {
    // Room for three touching pairs per particle (a close packing has about that many per
    // particle and higher neighbour) from the start: grown only to each chunk's own
    // maximum, the lists of a settling pile would keep allocating now and then.
    if (list.capacity() < 3 * COLLISION_HEAT_CHUNK) list.reserve(3 * COLLISION_HEAT_CHUNK);
  }
  if (in.any_solid) {
    if (!in_runs) {
      grid_begin_placing(g);
      find_fullest();
    }
    in.all_listed = true;
    // The grid's entries side by side, cell by cell: each chunk places its members in their
    // cells, then each share of the cells is linked to its neighbours and its entries copied.
    CollisionLanes& l = w.collision_entries;
    const std::size_t lanes = n + 3;
    resize_with_headroom(l.motions, lanes);
    std::fill(l.motions.end() - 3, l.motions.end(), CollisionMotion{});
    // The particles have room for seven more, as the search for a cell's first partner
    // above a particle reads eight entries at a time.
    resize_with_headroom(l.particle, n + 7);
    std::fill(l.particle.end() - 7, l.particle.end(), 0u);
    const std::size_t cells = grid_cell_count(g);
    // The search through the grid's 3 x 3 table, each pair met once, asks every particle
    // which cells around its own hold a higher particle: each cell's neighbours' highest
    // particles, noted as it is linked, answer that with two vector compares per particle
    // rather than nine pairs of dependent loads.
    uint32_t* tops = nullptr;
    if (in.reach == 1 && !in.wrap) {
      resize_with_headroom(w.collision_cell_tops, cells * 8);
      tops = w.collision_cell_tops.data();
    }
    // The copies are written in entry order, each share of the cells by one task, rather
    // than by each member where it is placed: a member's entry lies anywhere in the lanes,
    // so every thread would write into lines the others write too (and read in the last
    // search), and with several threads the nine scattered stores per member cost about
    // three times the rest of the placing. Placed first, only the entry list is scattered.
    for_each_item(chunks, on_pool, [&](std::size_t c) {
      const std::size_t first = c * COLLISION_HEAT_CHUNK, last = std::min(n, first + COLLISION_HEAT_CHUNK);
      if (in_runs) {
        const GridPart& run = parts[first / run_length];
        for (std::size_t m = first; m < last; ++m) grid_place_part_member(g, run, m);
      } else {
        for (std::size_t m = first; m < last; ++m) grid_place_member(g, m);
      }
    }, 1);
    for_each_item(chunks, on_pool, [&](std::size_t c) {
      const std::size_t first = cells * c / chunks, last = cells * (c + 1) / chunks;
      const uint32_t* const starts = g.cell_start.data();
      for (std::size_t k = first; k < last; ++k) {
        grid_link_cell(g, k);
        if (tops == nullptr) continue;
        const uint32_t* const near = g.around.data() + k * 9;
        for (std::size_t slot = 0, at = k * 8; slot < 9; ++slot) {
          if (slot == 4) continue;
          const uint32_t o = near[slot];
          tops[at++] = o == NO_CELL ? 0u : g.entries[starts[o + 1] - 1];
        }
      }
      const CollisionMotion* const motions = w.collision_motions.data();
      for (uint32_t e = starts[first], end = starts[last]; e < end; ++e) {
        const uint32_t m = g.entries[e];
        l.motions[e] = motions[m];
        l.particle[e] = m;
      }
    }, 1);
  }
  // Room for each chunk's candidates of the nine fullest cells (a search through the table
  // keeps those of nine cells in one run), and for the three places past the last one kept
  // that the test of four candidates at a time writes to; then a cache line more, so that
  // chunks running side by side never write to one line.
  const uint32_t room = 9 * fullest + 3 + 16;
  resize_with_headroom(w.collision_candidates, chunks * room);
  resize_with_headroom(w.collision_contact_counts, n);
  resize_with_headroom(w.collision_heats, n);
  resize_with_headroom(w.collision_chunk_rows, chunks);
  // One task per chunk: a chunk already holds many particles' worth of neighbour work. A
  // chunk writes only its own outputs, so should a store of terms run out, the chunks run
  // again.
  ImpactTerms& own_strikes = w.collision_own_strikes;
  ImpactTerms& partner_strikes = w.collision_partner_strikes;
  for (;;) {
    own_strikes.begin_pass(chunks);
    partner_strikes.begin_pass(chunks);
    for_each_item(chunks, on_pool, [&](std::size_t c) {
      ImpactTerms::Writer own(own_strikes, c), partners(partner_strikes, c);
      heat_chunk(w, in, c, w.contact_chunks[c], w.collision_candidates.data() + c * room, own,
                 partners);
    }, 1);
    const bool own_short = own_strikes.end_pass();
    if (!partner_strikes.end_pass() && !own_short) break;
  }
  sanitise_from(n);

  // The strikes' terms (few: only pairs that struck anew heat), gathered: those for higher
  // partners by the partner's chunk here, each chunk's own (in its search's order, one for
  // each of its partners' terms) by the chunk itself below.
  std::vector<uint32_t>& gathered_starts = w.collision_gathered_starts;
  std::vector<uint32_t>& own_starts = w.collision_own_starts;
  assign_with_headroom(gathered_starts, chunks + 1, 0u);
  resize_with_headroom(own_starts, chunks + 1);
  uint32_t struck = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    own_starts[c] = struck;
    partner_strikes.for_each(c, [&](const ImpactHeatTerm& h) {
      ++gathered_starts[h.particle / COLLISION_HEAT_CHUNK + 1];
      ++struck;
    });
  }
  own_starts[chunks] = struck;
  for (std::size_t c = 0; c < chunks; ++c) gathered_starts[c + 1] += gathered_starts[c];
  resize_with_headroom(w.collision_gathered_terms, struck);
  resize_with_headroom(w.collision_own_terms, struck);
  for (std::size_t c = 0; c < chunks; ++c) {
    partner_strikes.for_each(c, [&](const ImpactHeatTerm& h) {
      w.collision_gathered_terms[gathered_starts[h.particle / COLLISION_HEAT_CHUNK]++] = h;
    });
  }
  for (std::size_t c = chunks; c > 0; --c) gathered_starts[c] = gathered_starts[c - 1];
  gathered_starts[0] = 0;

  // The new contact set, sealed as it is written: row t holds t's touching pairs, already
  // ordered by the higher particle, then its wall pair, whose partner sorts last. Each
  // chunk's rows start where the chunks before it end. The chunks above were the last to
  // ask the previous set, and their lists hold every new pair, so the new set takes the
  // previous one's place: no second set is kept. The pass below writes every row and every
  // pair, so the set is resized over its old contents rather than cleared: cleared, the
  // resize would first fill it with zeros, on one thread, while the pool waits.
  PairSet& next = w.contact_pairs;
  uint32_t listed = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    const uint32_t rows = w.collision_chunk_rows[c];
    w.collision_chunk_rows[c] = listed;
    listed += rows;
  }
  resize_with_headroom(next.rows, n + 1);
  next.rows[n] = listed;
  resize_with_headroom(next.pairs, listed);
  // Each particle's change of temperature goes with its rows: its pair heats (merged with
  // those its lower partners found, where they found some), then a wall bounce's; and the
  // record takes the body's place and velocity when the caller asked.
  const bool copy = copy_after && n == w.particles.size();
  for_each_item(chunks, on_pool, [&](std::size_t c) {
    const std::vector<ParticlePair>& list = w.contact_chunks[c];
    ImpactHeatTerm* found = w.collision_gathered_terms.data() + gathered_starts[c];
    ImpactHeatTerm* const found_end = w.collision_gathered_terms.data() + gathered_starts[c + 1];
    std::sort(found, found_end, term_before);
    ImpactHeatTerm* const own_place = w.collision_own_terms.data() + own_starts[c];
    uint32_t noted = 0;
    own_strikes.for_each(c, [&](const ImpactHeatTerm& h) { own_place[noted++] = h; });
    const ImpactHeatTerm* own = own_place;
    const ImpactHeatTerm* const own_end = own_place + noted;
    std::size_t k = 0;
    uint32_t out = w.collision_chunk_rows[c];
    // Without a wall contact among the chunk's particles its rows are its list as it stands,
    // copied in one piece: a copy per row stops after each row's few pairs, at a place no
    // branch predictor learns.
    const uint32_t rows_end = c + 1 < chunks ? w.collision_chunk_rows[c + 1] : listed;
    const bool whole = rows_end - out == list.size();
    if (whole) std::copy(list.begin(), list.end(), next.pairs.begin() + out);
    for (std::size_t t = c * COLLISION_HEAT_CHUNK; t < std::min(n, (c + 1) * COLLISION_HEAT_CHUNK); ++t) {
      float heat = w.collision_heats[t];
      if (found != found_end && found->particle == t) {
        while (own != own_end && own->particle < t) ++own;
        const ImpactHeatTerm* const own_first = own;
        while (own != own_end && own->particle == t) ++own;
        const ImpactHeatTerm* const found_first = found;
        while (found != found_end && found->particle == t) ++found;
        heat = merged_pair_heat(in, own_first, own, found_first, found);
      }
      if ((w.collision_walls[t] & WALL_HEATS) != 0) {
        heat = std::min(heat + w.collision_wall_heats[t] * in.strength, HEAT_CAP);
      }
      w.collision_heats[t] = heat;
      Particle& p = w.particles[t];
      // A non-finite heat leaves the temperature only sanitised.
      apply_temperature_change(p.temperature, heat);
      if (copy) {
        p.position = after_position(in, t);
        p.velocity = after_velocity(in, t);
      }
      next.rows[t] = out;
      if (whole) {
        out += w.collision_contact_counts[t];
        continue;
      }
      for (uint32_t j = 0; j < w.collision_contact_counts[t]; ++j) next.pairs[out++] = list[k++];
      if ((w.collision_walls[t] & WALL_CONTACT) != 0) next.pairs[out++] = ParticlePair{static_cast<uint32_t>(t), WALL_PARTNER};
    }
  }, 1);
  return copy;
}

}  // namespace sorvane
