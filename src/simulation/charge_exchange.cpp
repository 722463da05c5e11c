// `update_charge`: the gate, gas contacts and pooling, then discharges (target search in
// square rings, the hop walk, delivery, the spread) with their bolts.
#include "simulation/charge_exchange.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "base/numbers.h"
#include "simulation/bolt_shape.h"
#include "simulation/parallel_pass.h"
#include "simulation/passing_lanes.h"
#include "simulation/scratch_growth.h"
#include "simulation/random_source.h"

namespace sorvane {

namespace {

constexpr float CONTACT_CELL_FLOOR = 0.44f;
constexpr float TARGET_REACH_SQ = 198.2464f;  // 14.08 squared
constexpr float TARGET_IMAGE_MARGIN = 14.08f;
constexpr int32_t TARGET_RINGS = 4;
constexpr float HOP_REACH_SQ = 2.3716f;       // 1.54 squared
constexpr float SPREAD_REACH_SQ = 1.115136f;  // 1.056 squared
constexpr float SPREAD_FLOOR = 1e-4f;
constexpr float CONTACT_YIELD = 1e-5f;
constexpr float COARSE_GAS_YIELD = 4e-5f;  // a quarter of the gas pairs carry four times as much

bool is_gas(const World& w, uint64_t i) { return w.charge_samples[i].gas != 0; }

// The lists of the 3 x 3 cells around particle i's cell of `grid`, rows from below, each
// from the left. The grid lists every particle as its own member, so the particle's cell
// number is at hand and no cell is looked up by key.
template <typename Visit>
void for_each_around(const SpatialGrid& grid, uint64_t i, Visit visit) {
  const std::size_t cell = grid.member_cell[i];
  for (int k = 0; k < 9; ++k) {
    for (uint32_t j : grid_around(grid, cell, k)) visit(j);
  }
}

// Keeps one gas-gas pair in four under the coarse switch, by a hash of the pair.
bool coarse_pair_kept(uint64_t a, uint64_t b) {
  uint32_t h = (static_cast<uint32_t>(a) * 0x9E3779B9u) ^ (static_cast<uint32_t>(b) * 0x85EBCA6Bu);
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  return h % 4u == 0;
}

float positive_or_zero(float c) { return c > 0.0f ? c : 0.0f; }

// A fresh visit stamp: every mark below it counts as unvisited.
uint32_t next_stamp(ChargeScratch& s, std::size_t n) {
  if (s.marks.size() < n) s.marks.resize(n, 0);
  if (++s.stamp == 0) {
    std::fill(s.marks.begin(), s.marks.end(), 0u);
    s.stamp = 1;
  }
  return s.stamp;
}

// A speed no less than |v|, for bounding how fast two particles close: |a - b| is at most
// |a| + |b|. Speeds so large that a difference could overflow count as unbounded (as do
// NaN ones), and the pair then always gets the exact test.
float speed_bound(Vec2 v) {
  const float s = std::sqrt(length_squared(v));
  return s < 1e18f ? s : std::numeric_limits<float>::infinity();
}

// The first of the ascending entries[begin .. end) greater than j (end if none), found
// without branches: the halving steps pick by a conditional move, as the outcome of each
// comparison is a coin toss for a branch predictor.
uint32_t first_entry_after(const uint32_t* entries, uint32_t begin, uint32_t end, uint32_t j) {
  if (begin == end) return end;
  const uint32_t* base = entries + begin;
  uint32_t len = end - begin;
  while (len > 1) {
    const uint32_t half = len / 2;
    base = base[half] <= j ? base + half : base;
    len -= half;
  }
  return static_cast<uint32_t>(base - entries) + (*base <= j ? 1u : 0u);
}

// The place of u among others[begin .. end), or end if it is not there, four places at a
// time: a gas particle's row holds a few dozen partners, and a new contact is looked for in
// all of them.
uint32_t row_place(const uint32_t* others, uint32_t begin, uint32_t end, uint32_t u) {
  const __m128i key = _mm_set1_epi32(static_cast<int32_t>(u));
  uint32_t k = begin;
  for (; k + 4 <= end; k += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(others + k));
    const int bits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, key)));
    if (bits != 0) return k + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
  for (; k < end; ++k) {
    if (others[k] == u) return k;
  }
  return end;
}

// What the distance bound needs of the gas particle that looks for its contacts.
struct Seeker {
  uint32_t j;
  Vec2 at;
  float collision_radius;
  float repulsion_distance;
  float speed;
  float reach_time;
};

// The candidates of entries [first, last) within the contact distance plus what the pair
// could have closed at most, in entry order, into `cand` (room for three more than the
// candidates); returns how many. A gas pair is left to its lower particle. `fold` gives the
// nearest image of a difference; under the coarse switch three gas pairs in four are left out.
template <typename Fold>
uint32_t bounded_candidates_folded(const Seeker& k, const ChargeLanes& l, uint32_t first, uint32_t last,
                                   uint32_t* cand, const Fold& fold,
                                   bool coarse) {
  uint32_t kept = 0;
  for (uint32_t e = first; e < last; ++e) {
    const uint32_t u = l.particle[e];
    const bool both_gas = l.gas[e] != 0;
    const float contact = both_gas ? std::min(k.repulsion_distance, l.repulsion_distance[e])
                                   : k.collision_radius + l.collision_radius[e];
    const float q = length_squared(fold(k.at - Vec2{l.point_x[e], l.point_y[e]}));
    const float farthest = contact + k.reach_time * (k.speed + l.speed[e]);
    bool pass = (u != k.j) & !((u < k.j) & both_gas) & !(q > farthest * farthest * 1.001f);
    if (coarse) {
      const uint64_t a = std::min<uint64_t>(k.j, u), b = std::max<uint64_t>(k.j, u);
      pass = pass & !(both_gas & !coarse_pair_kept(a, b));
    }
    cand[kept] = e;
    kept += pass ? 1u : 0u;
  }
  return kept;
}

// The seeker's values in every lane, for the four-wide tests below.
struct SeekerLanes {
  __m128 at_x, at_y, radius, repulsion, speed, reach_time, velocity_x, velocity_y;
  __m128i self, self_signed;
};

// Indices compare as unsigned numbers: both sides are offset by 2^31 for the signed compare.
[[gnu::always_inline]] inline __m128i index_sign() { return _mm_set1_epi32(static_cast<int32_t>(0x80000000u)); }

[[gnu::always_inline]] inline SeekerLanes seeker_lanes(const Seeker& k, Vec2 velocity) {
  SeekerLanes s;
  s.at_x = _mm_set1_ps(k.at.x);
  s.at_y = _mm_set1_ps(k.at.y);
  s.radius = _mm_set1_ps(k.collision_radius);
  s.repulsion = _mm_set1_ps(k.repulsion_distance);
  s.speed = _mm_set1_ps(k.speed);
  s.reach_time = _mm_set1_ps(k.reach_time);
  s.velocity_x = _mm_set1_ps(velocity.x);
  s.velocity_y = _mm_set1_ps(velocity.y);
  s.self = _mm_set1_epi32(static_cast<int32_t>(k.j));
  s.self_signed = _mm_xor_si128(s.self, index_sign());
  return s;
}

// Entries e .. e + 3 against the seeker: the contact distance, the squared distance, the
// distance bound, the swept test's reach, whether they touch, and which lanes the seeker
// leaves out (itself, and a lower gas particle, which finds the pair itself).
struct LaneTest {
  __m128 contact, q, near, swept, touching, met, left_out;
};

[[gnu::always_inline]] inline LaneTest test_lanes(const SeekerLanes& s, const ChargeLanes& l, uint32_t e) {
  LaneTest t;
  const __m128i gas = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&l.gas[e]));
  const __m128 gas_mask = _mm_castsi128_ps(gas);
  // std::min(own, other) is other < own ? other : own, as is the minimum below.
  const __m128 gas_contact = _mm_min_ps(_mm_loadu_ps(&l.repulsion_distance[e]), s.repulsion);
  const __m128 solid_contact = _mm_add_ps(s.radius, _mm_loadu_ps(&l.collision_radius[e]));
  t.contact = _mm_or_ps(_mm_and_ps(gas_mask, gas_contact), _mm_andnot_ps(gas_mask, solid_contact));
  const __m128 dx = _mm_sub_ps(s.at_x, _mm_loadu_ps(&l.point_x[e]));
  const __m128 dy = _mm_sub_ps(s.at_y, _mm_loadu_ps(&l.point_y[e]));
  t.q = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  const __m128 farthest = _mm_add_ps(
      t.contact, _mm_mul_ps(s.reach_time, _mm_add_ps(s.speed, _mm_loadu_ps(&l.speed[e]))));
  t.near = _mm_cmpngt_ps(t.q, _mm_mul_ps(_mm_mul_ps(farthest, farthest), _mm_set1_ps(1.001f)));
  // Touching now, or they could have met within the elapsed time at their closing speed.
  const __m128 vx = _mm_sub_ps(s.velocity_x, _mm_loadu_ps(&l.velocity_x[e]));
  const __m128 vy = _mm_sub_ps(s.velocity_y, _mm_loadu_ps(&l.velocity_y[e]));
  const __m128 closing = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)));
  t.swept = _mm_add_ps(_mm_mul_ps(closing, s.reach_time), t.contact);
  t.touching = _mm_cmple_ps(t.q, _mm_mul_ps(t.contact, t.contact));
  t.met = _mm_or_ps(t.touching, _mm_cmple_ps(t.q, _mm_mul_ps(t.swept, t.swept)));
  const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&l.particle[e]));
  const __m128i lower_gas =
      _mm_and_si128(_mm_cmplt_epi32(_mm_xor_si128(u, index_sign()), s.self_signed), gas);
  t.left_out = _mm_castsi128_ps(_mm_or_si128(_mm_cmpeq_epi32(u, s.self), lower_gas));
  return t;
}

