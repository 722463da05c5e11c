// The side-by-side forms of the bond solver; see bond_wide_lanes.h.
//
// Built for 256-bit lanes without fused multiply-add: a fused form would round once where
// the one-bond form rounds twice, and the bits would differ.
#include "simulation/bond_wide_lanes.h"

#include <immintrin.h>

#include <cstddef>

namespace sorvane {

static_assert(sizeof(BodyPose) == BODY_RECORD_BYTES && sizeof(BodyVelocity) == BODY_RECORD_BYTES);

namespace {

#define WIDE [[gnu::target("avx2,prfchw"), gnu::always_inline]] inline

struct EightLanes {
  __m256 x;
  __m256 y;
};

// The eight lanes' ends (first or second, as `body` lists their records' places) side by
// side: eight x and eight y. Each pair of floats is loaded whole, two to a 128-bit half, and the halves
// split into x and y.
template <typename Place>
WIDE EightLanes load_eight(const uint32_t* body, Place place) {
  auto at = [&](int j) { return reinterpret_cast<const __m64*>(&place(body[j])); };
  auto two = [&](int j) { return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), at(j)), at(j + 1)); };
  // lo holds lanes 0, 1 | 4, 5 and hi lanes 2, 3 | 6, 7, so that the in-half shuffle puts
  // every lane in its place.
  const __m256 lo = _mm256_set_m128(two(4), two(0));
  const __m256 hi = _mm256_set_m128(two(6), two(2));
  return {_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

template <typename Place>
WIDE void store_eight(const uint32_t* body, Place place, EightLanes v) {
  auto at = [&](int j) { return reinterpret_cast<__m64*>(&place(body[j])); };
  const __m256 lo = _mm256_unpacklo_ps(v.x, v.y);  // lanes 0, 1 | 4, 5 as (x, y)
  const __m256 hi = _mm256_unpackhi_ps(v.x, v.y);  // lanes 2, 3 | 6, 7
  const __m128 l01 = _mm256_castps256_ps128(lo), l45 = _mm256_extractf128_ps(lo, 1);
  const __m128 l23 = _mm256_castps256_ps128(hi), l67 = _mm256_extractf128_ps(hi, 1);
  _mm_storel_pi(at(0), l01);
  _mm_storeh_pi(at(1), l01);
  _mm_storel_pi(at(2), l23);
  _mm_storeh_pi(at(3), l23);
  _mm_storel_pi(at(4), l45);
  _mm_storeh_pi(at(5), l45);
  _mm_storel_pi(at(6), l67);
  _mm_storeh_pi(at(7), l67);
}

// A group's held bits (one per lane) as a lane mask.
WIDE __m256 held_lanes(uint8_t bits) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_castsi256_ps(
      _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(bits), bit), bit));
}

// Every mask here is a whole-lane compare result, so the blend's sign-bit test picks as the
// and-or would, in one instruction rather than three.
WIDE __m256 pick(__m256 mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, mask); }

WIDE __m256 all(float v) { return _mm256_set1_ps(v); }

WIDE __m256 magnitude(__m256 v) {
  return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
}

// How many groups ahead a pass asks for the records of its ends when they are not in this
// core's cache: the pooled passes before the bond pass leave them in other cores' caches,
// and a group's ends lie too far apart for the processor's own prefetch to follow. The pass
// writes every end it reads, so it asks to own them: a line fetched to be read would be
// fetched from the other core once more for the write.
constexpr std::size_t ENDS_AHEAD = 4;

// How many groups ahead the first position pass asks for the groups themselves. A part takes
// its band's few groups of each level, then skips the other bands' groups of that level, a
// stride the processor's own prefetch does not follow, and the groups were last read a pass
// (a substep) before: the ask for a group's ends waited on its record coming in. Asked for
// well ahead, the first pass took some 15-25 % less at 100,000 particles of mesh.
constexpr std::size_t GROUPS_AHEAD = 16;

WIDE void ask_for_group(const BondLanes& l) {
  const char* const bytes = reinterpret_cast<const char*>(&l);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + 64);
  __builtin_prefetch(bytes + sizeof(BondLanes) - 1);
}

WIDE void ask_for_ends(const BondLanes& l, const char* records) {
  for (int j = 0; j < 8; ++j) {
    __builtin_prefetch(records + l.first_end[j], 1);
    __builtin_prefetch(records + l.second_end[j], 1);
  }
}

// One group's position correction, as correct_bond does it for each lane; returns which
// lanes were still. `Held`: some end in the group is held. Most groups have no held end,
// and for them the held masks are all clear and every term of them drops out.
template <bool Held, typename Place>
WIDE __m256 correct_group(const BondLanes& l, Place position) {
  const EightLanes a = load_eight(l.first_end, position);
  const EightLanes b = load_eight(l.second_end, position);
  const __m256 ax = a.x, ay = a.y, bx = b.x, by = b.y;
  const __m256 r = _mm256_loadu_ps(l.rest);
  const __m256 held_a = Held ? held_lanes(l.first_held) : _mm256_setzero_ps();
  const __m256 held_b = Held ? held_lanes(l.second_held) : _mm256_setzero_ps();

  const __m256 dx = _mm256_sub_ps(ax, bx);
  const __m256 dy = _mm256_sub_ps(ay, by);
  const __m256 q = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
  const __m256 off = magnitude(_mm256_sub_ps(q, _mm256_mul_ps(r, r)));
  const __m256 at_rest =
      _mm256_cmp_ps(off, _mm256_add_ps(_mm256_mul_ps(r, all(0.0002f)), all(1e-8f)), _CMP_LE_OQ);
  const __m256 dist =
      _mm256_andnot_ps(_mm256_cmp_ps(q, all(1e-6f), _CMP_LE_OQ), _mm256_sqrt_ps(q));
  const __m256 apart = _mm256_cmp_ps(dist, _mm256_setzero_ps(), _CMP_GT_OQ);
  const __m256 nx = pick(apart, _mm256_div_ps(dx, dist), all(1.0f));
  const __m256 ny = _mm256_and_ps(apart, _mm256_div_ps(dy, dist));
  const __m256 stretch = _mm256_sub_ps(dist, r);
  const __m256 ux = _mm256_mul_ps(nx, stretch);
  const __m256 uy = _mm256_mul_ps(ny, stretch);
  const __m256 small = _mm256_cmp_ps(
      _mm256_add_ps(_mm256_mul_ps(ux, ux), _mm256_mul_ps(uy, uy)), all(1e-8f), _CMP_LE_OQ);
  const __m256 still =
      Held ? _mm256_or_ps(_mm256_or_ps(at_rest, small), _mm256_and_ps(held_a, held_b))
           : _mm256_or_ps(at_rest, small);

  // A free end takes half the correction, or all of it when the other end is held; an end
  // that does not move is written back as it was. Halving by a product is exact, as the
  // division is, and leaves the divider free.
  const __m256 half_x = _mm256_mul_ps(ux, all(0.5f));
  const __m256 half_y = _mm256_mul_ps(uy, all(0.5f));
  const __m256 stays_a = Held ? _mm256_or_ps(still, held_a) : still;
  const __m256 stays_b = Held ? _mm256_or_ps(still, held_b) : still;
  const __m256 a_x = Held ? pick(held_b, ux, half_x) : half_x;
  const __m256 a_y = Held ? pick(held_b, uy, half_y) : half_y;
  const __m256 b_x = Held ? pick(held_a, ux, half_x) : half_x;
  const __m256 b_y = Held ? pick(held_a, uy, half_y) : half_y;
  const __m256 nax = pick(stays_a, ax, _mm256_sub_ps(ax, a_x));
  const __m256 nay = pick(stays_a, ay, _mm256_sub_ps(ay, a_y));
  const __m256 nbx = pick(stays_b, bx, _mm256_add_ps(bx, b_x));
  const __m256 nby = pick(stays_b, by, _mm256_add_ps(by, b_y));
  store_eight(l.first_end, position, {nax, nay});
  store_eight(l.second_end, position, {nbx, nby});
  return still;
}