// The contacts of entries [first, last) on a canvas that does not wrap, without the coarse
// switch: the distance bound above and then the exact test, four candidates at a time with
// the same operations in the same order as one at a time, so the same ones pass.
uint32_t bounded_contacts(const Seeker& k, const ChargeLanes& l, uint32_t first, uint32_t last,
                          Vec2 velocity, uint32_t* cand) {
  const SeekerLanes s = seeker_lanes(k, velocity);
  uint32_t kept = 0;
  for (uint32_t e = first; e < last; e += 4) {
    const LaneTest t = test_lanes(s, l, e);
    const __m128 pass = _mm_and_ps(t.near, t.met);
    const uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(_mm_andnot_ps(t.left_out, pass)));
    kept = keep_passing_lanes(bits, e, last, cand, kept);
  }
  return kept;
}

// An entry of the near lists: the entry, with whether the pair was a contact in the call
// that listed it and whether it touched then.
constexpr uint32_t NEAR_ENTRY = 0x3FFFFFFFu;
constexpr uint32_t NEAR_CONTACT = 0x80000000u;
constexpr uint32_t NEAR_TOUCHING = 0x40000000u;
// Calls a side waits to list again after its lists did not serve.
constexpr uint32_t NEAR_RETRY = 32;

// The entries [first, last) of one cell that a search tests.
struct EntryRange {
  uint32_t first = 0, last = 0;
};

// On a canvas that does not wrap, without the coarse switch: the entries of the ranges, in
// their order, that may be contacts of the next call when no particle moves before it and
// no velocity changes by more than half of `growth`, appended to `out` from `kept` in entry
// order (room for eight more than the entries); returns the new count. Such a change closes
// a pair by at most `growth` more, so the list takes the pairs the swept test would meet at
// that much more closing speed. Each carries whether it is a contact now: the test of
// bounded_contacts. All of a seeker's cells go in one call, which sets up its lanes once.
// The contacts' particles go to `met` from `met_count` on, in entry order (room for four
// more than the contacts), so that taking them neither walks the list again nor looks up
// each one's particle.
uint32_t near_entries(const Seeker& k, const ChargeLanes& l, const EntryRange* ranges, int count,
                      Vec2 velocity, float growth, uint32_t* out, uint32_t kept, uint32_t* met,
                      uint32_t& met_count) {
  const SeekerLanes s = seeker_lanes(k, velocity);
  // Twice the rounding room of the test: a pair the next call meets lies within it.
  const __m128 list_room = _mm_set1_ps(1.002f);
  const __m128 velocity_growth = _mm_set1_ps(growth);
  const __m128i lane_offsets = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i contact_bit = _mm_set1_epi32(static_cast<int32_t>(NEAR_CONTACT));
  const __m128i touching_bit = _mm_set1_epi32(static_cast<int32_t>(NEAR_TOUCHING));
  for (int r = 0; r < count; ++r) {
    const uint32_t last = ranges[r].last;
    for (uint32_t e = ranges[r].first; e < last; e += 4) {
      const LaneTest t = test_lanes(s, l, e);
      const __m128 widest = _mm_add_ps(t.swept, _mm_mul_ps(s.reach_time, velocity_growth));
      const __m128 listed = _mm_cmpngt_ps(t.q, _mm_mul_ps(_mm_mul_ps(widest, widest), list_room));
      const __m128 pass = _mm_andnot_ps(t.left_out, _mm_and_ps(t.near, t.met));
      uint32_t keep =
          static_cast<uint32_t>(_mm_movemask_ps(_mm_or_ps(_mm_andnot_ps(t.left_out, listed), pass)));
      uint32_t contacts = static_cast<uint32_t>(_mm_movemask_ps(pass));
      if (last - e < 4) {
        keep &= (1u << (last - e)) - 1u;
        contacts &= (1u << (last - e)) - 1u;
      }
      alignas(16) uint32_t who[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(who),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(&l.particle[e])));
      met_count = keep_passing_values(contacts, who, met, met_count);
      const __m128i flags =
          _mm_or_si128(_mm_and_si128(_mm_castps_si128(pass), contact_bit),
                       _mm_and_si128(_mm_castps_si128(_mm_and_ps(pass, t.touching)), touching_bit));
      alignas(16) uint32_t items[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(items),
                      _mm_or_si128(_mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(e)), lane_offsets), flags));
      kept = keep_passing_values(keep, items, out, kept);
    }
  }
  return kept;
}

// The same tests eight entries at a time, on processors with AVX2: each lane does the
// operations of test_lanes in the same order (no fused multiply-add), so the same entries
// pass with the same bits. Kept lanes close up through a table of lane orders.
struct WideSeeker {
  __m256 at_x, at_y, radius, repulsion, speed, reach_time, velocity_x, velocity_y;
  __m256i self, self_signed;
};

struct WideTest {
  __m256 q, swept, touching, pass;
  __m256i left_out, particle;
};

[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline WideSeeker wide_seeker(const Seeker& k, Vec2 velocity) {
  WideSeeker s;
  s.at_x = _mm256_set1_ps(k.at.x);
  s.at_y = _mm256_set1_ps(k.at.y);
  s.radius = _mm256_set1_ps(k.collision_radius);
  s.repulsion = _mm256_set1_ps(k.repulsion_distance);
  s.speed = _mm256_set1_ps(k.speed);
  s.reach_time = _mm256_set1_ps(k.reach_time);
  s.velocity_x = _mm256_set1_ps(velocity.x);
  s.velocity_y = _mm256_set1_ps(velocity.y);
  s.self = _mm256_set1_epi32(static_cast<int32_t>(k.j));
  s.self_signed = _mm256_xor_si256(s.self, _mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
  return s;
}

[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline WideTest wide_test(const WideSeeker& s, const ChargeLanes& l,
                                                                     uint32_t e) {
  WideTest t;
  const __m256i gas = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&l.gas[e]));
  const __m256 gas_mask = _mm256_castsi256_ps(gas);
  const __m256 gas_contact = _mm256_min_ps(_mm256_loadu_ps(&l.repulsion_distance[e]), s.repulsion);
  const __m256 solid_contact = _mm256_add_ps(s.radius, _mm256_loadu_ps(&l.collision_radius[e]));
  const __m256 contact = _mm256_or_ps(_mm256_and_ps(gas_mask, gas_contact), _mm256_andnot_ps(gas_mask, solid_contact));
  const __m256 dx = _mm256_sub_ps(s.at_x, _mm256_loadu_ps(&l.point_x[e]));
  const __m256 dy = _mm256_sub_ps(s.at_y, _mm256_loadu_ps(&l.point_y[e]));
  t.q = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
  const __m256 farthest = _mm256_add_ps(
      contact, _mm256_mul_ps(s.reach_time, _mm256_add_ps(s.speed, _mm256_loadu_ps(&l.speed[e]))));
  const __m256 near = _mm256_cmp_ps(t.q, _mm256_mul_ps(_mm256_mul_ps(farthest, farthest), _mm256_set1_ps(1.001f)),
                                    _CMP_NGT_UQ);
  const __m256 vx = _mm256_sub_ps(s.velocity_x, _mm256_loadu_ps(&l.velocity_x[e]));
  const __m256 vy = _mm256_sub_ps(s.velocity_y, _mm256_loadu_ps(&l.velocity_y[e]));
  const __m256 closing = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(vx, vx), _mm256_mul_ps(vy, vy)));
  t.swept = _mm256_add_ps(_mm256_mul_ps(closing, s.reach_time), contact);
  t.touching = _mm256_cmp_ps(t.q, _mm256_mul_ps(contact, contact), _CMP_LE_OQ);
  const __m256 met = _mm256_or_ps(t.touching, _mm256_cmp_ps(t.q, _mm256_mul_ps(t.swept, t.swept), _CMP_LE_OQ));
  const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&l.particle[e]));
  const __m256i u_signed = _mm256_xor_si256(u, _mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
  const __m256i lower_gas = _mm256_and_si256(_mm256_cmpgt_epi32(s.self_signed, u_signed), gas);
  t.left_out = _mm256_or_si256(_mm256_cmpeq_epi32(u, s.self), lower_gas);
  t.particle = u;
  t.pass = _mm256_andnot_ps(_mm256_castsi256_ps(t.left_out), _mm256_and_ps(near, met));
  return t;
}

// Writes the lanes of `items` whose bits are set in `keep` to out[kept ..] in lane order
// (all eight lanes are stored: `out` needs room for eight past `kept`); returns the count.
[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline uint32_t keep_wide_lanes(__m256i items, uint32_t keep,
                                                                           uint32_t* out, uint32_t kept) {
  const __m256i order = eight_lane_order(keep);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept), _mm256_permutevar8x32_epi32(items, order));
  return kept + static_cast<uint32_t>(__builtin_popcount(keep));
}

// The lanes of a group of eight that hold the last `left` entries of a range.
inline uint32_t lanes_holding(uint32_t left) { return left >= 8 ? 255u : (1u << left) - 1u; }

// The groups of eight entries that cover the ranges, in order: their first entries in
// starts[], the lanes each holds of its range in lanes[] (room for two more than the
// groups in each); returns how many. A cell's range mostly holds one or two groups, and a
// loop over each range alone ends where no predictor can tell, throwing away the tests in
// flight: the first two groups of a range are listed without a branch, and the eight-wide
// tests then run in one loop over all of a seeker's groups.
[[gnu::always_inline]] inline uint32_t list_groups(const EntryRange* ranges, int count, uint32_t* starts, uint32_t* lanes) {
  uint32_t listed = 0;
  for (int r = 0; r < count; ++r) {
    const uint32_t first = ranges[r].first, size = ranges[r].last - first;
    starts[listed] = first;
    lanes[listed] = lanes_holding(size);
    listed += size != 0 ? 1u : 0u;
    starts[listed] = first + 8;
    lanes[listed] = lanes_holding(size > 8 ? size - 8 : 0u);
    listed += size > 8 ? 1u : 0u;
    for (uint32_t e = first + 16; e < first + size; e += 8) {
      starts[listed] = e;
      lanes[listed] = lanes_holding(first + size - e);
      ++listed;
    }
  }
  return listed;
}

// The contacts of the ranges' entries, their particles in entry order into `cand` (room
// for seven more than the ranges' entries); returns how many. `groups` holds the groups of
// eight (`room` for list_groups' starts, then as much for its lanes). All of a seeker's
// cells go in one call, which sets up its lanes once.
[[gnu::target("avx2,popcnt")]] uint32_t bounded_contacts_wide(const Seeker& k, const ChargeLanes& l,
                                                        const EntryRange* ranges, int count, Vec2 velocity,
                                                        uint32_t* cand, uint32_t* groups, std::size_t room) {
  const uint32_t* starts = groups;
  const uint32_t* lanes = groups + room;
  const uint32_t listed = list_groups(ranges, count, groups, groups + room);
  const WideSeeker s = wide_seeker(k, velocity);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    const WideTest t = wide_test(s, l, starts[i]);
    const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(t.pass)) & lanes[i];
    kept = keep_wide_lanes(t.particle, bits, cand, kept);
  }
  return kept;
}


// The same search sixteen entries at a time, on processors with AVX-512: each lane does the
// operations of wide_test in the same order (this file is built without contracting a
// product and a sum into one rounding, which these processors could), so the same entries
// pass. A cell mostly holds one group of sixteen where it holds two of eight.
struct SixteenSeeker {
  __m512 at_x, at_y, radius, repulsion, speed, reach_time, velocity_x, velocity_y;
  __m512i self;
};

// The lanes' arrays as plain pointers, held in registers across a seeker's groups: read
// through the lanes' vectors, every group would load them again after each store of its
// kept lanes (a store of a vector may write to anything).
struct SixteenLanes {
  const float *point_x, *point_y, *velocity_x, *velocity_y, *collision_radius, *repulsion_distance, *speed;
  const uint32_t *particle, *gas;
};

// Entries e .. e + 15 against the seeker, as in WideTest: `pass` holds the contacts.
struct SixteenTest {
  __m512 q, swept;
  __m512i particle;
  __mmask16 touching, pass, left_out;
};

[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline SixteenSeeker sixteen_seeker(const Seeker& k,
                                                                                  Vec2 velocity) {
  SixteenSeeker s;
  s.at_x = _mm512_set1_ps(k.at.x);
  s.at_y = _mm512_set1_ps(k.at.y);
  s.radius = _mm512_set1_ps(k.collision_radius);
  s.repulsion = _mm512_set1_ps(k.repulsion_distance);
  s.speed = _mm512_set1_ps(k.speed);
  s.reach_time = _mm512_set1_ps(k.reach_time);
  s.velocity_x = _mm512_set1_ps(velocity.x);
  s.velocity_y = _mm512_set1_ps(velocity.y);
  s.self = _mm512_set1_epi32(static_cast<int32_t>(k.j));
  return s;
}

inline SixteenLanes sixteen_lanes(const ChargeLanes& l) {
  return {l.point_x.data(),          l.point_y.data(),
          l.velocity_x.data(),       l.velocity_y.data(),
          l.collision_radius.data(), l.repulsion_distance.data(),
          l.speed.data(),            l.particle.data(),
          l.gas.data()};
}

[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline SixteenTest sixteen_test(const SixteenSeeker& s,
                                                                              const SixteenLanes& l, uint32_t e) {
  SixteenTest t;
  const __m512i gas = _mm512_loadu_si512(l.gas + e);
  const __mmask16 gas_mask = _mm512_test_epi32_mask(gas, gas);
  const __m512 gas_contact = _mm512_maskz_min_ps(0xFFFF, _mm512_loadu_ps(l.repulsion_distance + e), s.repulsion);
  const __m512 solid_contact = _mm512_add_ps(s.radius, _mm512_loadu_ps(l.collision_radius + e));
  const __m512 contact = _mm512_mask_blend_ps(gas_mask, solid_contact, gas_contact);
  const __m512 dx = _mm512_sub_ps(s.at_x, _mm512_loadu_ps(l.point_x + e));
  const __m512 dy = _mm512_sub_ps(s.at_y, _mm512_loadu_ps(l.point_y + e));
  t.q = _mm512_add_ps(_mm512_mul_ps(dx, dx), _mm512_mul_ps(dy, dy));
  const __m512 farthest = _mm512_add_ps(
      contact, _mm512_mul_ps(s.reach_time, _mm512_add_ps(s.speed, _mm512_loadu_ps(l.speed + e))));
  const __mmask16 near =
      _mm512_cmp_ps_mask(t.q, _mm512_mul_ps(_mm512_mul_ps(farthest, farthest), _mm512_set1_ps(1.001f)), _CMP_NGT_UQ);
  const __m512 vx = _mm512_sub_ps(s.velocity_x, _mm512_loadu_ps(l.velocity_x + e));
  const __m512 vy = _mm512_sub_ps(s.velocity_y, _mm512_loadu_ps(l.velocity_y + e));
  const __m512 closing = _mm512_maskz_sqrt_ps(0xFFFF, _mm512_add_ps(_mm512_mul_ps(vx, vx), _mm512_mul_ps(vy, vy)));
  t.swept = _mm512_add_ps(_mm512_mul_ps(closing, s.reach_time), contact);
  t.touching = _mm512_cmp_ps_mask(t.q, _mm512_mul_ps(contact, contact), _CMP_LE_OQ);
  const __mmask16 met = t.touching | _mm512_cmp_ps_mask(t.q, _mm512_mul_ps(t.swept, t.swept), _CMP_LE_OQ);
  t.particle = _mm512_loadu_si512(l.particle + e);
  t.left_out = _mm512_cmpeq_epi32_mask(t.particle, s.self) |
               (_mm512_cmplt_epu32_mask(t.particle, s.self) & gas_mask);
  t.pass = near & met & static_cast<__mmask16>(~t.left_out);
  return t;
}

// The lanes of a group of sixteen that hold the last `left` entries of a range.
inline uint32_t sixteen_lanes_holding(uint32_t left) { return left >= 16 ? 0xFFFFu : (1u << left) - 1u; }

// bounded_contacts_wide sixteen entries at a time: `cand` needs room for fifteen past the
// contacts' particles, `groups` as there.
[[gnu::target("avx512f,popcnt")]] uint32_t bounded_contacts_sixteen(const Seeker& k, const ChargeLanes& lanes_of,
                                                              const EntryRange* ranges, int count, Vec2 velocity,
                                                              uint32_t* cand, uint32_t* groups, std::size_t room) {
  uint32_t* starts = groups;
  uint32_t* lanes = groups + room;
  uint32_t listed = 0;
  for (int r = 0; r < count; ++r) {
    const uint32_t first = ranges[r].first, size = ranges[r].last - first;
    starts[listed] = first;
    lanes[listed] = sixteen_lanes_holding(size);
    listed += size != 0 ? 1u : 0u;
    for (uint32_t e = first + 16; e < first + size; e += 16) {
      starts[listed] = e;
      lanes[listed] = sixteen_lanes_holding(first + size - e);
      ++listed;
    }
  }
  const SixteenSeeker s = sixteen_seeker(k, velocity);
  const SixteenLanes at = sixteen_lanes(lanes_of);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    const SixteenTest t = sixteen_test(s, at, starts[i]);
    const __mmask16 bits = t.pass & static_cast<__mmask16>(lanes[i]);
    _mm512_storeu_si512(cand + kept, _mm512_maskz_compress_epi32(bits, t.particle));
    kept += static_cast<uint32_t>(__builtin_popcount(bits));
  }
  return kept;
}

// near_entries sixteen at a time, with near_entries_wide's operations in the same order:
// `out` needs room for sixteen more than the entries, `met` for sixteen more than the
// contacts. A cell that holds more than eight entries past the seeker takes one group
// here where it takes two of eight.
[[gnu::target("avx512f,popcnt")]] uint32_t near_entries_sixteen(const Seeker& k, const ChargeLanes& lanes_of,
                                                          const EntryRange* ranges, int count, Vec2 velocity,
                                                          float growth, uint32_t* out, uint32_t kept, uint32_t* met,
                                                          uint32_t& met_count) {
  const SixteenSeeker s = sixteen_seeker(k, velocity);
  const SixteenLanes at = sixteen_lanes(lanes_of);
  const __m512 list_room = _mm512_set1_ps(1.002f);
  const __m512 velocity_growth = _mm512_set1_ps(growth);
  const __m512i lane_offsets = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i contact_bit = _mm512_set1_epi32(static_cast<int32_t>(NEAR_CONTACT));
  const __m512i touching_bit = _mm512_set1_epi32(static_cast<int32_t>(NEAR_TOUCHING));
  for (int r = 0; r < count; ++r) {
    const uint32_t last = ranges[r].last;
    for (uint32_t e = ranges[r].first; e < last; e += 16) {
      const SixteenTest t = sixteen_test(s, at, e);
      const __m512 widest = _mm512_add_ps(t.swept, _mm512_mul_ps(s.reach_time, velocity_growth));
      const __mmask16 listed =
          _mm512_cmp_ps_mask(t.q, _mm512_mul_ps(_mm512_mul_ps(widest, widest), list_room), _CMP_NGT_UQ);
      const __mmask16 here = static_cast<__mmask16>(sixteen_lanes_holding(last - e));
      const __mmask16 contacts = t.pass & here;
      const __mmask16 keep = ((listed & static_cast<__mmask16>(~t.left_out)) | t.pass) & here;
      _mm512_storeu_si512(met + met_count, _mm512_maskz_compress_epi32(contacts, t.particle));
      met_count += static_cast<uint32_t>(__builtin_popcount(contacts));
      const __m512i flags = _mm512_or_si512(_mm512_maskz_mov_epi32(t.pass, contact_bit),
                                            _mm512_maskz_mov_epi32(t.pass & t.touching, touching_bit));
      const __m512i items =
          _mm512_or_si512(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(e)), lane_offsets), flags);
      _mm512_storeu_si512(out + kept, _mm512_maskz_compress_epi32(keep, items));
      kept += static_cast<uint32_t>(__builtin_popcount(keep));
    }
  }
  return kept;
}