// One group's velocity pass, as stop_bond_velocity does it for each lane; returns the lanes
// whose speed along the bond counts as a change. `Held` as for correct_group.
template <bool Held, typename Place, typename Speed>
WIDE __m256 stop_group(const BondLanes& l, Place position, Speed speed) {
  const EightLanes pa = load_eight(l.first_end, position);
  const EightLanes pb = load_eight(l.second_end, position);
  const EightLanes va = load_eight(l.first_end, speed);
  const EightLanes vb = load_eight(l.second_end, speed);
  const __m256 dx = _mm256_sub_ps(pa.x, pb.x);
  const __m256 dy = _mm256_sub_ps(pa.y, pb.y);
  const __m256 vax = va.x, vay = va.y, vbx = vb.x, vby = vb.y;
  const __m256 held_a = Held ? held_lanes(l.first_held) : _mm256_setzero_ps();
  const __m256 held_b = Held ? held_lanes(l.second_held) : _mm256_setzero_ps();

  const __m256 q = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
  const __m256 close = _mm256_cmp_ps(q, all(1e-6f), _CMP_LE_OQ);
  const __m256 len = _mm256_sqrt_ps(q);
  const __m256 nx = pick(close, all(1.0f), _mm256_div_ps(dx, len));
  const __m256 ny = _mm256_andnot_ps(close, _mm256_div_ps(dy, len));
  const __m256 f = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(vax, vbx), nx),
                                 _mm256_mul_ps(_mm256_sub_ps(vay, vby), ny));
  // A free end takes half the speed away, or all of it when the other end is held; a
  // bond with both ends held leaves both as they are and counts as still.
  const __m256 half = _mm256_mul_ps(f, all(0.5f));
  const __m256 share_a = Held ? pick(held_b, f, half) : half;
  const __m256 share_b = Held ? pick(held_a, f, half) : half;
  const __m256 new_ax = _mm256_sub_ps(vax, _mm256_mul_ps(nx, share_a));
  const __m256 new_ay = _mm256_sub_ps(vay, _mm256_mul_ps(ny, share_a));
  const __m256 new_bx = _mm256_add_ps(vbx, _mm256_mul_ps(nx, share_b));
  const __m256 new_by = _mm256_add_ps(vby, _mm256_mul_ps(ny, share_b));
  const __m256 nvax = Held ? pick(held_a, vax, new_ax) : new_ax;
  const __m256 nvay = Held ? pick(held_a, vay, new_ay) : new_ay;
  const __m256 nvbx = Held ? pick(held_b, vbx, new_bx) : new_bx;
  const __m256 nvby = Held ? pick(held_b, vby, new_by) : new_by;
  store_eight(l.first_end, speed, {nvax, nvay});
  store_eight(l.second_end, speed, {nvbx, nvby});
  const __m256 fast = _mm256_cmp_ps(magnitude(f), all(0.0001f), _CMP_GT_OQ);
  return Held ? _mm256_andnot_ps(_mm256_and_ps(held_a, held_b), fast) : fast;
}

#undef WIDE

}  // namespace

bool wide_bond_lanes() {
  static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("prfchw");
  return usable;
}