// near_entries eight at a time: `met` needs room for eight more than the contacts.
[[gnu::target("avx2,popcnt")]] uint32_t near_entries_wide(const Seeker& k, const ChargeLanes& l,
                                                    const EntryRange* ranges, int count, Vec2 velocity,
                                                    float growth, uint32_t* out, uint32_t kept, uint32_t* met,
                                                    uint32_t& met_count) {
  const WideSeeker s = wide_seeker(k, velocity);
  const __m256 list_room = _mm256_set1_ps(1.002f);
  const __m256 velocity_growth = _mm256_set1_ps(growth);
  const __m256i lane_offsets = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i contact_bit = _mm256_set1_epi32(static_cast<int32_t>(NEAR_CONTACT));
  const __m256i touching_bit = _mm256_set1_epi32(static_cast<int32_t>(NEAR_TOUCHING));
  for (int r = 0; r < count; ++r) {
    const uint32_t last = ranges[r].last;
    for (uint32_t e = ranges[r].first; e < last; e += 8) {
      const WideTest t = wide_test(s, l, e);
      const __m256 widest = _mm256_add_ps(t.swept, _mm256_mul_ps(s.reach_time, velocity_growth));
      const __m256 listed = _mm256_cmp_ps(t.q, _mm256_mul_ps(_mm256_mul_ps(widest, widest), list_room), _CMP_NGT_UQ);
      uint32_t keep = static_cast<uint32_t>(_mm256_movemask_ps(
          _mm256_or_ps(_mm256_andnot_ps(_mm256_castsi256_ps(t.left_out), listed), t.pass)));
      uint32_t contacts = static_cast<uint32_t>(_mm256_movemask_ps(t.pass));
      if (last - e < 8) {
        keep &= (1u << (last - e)) - 1u;
        contacts &= (1u << (last - e)) - 1u;
      }
      met_count = keep_wide_lanes(t.particle, contacts, met, met_count);
      const __m256i pass = _mm256_castps_si256(t.pass);
      const __m256i flags =
          _mm256_or_si256(_mm256_and_si256(pass, contact_bit),
                          _mm256_and_si256(_mm256_castps_si256(_mm256_and_ps(t.pass, t.touching)), touching_bit));
      const __m256i items =
          _mm256_or_si256(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(e)), lane_offsets), flags);
      kept = keep_wide_lanes(items, keep, out, kept);
    }
  }
  return kept;
}

// Whether the listed entry e is a contact of the seeker now: the four-wide bound and test
// of near_entries one at a time, with the same operations in the same order.
bool near_contact(const Seeker& k, const ChargeLanes& l, uint32_t e, Vec2 velocity) {
  const float other = l.repulsion_distance[e];
  const float contact = l.gas[e] != 0 ? (other < k.repulsion_distance ? other : k.repulsion_distance)
                                      : k.collision_radius + l.collision_radius[e];
  const float dx = k.at.x - l.point_x[e], dy = k.at.y - l.point_y[e];
  const float q = dx * dx + dy * dy;
  const float farthest = contact + k.reach_time * (k.speed + l.speed[e]);
  if (q > farthest * farthest * 1.001f) return false;
  const float vx = velocity.x - l.velocity_x[e], vy = velocity.y - l.velocity_y[e];
  const float closing = std::sqrt(vx * vx + vy * vy);
  const float swept = closing * k.reach_time + contact;
  return q <= contact * contact || q <= swept * swept;
}

// The listed items [0, count) of a seeker that are its contacts now (one that touched then
// still touches): their particles in item order into `met`, and those whose items were no
// contact of the listing call into `fresh` (room for as many as the items each); returns
// how many went to `met`, and `fresh_count` how many to `fresh`.
uint32_t listed_contacts(const Seeker& k, const ChargeLanes& l, const uint32_t* items, uint32_t count,
                         Vec2 velocity, uint32_t* met, uint32_t* fresh, uint32_t& fresh_count) {
  uint32_t kept = 0, fresh_kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t item = items[i], e = item & NEAR_ENTRY;
    if ((item & NEAR_TOUCHING) == 0 && !near_contact(k, l, e, velocity)) continue;
    const uint32_t u = l.particle[e];
    met[kept++] = u;
    fresh[fresh_kept] = u;
    fresh_kept += (item & NEAR_CONTACT) == 0 ? 1u : 0u;
  }
  fresh_count = fresh_kept;
  return kept;
}

// The same for the entries' particles in `particle` (room to read three past `end`): the
// entries up to j are counted, four at a time. Where particles were added in rows, as
// painting and the scenes do, most cells lie wholly before or after j: the cell's ends
// answer for those without a count.
uint32_t first_lane_after(const uint32_t* particle, uint32_t begin, uint32_t end, uint32_t j) {
  static constexpr uint8_t SET_BITS[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  if (begin == end || particle[begin] > j) return begin;
  if (particle[end - 1] <= j) return end;
  // Indices compare as unsigned numbers: both sides are offset by 2^31 for the signed compare.
  const __m128i sign = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m128i bound = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(j)), sign);
  uint32_t up_to_j = 0;
  for (uint32_t e = begin; e < end; e += 4) {
    const __m128i u = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(particle + e)), sign);
    uint32_t bits = ~static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(u, bound)))) & 15u;
    if (end - e < 4) bits &= (1u << (end - e)) - 1u;
    up_to_j += SET_BITS[bits];
  }
  return begin + up_to_j;
}

std::atomic<bool> wide_lanes_allowed{true};

// Whether the search takes eight candidates at a time here.
std::atomic<bool> sixteen_lanes_allowed{true};

// Whether the search without lists takes sixteen candidates at a time here.
bool sixteen_lanes() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
  return supported && sixteen_lanes_allowed.load(std::memory_order_relaxed);
}

bool wide_lanes() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return supported && wide_lanes_allowed.load(std::memory_order_relaxed);
}

// The samples pass reads each particle record's position, velocity and charge, one record
// after the other, and little else: in a large world it waits on the records' loads, which
// the hardware does not ask for far enough ahead. The lines of the record this many places
// ahead are asked for meanwhile.
constexpr std::size_t SAMPLES_AHEAD = 12;
// How many entries ahead the lanes' fill asks for a sample.
constexpr std::size_t FILL_AHEAD = 16;