namespace {

// The passes over groups the caller lists by index: `pick(i)` is the i-th group taken,
// `count` how many; one body for both the groups in order and a part's picked groups.
template <typename Pick>
[[gnu::target("avx2,prfchw"), gnu::always_inline]] inline std::size_t correct_run(
    Pick pick, std::size_t count, std::span<BodyPose> poses, bool cold, GroupMarks marks, bool& moved) {
  char* const pose_bytes = reinterpret_cast<char*>(poses.data()) + offsetof(BodyPose, position);
  auto position = [&](uint32_t at) -> Vec2& { return *reinterpret_cast<Vec2*>(pose_bytes + at); };
  // Whether every lane so far was still, kept as a mask so the loop does not branch on it.
  __m256 all_still = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  std::size_t g = 0;
  for (; g < count; ++g) {
    const BondLanes& l = pick(g);
    if (l.lane_by_lane) break;
    if (cold && g + ENDS_AHEAD < count) ask_for_ends(pick(g + ENDS_AHEAD), pose_bytes);
    if (cold && g + GROUPS_AHEAD < count) ask_for_group(pick(g + GROUPS_AHEAD));
    const __m256 still = (l.first_held | l.second_held) != 0 ? correct_group<true>(l, position)
                                                              : correct_group<false>(l, position);
    all_still = _mm256_and_ps(all_still, still);
    mark_group_taken(marks, g);
  }
  if (_mm256_movemask_ps(all_still) != 0xff) moved = true;
  return g;
}

template <typename Pick>
[[gnu::target("avx2,prfchw"), gnu::always_inline]] inline std::size_t stop_run(
    Pick pick, std::size_t count, std::span<const BodyPose> poses,
    std::span<BodyVelocity> velocities, GroupMarks marks, bool& changed) {
  const char* const pose_bytes =
      reinterpret_cast<const char*>(poses.data()) + offsetof(BodyPose, position);
  char* const velocity_bytes =
      reinterpret_cast<char*>(velocities.data()) + offsetof(BodyVelocity, linear);
  auto position = [&](uint32_t at) -> const Vec2& {
    return *reinterpret_cast<const Vec2*>(pose_bytes + at);
  };
  auto speed = [&](uint32_t at) -> Vec2& { return *reinterpret_cast<Vec2*>(velocity_bytes + at); };
  __m256 any_fast = _mm256_setzero_ps();
  std::size_t g = 0;
  for (; g < count; ++g) {
    const BondLanes& l = pick(g);
    if (l.lane_by_lane) break;
    // The places are at hand after the position passes; the velocities are not.
    if (g + ENDS_AHEAD < count) ask_for_ends(pick(g + ENDS_AHEAD), velocity_bytes);
    const __m256 fast = (l.first_held | l.second_held) != 0
                            ? stop_group<true>(l, position, speed)
                            : stop_group<false>(l, position, speed);
    any_fast = _mm256_or_ps(any_fast, fast);
    mark_group_taken(marks, g);
  }
  if (_mm256_movemask_ps(any_fast) != 0) changed = true;
  return g;
}

}  // namespace

[[gnu::target("avx2,prfchw")]] std::size_t correct_bond_lanes(std::span<const BondLanes> groups,
                                                       std::span<BodyPose> poses, bool cold, bool& moved) {
  return correct_run([&](std::size_t g) -> const BondLanes& { return groups[g]; }, groups.size(),
                     poses, cold, GroupMarks{}, moved);
}

[[gnu::target("avx2,prfchw")]] std::size_t correct_picked_bond_lanes(
    std::span<const BondLanes> groups, std::span<const uint32_t> picks, std::span<BodyPose> poses,
    bool cold, GroupMarks marks, bool& moved) {
  return correct_run([&](std::size_t g) -> const BondLanes& { return groups[picks[g]]; },
                     picks.size(), poses, cold, marks, moved);
}

[[gnu::target("avx2,prfchw")]] std::size_t stop_bond_lane_velocities(std::span<const BondLanes> groups,
                                                              std::span<const BodyPose> poses,
                                                              std::span<BodyVelocity> velocities,
                                                              bool& changed) {
  return stop_run([&](std::size_t g) -> const BondLanes& { return groups[g]; }, groups.size(),
                  poses, velocities, GroupMarks{}, changed);
}

[[gnu::target("avx2,prfchw")]] std::size_t stop_picked_bond_lane_velocities(
    std::span<const BondLanes> groups, std::span<const uint32_t> picks,
    std::span<const BodyPose> poses, std::span<BodyVelocity> velocities, GroupMarks marks,
    bool& changed) {
  return stop_run([&](std::size_t g) -> const BondLanes& { return groups[picks[g]]; },
                  picks.size(), poses, velocities, marks, changed);
}

}  // namespace sorvane