// Particles per run of the contact search; each run keeps its own lists, which are joined
// in run order, so the pooled search lists the pairs exactly as a serial walk would. Runs
// are short enough that 10,000 particles make many more runs than threads, so no thread
// waits long for the last one.
constexpr std::size_t CONTACT_RUN = 128;

// The contacts of every gas particle, in rows: each run's in its own lists, with each
// particle's row length in the row start after its own, until join_rows joins
// them. `same_kinds`: every particle's contact distances and gas flag are as they were in
// the last call; `unchanged`: besides, the contact grid was kept with every point where it
// was.
//
// Nothing moves the particles between the exchange after one rigid-body step and the
// exchange before the next; only the velocities change. So a search on the plain canvas
// also lists, for each gas particle, the entries that could be its contacts in the next
// call if nothing moves and no velocity changes by more than an allowance: those the swept
// test meets at the closing speed plus twice the allowance. The next call, when nothing
// moved, no contact distance changed, its elapsed time is no longer and no velocity changed
// by more, tests only those entries, in the order they were listed, which is the order of
// the search, with the same arithmetic: a pair that touched still touches, the others take
// the bound and the exact test again. The rows and new contacts are then the search's to
// the bit; the lists serve one call.
//
// `moving`: the contact grid was begun moving its members (grid_begin_moving) and its
// lists are not written yet: the lanes' fill writes each cell's list before its lanes, in
// the same pass, and swaps the lists in after it.
void find_contacts(World& w, const WorldBounds& bounds, float dt, bool unchanged, bool same_kinds,
                   bool moving) {
  const std::size_t n = w.particles.size();
  const bool coarse = w.lossy.coarse_charge;
  const float reach_time = fmax_ignore_nan(dt, 0.0f);
  const ContactRows& previous = w.charge_contacts[0];
  ContactRows& current = w.charge_contacts[1];
  const bool wrap = wraps(bounds);
  // The plain canvas without the coarse switch takes the bound four candidates at a time.
  const bool simple = !wrap && !coarse;
  const bool wide = wide_lanes();
  const bool sixteen = wide && sixteen_lanes();
  const float period_x = wrap_period_x(bounds), period_y = wrap_period_y(bounds);
  auto fold = [&](Vec2 d) {
    return wrap ? Vec2{fold_delta(d.x, period_x), fold_delta(d.y, period_y)} : d;
  };
  ChargeScratch& cs = w.charge_scratch;
  const std::size_t runs = (n + CONTACT_RUN - 1) / CONTACT_RUN;
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  // Each particle's row length first lands in the entry after its own; each run turns its
  // lengths into row starts once the runs before it are counted.
  resize_with_headroom(current.row_start, n + 1);
  const World& cw = w;
  SpatialGrid& moved_grid = w.contact_grid;
  const SpatialGrid& g = moved_grid;
  // The entries side by side, cell by cell, and which cells hold gas only.
  ChargeLanes& l = cs.entries;
  // Room for the fifteen lanes a group of sixteen reads past the last entry.
  const std::size_t lanes = g.entries.size() + 15;
  const std::size_t cells = grid_cell_count(g);
  // Whether the last call's near lists may serve: all but the velocities are known now.
  bool outgrown = false;
  bool from_lists = simple && unchanged && !moving && cs.near_listed && reach_time <= cs.near_reach_time &&
                    l.particle.size() == lanes && cs.cell_all_gas.size() >= cells;
  const bool had_lists = cs.near_listed;
  cs.near_listed = false;
  // The previous rows as the last call left them, and the same particles finding the same
  // pairs: a pair then sits only in the row of the particle that finds it now.
  const bool rows_as_found = !previous.edited && same_kinds && previous.row_start.size() == n + 1;
  if (from_lists) {
    // Only velocities changed: the other lanes and the gas cells are as the last call
    // left them. Each entry's velocity must lie within the lists' allowance of the one
    // they were listed with, which its lanes still hold (a velocity that is not finite
    // never does).
    const float allowance_sq = cs.near_allowance * cs.near_allowance;
    std::atomic<bool> outgrew{false};
    for_each_item(cells, on_pool, [&](std::size_t c) {
      bool fits = true;
      for (uint32_t e = g.cell_start[c]; e < g.cell_start[c + 1]; ++e) {
        const Vec2 v = cw.charge_samples[g.entries[e]].velocity;
        const float dx = v.x - l.velocity_x[e], dy = v.y - l.velocity_y[e];
        fits = fits && dx * dx + dy * dy <= allowance_sq;
        l.velocity_x[e] = v.x;
        l.velocity_y[e] = v.y;
        l.speed[e] = speed_bound(v);
      }
      if (!fits) outgrew.store(true, std::memory_order_relaxed);
    }, CELL_GRAIN);
    outgrown = outgrew.load();
    if (outgrown) {
      from_lists = false;
      cs.next_allowance = std::min(2.0f * cs.next_allowance, 4096.0f);
    }
  } else {
    for (auto* v : {&l.point_x, &l.point_y, &l.velocity_x, &l.velocity_y, &l.collision_radius,
                    &l.repulsion_distance, &l.speed}) {
      resize_with_headroom(*v, lanes);
      std::fill(v->end() - 15, v->end(), 0.0f);
    }
    for (auto* v : {&l.particle, &l.gas}) {
      resize_with_headroom(*v, lanes);
      std::fill(v->end() - 15, v->end(), 0u);
    }
    resize_with_headroom(cs.cell_all_gas, cells);
    const std::size_t last_entry = g.entries.empty() ? 0 : g.entries.size() - 1;
    // While the grid moves its members, each cell's new list is written just before its
    // lanes: at 10,000 particles the lists' rewrite would otherwise stay on one thread, and
    // in larger worlds take a pass of its own. The lists ahead for the samples' prefetch
    // are then the old ones (no other cell's new list may be read before the pass ends),
    // which mostly hold the same members at the same places.
    const uint32_t* const entries = moving ? moved_grid.moved_entries.data() : g.entries.data();
    const Vec2* const points = moving ? moved_grid.moved_points.data() : g.entry_points.data();
    for_each_item(cells, on_pool, [&](std::size_t c) {
      if (moving) grid_move_cell(moved_grid, c);
      uint8_t all_gas = 1;
      for (uint32_t e = g.cell_start[c]; e < g.cell_start[c + 1]; ++e) {
        // The samples are read in the grid's order, which jumps about the particles: the
        // one some entries ahead is asked for meanwhile.
        __builtin_prefetch(&cw.charge_samples[g.entries[std::min<std::size_t>(e + FILL_AHEAD, last_entry)]]);
        const uint32_t m = entries[e];
        const ChargeSample& s = cw.charge_samples[m];
        l.point_x[e] = points[e].x;
        l.point_y[e] = points[e].y;
        l.velocity_x[e] = s.velocity.x;
        l.velocity_y[e] = s.velocity.y;
        l.collision_radius[e] = s.collision_radius;
        l.repulsion_distance[e] = s.repulsion_distance;
        l.speed[e] = speed_bound(s.velocity);
        l.particle[e] = m;
        l.gas[e] = s.gas != 0 ? ~0u : 0u;
        all_gas &= s.gas != 0 ? 1 : 0;
      }
      cs.cell_all_gas[c] = all_gas;
    }, CELL_GRAIN);
    if (moving) grid_end_moving(moved_grid);
  }
  // Calls alternate between the one after the particle step and the one after the
  // rigid-body step, and the lists of only one of them serve (the particles move after the
  // other; in some scenes after both). A call lists only while its side's lists served the
  // call after, trying again every so many calls.
  const uint32_t side = cs.near_calls++ & 1u;
  if (had_lists) {
    // Lists the velocities outgrew are listed again with a wider allowance at once.
    cs.near_served[side ^ 1u] = from_lists || outgrown;
    if (!cs.near_served[side ^ 1u]) cs.near_retry[side ^ 1u] = NEAR_RETRY;
  }
  // The lists mark flags in an entry's top bits.
  bool listing = simple && !from_lists && g.entries.size() <= NEAR_ENTRY;
  if (listing && !cs.near_served[side]) {
    listing = cs.near_retry[side] == 0;
    if (!listing) --cs.near_retry[side];
  }
  const float allowance = cs.next_allowance;
  const float growth = 2.0f * allowance;
  uint32_t fullest = 0;
  for (std::size_t c = 0; c < cells; ++c) fullest = std::max(fullest, g.cell_start[c + 1] - g.cell_start[c]);
  // A seeker's nine ranges hold at most this many groups of eight, and two more are written.
  const std::size_t group_room = 9 * (std::size_t{fullest} / 8 + 1) + 2;
  std::size_t most_partners = 0, most_fresh = 0;
  for (const ChargeScratch::ContactRun& run : cs.contact_runs) {
    most_partners = std::max(most_partners, run.partners.size());
    most_fresh = std::max(most_fresh, run.fresh.size());
  }
  grow_run_room(most_partners, cs.partner_room);
  grow_run_room(most_fresh, cs.fresh_room);
  for (std::size_t r = 0; r < runs; ++r) {
    ChargeScratch::ContactRun& run = cs.contact_runs[r];
    // Room for the fifteen places past the last kept candidate that the bound of sixteen
    // candidates at a time writes to; a call that tests its lists keeps its contacts and
    // its new ones side by side here, as many places each as a seeker's nine cells hold.
    resize_with_headroom(run.candidates, 18 * std::size_t{fullest} + 15);
    resize_with_headroom(run.groups, 2 * group_room);
    if (run.partners.capacity() < cs.partner_room) run.partners.reserve(cs.partner_room);
    if (run.fresh.capacity() < cs.fresh_room) run.fresh.reserve(cs.fresh_room);
    if (listing && run.near_rows.size() < CONTACT_RUN + 1) run.near_rows.resize(CONTACT_RUN + 1);
  }
  for_each_item(runs, on_pool, [&](std::size_t r) {
    ChargeScratch::ContactRun& out = cs.contact_runs[r];
    out.partners.clear();
    out.fresh.clear();
    const std::size_t first = r * CONTACT_RUN;
    const std::size_t end = std::min(n, (r + 1) * CONTACT_RUN);
    uint32_t listed = 0;
    if (listing) out.near_rows[0] = 0;
    for (std::size_t j = first; j < end; ++j) {
      const std::size_t row_begin = out.partners.size();
      if (is_gas(cw, j)) {
        const Vec2 pj = cw.particles[j].position;
        const ChargeSample& sj = cw.charge_samples[j];
        const float speed_j = speed_bound(sj.velocity);
        // The previous call met j's contacts in nearly the same order, so the search for
        // each contact in j's old row starts where the last one was found.
        const bool has_row = j + 1 < previous.row_start.size();
        const uint32_t old_begin = has_row ? previous.row_start[j] : 0;
        const uint32_t old_end = has_row ? previous.row_start[j + 1] : 0;
        uint32_t cursor = old_begin;
        auto met_before = [&](uint32_t u) {
          if (cursor < old_end && previous.others[cursor] == u) return ++cursor, true;
          const uint32_t at = row_place(previous.others.data(), old_begin, old_end, u);
          if (at != old_end) return cursor = at + 1, true;
          return !rows_as_found && contact_row_has(previous, u, j);
        };
        auto add_fresh = [&](uint32_t u) {
          out.fresh.push_back(ParticlePair{static_cast<uint32_t>(std::min<uint64_t>(j, u)),
                                           static_cast<uint32_t>(std::max<uint64_t>(j, u))});
        };
        auto take = [&](uint32_t u) {
          out.partners.push_back(u);
          if (!met_before(u)) add_fresh(u);
        };
        // The searches hand over their contacts' particles packed in order: they join the
        // row in one copy, and only the look-up in the old row is left for each.
        auto take_all = [&](const uint32_t* met, uint32_t count) {
          out.partners.insert(out.partners.end(), met, met + count);
          for (uint32_t i = 0; i < count; ++i) {
            if (!met_before(met[i])) add_fresh(met[i]);
          }
        };
        const Seeker seeker{static_cast<uint32_t>(j), pj, sj.collision_radius, sj.repulsion_distance,
                            speed_j, reach_time};
        if (from_lists) {
          const std::size_t k = j - first;
          const uint32_t from = out.near_rows[k], items = out.near_rows[k + 1] - from;
          uint32_t* met = out.candidates.data();
          uint32_t* unmet = met + items;
          uint32_t unmet_count = 0;
          const uint32_t met_count =
              listed_contacts(seeker, l, out.near.data() + from, items, sj.velocity, met, unmet, unmet_count);
          if (rows_as_found) {
            // The previous rows are the listing call's contacts, which its items mark: an
            // item met now is new when the listing call did not take it.
            out.partners.insert(out.partners.end(), met, met + met_count);
            for (uint32_t i = 0; i < unmet_count; ++i) add_fresh(unmet[i]);
          } else {
            take_all(met, met_count);
          }
        } else {
          // The 3 x 3 cells around j's own, rows from below, each from the left; each list
          // runs in ascending particle order.
          const std::size_t home = g.member_cell[j];
          EntryRange ranges[9];
          int range_count = 0;
          uint32_t range_entries = 0;
          for (int k = 0; k < 9; ++k) {
            const uint32_t c = g.around[home * 9 + static_cast<std::size_t>(k)];
            if (c == NO_CELL) continue;
            uint32_t e = g.cell_start[c];
            const uint32_t last = g.cell_start[c + 1];
            // A gas pair is found by its lower particle: in a cell of gas only, j's partners
            // all come after the entries up to j itself.
            if (cs.cell_all_gas[c] != 0) {
              e = simple ? first_lane_after(l.particle.data(), e, last, static_cast<uint32_t>(j))
                         : first_entry_after(g.entries.data(), e, last, static_cast<uint32_t>(j));
            }
            if (simple) {
              ranges[range_count++] = {e, last};
              range_entries += last - e;
              continue;
            }
            // First every candidate of the cell against the distance bound, without a
            // branch, keeping the passing ones in order; then the exact test on those alone.
            uint32_t* cand = out.candidates.data();
            const uint32_t kept = bounded_candidates_folded(seeker, l, e, last, cand, fold, coarse);
            for (uint32_t i = 0; i < kept; ++i) {
              const uint32_t eu = cand[i];
              // The distances again, as the bound worked them out (the same bits).
              const float contact = l.gas[eu] != 0
                                        ? std::min(sj.repulsion_distance, l.repulsion_distance[eu])
                                        : sj.collision_radius + l.collision_radius[eu];
              const float q = length_squared(fold(pj - Vec2{l.point_x[eu], l.point_y[eu]}));
              if (!(q <= contact * contact)) {
                // Not touching now: they touch when they could have met within the elapsed
                // time.
                const float closing = std::sqrt(
                    length_squared(sj.velocity - Vec2{l.velocity_x[eu], l.velocity_y[eu]}));
                const float swept = closing * reach_time + contact;
                if (!(q <= swept * swept)) continue;
              }
              take(l.particle[eu]);
            }
          }
          if (simple && !listing) {
            // On the plain canvas the bound and the exact test run several candidates at a
            // time, and only contacts come back.
            uint32_t* cand = out.candidates.data();
            if (sixteen) {
              take_all(cand, bounded_contacts_sixteen(seeker, l, ranges, range_count, sj.velocity, cand,
                                                      out.groups.data(), group_room));
            } else if (wide) {
              take_all(cand, bounded_contacts_wide(seeker, l, ranges, range_count, sj.velocity, cand,
                                                   out.groups.data(), group_room));
            } else {
              for (int r = 0; r < range_count; ++r) {
                const uint32_t kept =
                    bounded_contacts(seeker, l, ranges[r].first, ranges[r].last, sj.velocity, cand);
                for (uint32_t i = 0; i < kept; ++i) take(l.particle[cand[i]]);
              }
            }
          }
          if (listing) {
            // Every candidate of the cells against the bounds several at a time, without a
            // branch (about half fail, in no order a predictor could follow); the contacts
            // among the listed ones are taken in order.
            if (out.near.size() < listed + range_entries + 16) {
              out.near.resize(std::max<std::size_t>(2 * out.near.size(), listed + range_entries + 16));
            }
            uint32_t* met = out.candidates.data();
            uint32_t met_count = 0;
            if (sixteen) {
              listed = near_entries_sixteen(seeker, l, ranges, range_count, sj.velocity, growth,
                                            out.near.data(), listed, met, met_count);
            } else if (wide) {
              listed = near_entries_wide(seeker, l, ranges, range_count, sj.velocity, growth,
                                         out.near.data(), listed, met, met_count);
            } else {
              listed = near_entries(seeker, l, ranges, range_count, sj.velocity, growth,
                                    out.near.data(), listed, met, met_count);
            }
            take_all(met, met_count);
          }
        }
      }
      if (listing) out.near_rows[j - first + 1] = listed;
      current.row_start[j + 1] = static_cast<uint32_t>(out.partners.size() - row_begin);
    }
  }, 1);
  current.edited = false;
  if (listing) {
    cs.near_listed = true;
    cs.near_reach_time = reach_time;
    cs.near_allowance = allowance;
  }
}

// Joins the runs' rows into the search's rows, run after run.
void join_rows(World& w) {
  const std::size_t n = w.particles.size();
  ChargeScratch& cs = w.charge_scratch;
  ContactRows& current = w.charge_contacts[1];
  const std::size_t runs = (n + CONTACT_RUN - 1) / CONTACT_RUN;
  uint32_t listed = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    cs.contact_runs[r].first = listed;
    listed += static_cast<uint32_t>(cs.contact_runs[r].partners.size());
  }
  current.row_start[0] = 0;
  resize_with_headroom(current.others, listed);
  for_each_item(runs, n >= PARALLEL_MIN_ITEMS, [&](std::size_t r) {
    const ChargeScratch::ContactRun& run = cs.contact_runs[r];
    uint32_t start = run.first;
    for (std::size_t j = r * CONTACT_RUN; j < std::min(n, (r + 1) * CONTACT_RUN); ++j) {
      start += current.row_start[j + 1];
      current.row_start[j + 1] = start;
    }
    std::copy(run.partners.begin(), run.partners.end(), current.others.begin() + run.first);
  }, 1);
}

// Pools the new contacts of the first `runs` runs, in run order. Returns whether one of
// their particles now holds a discharge's charge. Serial: pairs share particles, and ties
// draw from the one random source.
bool pool_new_contacts(World& w, std::size_t runs) {
  const bool coarse = w.lossy.coarse_charge;
  const std::size_t n = w.particles.size();
  bool charged = false;
  // Each pair waits on its two particles' records, which the pooled passes before left in
  // other cores' caches: the records of a pair some way ahead are asked for meanwhile.
  constexpr std::size_t AHEAD = 16;
  for (std::size_t r = 0; r < runs; ++r) {
    const std::vector<ParticlePair>& fresh = w.charge_scratch.contact_runs[r].fresh;
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      if (k + AHEAD < fresh.size()) {
        const ParticlePair next = fresh[k + AHEAD];
        __builtin_prefetch(&w.particles[std::min<std::size_t>(next.lower, n - 1)].charge, 1);
        __builtin_prefetch(&w.particles[std::min<std::size_t>(next.higher, n - 1)].charge, 1);
      }
      const ParticlePair pair = fresh[k];
      if (pair.higher >= n) continue;
      Particle& a = w.particles[pair.lower];
      Particle& b = w.particles[pair.higher];
      // Only the coarse switch tells gas pairs apart.
      const bool both_gas = coarse && is_gas(w, pair.lower) && is_gas(w, pair.higher);
      const float yield = both_gas ? COARSE_GAS_YIELD : CONTACT_YIELD;
      const float total = positive_or_zero(a.charge) + positive_or_zero(b.charge) + yield;
      bool to_a;
      if (a.charge > b.charge) {
        to_a = true;
      } else if (a.charge < b.charge) {
        to_a = false;
      } else {
        to_a = rng_unit(w.rng) < 0.5f;  // equal or not comparable: a coin decides
      }
      a.charge = to_a ? total : 0.0f;
      b.charge = to_a ? 0.0f : total;
      charged = charged || a.charge >= DISCHARGE_MINIMUM || b.charge >= DISCHARGE_MINIMUM;
    }
  }
  return charged;
}

struct Target {
  uint64_t index = 0;
  float distance_sq = TARGET_REACH_SQ;
  bool found = false;
};

// The nearest non-gas particle within 14.08 of s or of one of its wraparound images.
Target find_target(const World& w, const WorldBounds& bounds, uint64_t s) {
  Target best;
  const Vec2 position = w.particles[s].position;
  const float cell = DISCHARGE_TARGET_CELL;
  const ImageOffsets images =
      wrap_image_offsets(position.x, position.y, bounds, TARGET_IMAGE_MARGIN);
  for (int image = 0; image < images.count; ++image) {
    const Vec2 p = position + images.offsets[image];
    const CellKey centre = cell_of(p, cell);
    for (int32_t ring = 0; ring <= TARGET_RINGS; ++ring) {
      for (int32_t dy = -ring; dy <= ring; ++dy) {
        for (int32_t dx = -ring; dx <= ring; ++dx) {
          if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
          for (uint32_t i : grid_neighbour(w.charge_grid, centre, dx, dy)) {
            if (i == s) continue;
            const float e = length_squared(p - w.particles[i].position);
            if (e < best.distance_sq || (e == best.distance_sq && !best.found)) {
              best = {i, e, true};
            }
          }
        }
      }
      // Nothing outside the searched block can be nearer than its nearest side.
      const float low_x = static_cast<float>(static_cast<int64_t>(centre.x) - ring) * cell;
      const float high_x = static_cast<float>(static_cast<int64_t>(centre.x) + ring + 1) * cell;
      const float low_y = static_cast<float>(static_cast<int64_t>(centre.y) - ring) * cell;
      const float high_y = static_cast<float>(static_cast<int64_t>(centre.y) + ring + 1) * cell;
      const float side =
          std::min(std::min(p.x - low_x, high_x - p.x), std::min(p.y - low_y, high_y - p.y));
      if (best.distance_sq < side * side) break;
    }
  }
  return best;
}

// Walks from s toward the target over non-gas particles within the hop reach, each hop
// getting closer to the target; the target ends the path.
void walk_path(World& w, const SpatialGrid& grid, const WorldBounds& bounds, uint64_t s,
               uint64_t target) {
  ChargeScratch& cs = w.charge_scratch;
  const uint32_t stamp = next_stamp(cs, w.particles.size());
  cs.path.clear();
  cs.path.push_back(s);
  cs.marks[s] = stamp;
  uint64_t current = s;
  const Vec2 goal = w.particles[target].position;
  while (current != target && cs.path.size() - 1 < DISCHARGE_MAX_HOPS) {
    const Vec2 here = w.particles[current].position;
    const float remaining = length_squared(minimum_image_delta(here, goal, bounds));
    bool found = false;
    uint64_t best = 0;
    float best_score = 0.0f;
    for_each_around(grid, current, [&](uint32_t i) {
      if (cs.marks[i] == stamp || (is_gas(w, i) && i != target)) return;
      const Vec2 there = w.particles[i].position;
      const float h = length_squared(minimum_image_delta(here, there, bounds));
      const float g = length_squared(minimum_image_delta(there, goal, bounds));
      if (h > HOP_REACH_SQ) return;
      if (i != target && g >= remaining) return;
      const float score = 0.15f * h + g;
      if (!found || score < best_score) {
        found = true;
        best = i;
        best_score = score;
      }
    });
    if (!found) break;
    cs.marks[best] = stamp;
    cs.path.push_back(best);
    current = best;
  }
  if (cs.path.back() != target) cs.path.push_back(target);
}

// Halves of the delivered amount go to the non-gas particles around the target, split
// evenly, and on outward until the amounts become negligible.
void spread_charge(World& w, const SpatialGrid& grid, uint64_t target, float amount) {
  ChargeScratch& cs = w.charge_scratch;
  const uint32_t stamp = next_stamp(cs, w.particles.size());
  cs.marks[target] = stamp;
  cs.spread.clear();
  cs.spread.push_back({target, amount});
  while (!cs.spread.empty()) {
    const ChargeScratch::Share top = cs.spread.back();
    cs.spread.pop_back();
    Particle& here = w.particles[top.particle];
    if (top.amount < SPREAD_FLOOR) {
      if (here.charge < SPREAD_FLOOR) here.charge = 0.0f;
      continue;
    }
    cs.collected.clear();
    const Vec2 at = here.position;
    for_each_around(grid, top.particle, [&](uint32_t i) {
      if (cs.marks[i] == stamp || is_gas(w, i)) return;
      if (length_squared(at - w.particles[i].position) > SPREAD_REACH_SQ) return;
      cs.collected.push_back(i);
    });
    if (cs.collected.empty()) continue;
    const float share = top.amount * 0.5f / static_cast<float>(cs.collected.size());
    for (uint64_t i : cs.collected) {
      cs.marks[i] = stamp;
      w.particles[i].charge += share;
      cs.spread.push_back({i, share});
    }
  }
}

void discharge(World& w, const WorldBounds& bounds, float contact_cell) {
  const std::size_t n = w.particles.size();
  bool any = false;
  for (const Particle& p : w.particles) {
    if (p.charge >= DISCHARGE_MINIMUM) {
      any = true;
      break;
    }
  }
  if (!any) return;
  begin_grid(w.charge_grid, DISCHARGE_TARGET_CELL);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_gas(w, i)) continue;
    grid_add(w.charge_grid, static_cast<uint32_t>(i),
             cell_of(w.particles[i].position, DISCHARGE_TARGET_CELL));
  }
  build_grid(w.charge_grid);
  if (grid_cell_count(w.charge_grid) == 0) return;

  const SpatialGrid* hops = nullptr;
  for (std::size_t s = 0; s < n; ++s) {
    const float q = w.particles[s].charge;
    if (!(q >= DISCHARGE_MINIMUM)) continue;
    const Target target = find_target(w, bounds, s);
    if (!target.found) continue;
    const float d = std::sqrt(target.distance_sq);
    const float threshold = discharge_threshold(d);
    if (threshold > q) continue;

    // The contact grid's cells may be narrower than a hop: search a grid whose cells hold
    // the whole hop and spread reach in 3 x 3 cells.
    if (hops == nullptr) {
      const float hop_cell = std::max(contact_cell, DISCHARGE_HOP_REACH);
      hops = &w.contact_grid;
      if (hop_cell != w.contact_grid.cell_size) {
        rebuild_grid(w, hop_cell);
        hops = &w.grid;
      }
    }
    walk_path(w, *hops, bounds, s, target.index);
    ChargeScratch& cs = w.charge_scratch;

    if (d >= DISCHARGE_TARGET_CELL && threshold >= 1.0f) {
      cs.path_points.clear();
      for (uint64_t i : cs.path) cs.path_points.push_back(w.particles[i].position);
      w.lightning.push_back(shape_lightning_bolt(cs.path_points, s, w.bolt_brancher));
      ++w.lightning_bolts;
    }

    const float delivered = q / static_cast<float>(cs.path.size());
    for (uint64_t i : cs.path) w.particles[i].charge = 0.0f;
    w.particles[target.index].charge = delivered;
    spread_charge(w, *hops, target.index, delivered);
  }
}

}  // namespace

bool allow_wide_charge_lanes(bool allowed) {
  return wide_lanes_allowed.exchange(allowed, std::memory_order_relaxed);
}

bool allow_sixteen_charge_lanes(bool allowed) {
  return sixteen_lanes_allowed.exchange(allowed, std::memory_order_relaxed);
}

float discharge_threshold(float distance) {
  return 0.25f + 0.75f * std::clamp(distance / DISCHARGE_TARGET_CELL, 0.0f, 1.0f) +
         0.12f * std::max(distance - DISCHARGE_TARGET_CELL, 0.0f);
}

void update_charge(World& w, const WorldBounds& bounds, float dt) {
  find_charge_contacts(w, bounds, dt);
  pool_charge_and_discharge(w, bounds);
}

void find_charge_contacts(World& w, const WorldBounds& bounds, float dt) {
  const std::size_t n = w.particles.size();
  const KindTable& kinds = *w.kinds;
  ensure_kind_indices(w);
  w.charge_scratch.pooling_due = false;
  if (n < 2 || !w.kinds_with_gas) {
    w.charge_scratch.near_listed = false;
    contact_rows_clear(w.charge_contacts[0]);
    contact_rows_clear(w.charge_contacts[1]);
    return;
  }

  const float contact_cell = std::max(kinds.max_gas_distance, CONTACT_CELL_FLOOR);
  // The contact grid lists every particle, as member of its own index: its inputs fill in
  // place with the samples, run by run. Between the exchange after one rigid-body step and
  // the exchange before the next only the bond pass moves particles (bonded ones, by little,
  // mostly within their cells), so a grid of as many particles in cells of this size is
  // kept: only the keys of points that moved are worked out again, a point still in its
  // cell is written into its entry, and the grid changes only when one left it (or when the
  // last call of the same turn changed it, see below): the points that left are taken to
  // their new cells, or where many did, the grid is built again.
  SpatialGrid& g = w.contact_grid;
  const bool kept = g.cell_size == contact_cell && g.members.size() == n &&
                    g.keys.size() == n && g.points.size() == n;
  if (!kept) begin_grid_in_place(g, contact_cell, n, true);
  w.charge_samples.resize(n);
  ChargeScratch& cs = w.charge_scratch;
  const std::size_t runs = (n + CONTACT_RUN - 1) / CONTACT_RUN;
  if (cs.contact_runs.size() < runs) cs.contact_runs.resize(runs);
  for (std::size_t r = 0; r < runs; ++r) {
    if (cs.contact_runs[r].crossers.capacity() < CONTACT_RUN) cs.contact_runs[r].crossers.reserve(CONTACT_RUN);
  }
  // Calls alternate between the exchange before a rigid-body step and the one after it.
  // Where the last call of the same turn moved most points and one left its cell (after a
  // rigid-body step every particle moves), this one most likely builds the grid again too:
  // the entries of points that stay in their cells are then not looked up, and the grid is
  // built again whether or not a point left.
  const uint32_t side = cs.near_calls & 1u;
  const bool build_expected = kept && cs.build_expected[side];
  for_each_item(runs, n >= PARALLEL_MIN_ITEMS, [&](std::size_t r) {
    bool charged = false, crossed = false, same_kinds = true;
    uint32_t moved_points = 0;
    std::vector<uint32_t>& crossers = cs.contact_runs[r].crossers;
    crossers.clear();
    for (std::size_t i = r * CONTACT_RUN; i < std::min(n, (r + 1) * CONTACT_RUN); ++i) {
      if (i + SAMPLES_AHEAD < n) {
        const char* const ahead = reinterpret_cast<const char*>(&w.particles[i + SAMPLES_AHEAD]);
        __builtin_prefetch(ahead + offsetof(Particle, position));
        __builtin_prefetch(ahead + offsetof(Particle, charge));
      }
      const Particle& p = w.particles[i];
      const KindPhysics& k = kinds.kinds[w.particle_kind_indices[i]];
      ChargeSample& sample = w.charge_samples[i];
      const uint8_t gas = k.gas ? 1 : 0;
      same_kinds = same_kinds && sample.collision_radius == k.collision_radius &&
                   sample.repulsion_distance == k.repulsion_distance && sample.gas == gas;
      sample = {k.collision_radius, k.repulsion_distance, gas, p.velocity};
      if (!kept || std::memcmp(&g.points[i], &p.position, sizeof(Vec2)) != 0) {
        const CellKey key = cell_of(p.position, contact_cell);
        if (kept && key == g.keys[i]) {
          // Still in its cell: the built grid stays as a build would make it but for this
          // entry's point. A cell lists its members in ascending order.
          if (!build_expected) {
            const uint32_t* cell_first = g.entries.data() + g.cell_start[g.member_cell[i]];
            const uint32_t* cell_end = g.entries.data() + g.cell_start[g.member_cell[i] + 1];
            const uint32_t* at = std::lower_bound(cell_first, cell_end, static_cast<uint32_t>(i));
            g.entry_points[static_cast<std::size_t>(at - g.entries.data())] = p.position;
          }
        } else {
          g.members[i] = static_cast<uint32_t>(i);
          g.keys[i] = key;
          crossed = true;
          crossers.push_back(static_cast<uint32_t>(i));
        }
        g.points[i] = p.position;
        ++moved_points;
      }
      charged = charged || p.charge >= DISCHARGE_MINIMUM;
    }
    cs.contact_runs[r].charged = charged;
    cs.contact_runs[r].crossed = crossed;
    cs.contact_runs[r].moved_points = moved_points;
    cs.contact_runs[r].same_kinds = same_kinds;
  }, 1);
  bool rebuild = !kept;
  for (std::size_t r = 0; r < runs && !rebuild; ++r) rebuild = cs.contact_runs[r].crossed;
  std::size_t moved_points = 0;
  for (std::size_t r = 0; r < runs; ++r) moved_points += cs.contact_runs[r].moved_points;
  const bool moved = !kept || moved_points != 0;
  cs.build_expected[side] = rebuild && 2 * moved_points > n;
  // Entries of points that moved within their cells were not brought up to date.
  if (build_expected && moved) rebuild = true;
  bool same_kinds = true;
  for (std::size_t r = 0; r < runs && same_kinds; ++r) same_kinds = cs.contact_runs[r].same_kinds;
  const bool unchanged = !moved && same_kinds;
  // Whether the grid moves its members; the search's lanes fill then writes its lists.
  bool patched = false;
  if (rebuild) {
    // Where few points left their cells, the kept grid takes them to their new cells (and
    // every point where it is) for a fraction of a build, whose numbering pass runs on one
    // thread; the exchange does not depend on how the cells are numbered. The cells they
    // leave empty stay, so a build clears them once they add up.
    if (kept && 4 * grid_cell_count(g) <= 5 * cs.contact_cells_built) {
      std::size_t crossing = 0;
      for (std::size_t r = 0; r < runs; ++r) crossing += cs.contact_runs[r].crossers.size();
      if (crossing <= n / 16) {
        resize_with_headroom(cs.crossers, crossing);
        std::size_t at = 0;
        for (std::size_t r = 0; r < runs; ++r) {
          const std::vector<uint32_t>& crossers = cs.contact_runs[r].crossers;
          std::copy(crossers.begin(), crossers.end(), cs.crossers.begin() + static_cast<std::ptrdiff_t>(at));
          at += crossers.size();
        }
        patched = grid_begin_moving(g, cs.crossers);
      }
    }
    if (!patched) {
      // Forgets the built cells; the inputs written above stay as they are.
      begin_grid_in_place(g, contact_cell, n, true);
      build_grid(g);
      cs.contact_cells_built = grid_cell_count(g);
    }
  }

  find_contacts(w, bounds, dt, unchanged, same_kinds, patched);
  join_rows(w);

  // The old rows stay as they are: the next call writes its rows over them, and storage
  // already at its size is not filled with zeros first (millions of partners in a large
  // gas).
  std::swap(w.charge_contacts[0], w.charge_contacts[1]);
  cs.pooling_due = true;
}

void pool_charge_and_discharge(World& w, const WorldBounds& bounds) {
  ChargeScratch& cs = w.charge_scratch;
  if (!cs.pooling_due) return;
  cs.pooling_due = false;
  const std::size_t runs = (w.particles.size() + CONTACT_RUN - 1) / CONTACT_RUN;
  bool may_discharge = pool_new_contacts(w, runs);
  // Only a particle that held a discharge's charge before the exchange or took part in a
  // new contact can hold one now.
  for (std::size_t r = 0; r < runs && !may_discharge; ++r) may_discharge = cs.contact_runs[r].charged;
  if (may_discharge) discharge(w, bounds, std::max(w.kinds->max_gas_distance, CONTACT_CELL_FLOOR));
}

}  // namespace sorvane
