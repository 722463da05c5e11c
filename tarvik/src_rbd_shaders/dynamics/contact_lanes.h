// The CPU back end's coloured sweep, four constraints at a time: four constraints of one
// colour solved side by side, one per lane of SSE2 registers (every x86-64 processor has
// them). Included by solver.kern's native form only; the GPU form never sees it.
//
// Constraints of one colour share no moving body, so four lanes give exactly the bits of
// solving the four one after another, provided each lane does solve_contact's IEEE
// operations in the same order (the kernels are built without contraction into FMA, so
// neither form fuses a product and a sum) and writes a body back under the same test
// (velocity_changed: any component unequal, NaN counting as unequal).
//
// Data flow: each 16-byte run of the four records that the pass reads is loaded and
// transposed into four registers of one field each; the two bodies' velocities likewise;
// the rows are solved; the impulses and the velocities that changed are scattered back.
// A body that two lanes share (a wall or floor: the colouring ignores fixed bodies) is read
// by both before either writes. That is still exact while neither changes it, which holds
// for a fixed body unless the arithmetic turns its velocity NaN; when a shared body would
// change, nothing is written and the caller solves the four one after another.
#ifndef TARVIK_CONTACT_LANES_H
#define TARVIK_CONTACT_LANES_H

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "records.h"

namespace tarvik_rbd_shaders2d::contact_lanes {

// Byte offsets in a GpuContactConstraint; element k lies ELEMENT_BYTES * k further on.
// Normal part: angular1, inv_inertia_angular1, angular2, inv_inertia_angular2 at 40;
// rhs, rhs_wo_bias, impulse, effective_mass at 56; impulse_scale at 72. Tangent part:
// angular1, -, inv_inertia_angular1 at 76; angular2, -, inv_inertia_angular2 at 92;
// rhs_wo_bias, impulse, effective_mass at 112.
inline constexpr int ELEMENT_BYTES = 84;
inline constexpr int NORMAL_ANGULAR = 40;
inline constexpr int NORMAL_RHS = 56;
inline constexpr int NORMAL_SCALE = 72;
inline constexpr int NORMAL_IMPULSE = 64;
inline constexpr int TANGENT_ANGULAR1 = 76;
inline constexpr int TANGENT_ANGULAR2 = 92;
inline constexpr int TANGENT_RHS = 112;
inline constexpr int TANGENT_IMPULSE = 116;
static_assert(offsetof(GpuContactConstraint, elements) + offsetof(GpuContactConstraintElement, normal_part) ==
              NORMAL_ANGULAR);
static_assert(offsetof(GpuContactConstraint, elements) + offsetof(GpuContactConstraintElement, tangent_part) ==
              TANGENT_ANGULAR1);
static_assert(sizeof(GpuContactConstraintElement) == ELEMENT_BYTES);
static_assert(offsetof(GpuContactNormalPart, rhs) == NORMAL_RHS - NORMAL_ANGULAR &&
              offsetof(GpuContactNormalPart, impulse) == NORMAL_IMPULSE - NORMAL_ANGULAR &&
              offsetof(GpuContactNormalPart, impulse_scale) == NORMAL_SCALE - NORMAL_ANGULAR);
static_assert(offsetof(GpuContactTangentPart, angular2) == TANGENT_ANGULAR2 - TANGENT_ANGULAR1 &&
              offsetof(GpuContactTangentPart, rhs_wo_bias) == TANGENT_RHS - TANGENT_ANGULAR1 &&
              offsetof(GpuContactTangentPart, impulse) == TANGENT_IMPULSE - TANGENT_ANGULAR1);
// The last run read, element 1's tangent rhs_wo_bias .. point_count, ends inside the record.
static_assert(TANGENT_RHS + ELEMENT_BYTES + 16 <= sizeof(GpuContactConstraint));
static_assert(sizeof(GpuVelocity) == 16);

// Four fields, lane l holding record l's.
struct Fields {
  __m128 f0, f1, f2, f3;
};

// The four floats at `offset` of each record, transposed.
inline Fields fields_at(const char* const rec[4], int offset) {
  __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(rec[0] + offset));
  __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(rec[1] + offset));
  __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(rec[2] + offset));
  __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(rec[3] + offset));
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  return {r0, r1, r2, r3};
}

// One float of a record.
inline float float_at(const char* rec, int offset) {
  float f;
  std::memcpy(&f, rec + offset, sizeof(float));
  return f;
}

// One float at `offset` of each record, gathered in registers: four floats stored to the
// stack and loaded back as one vector made the load wait for the stores to reach the cache.
inline __m128 field_at(char* const rec[4], int offset) {
  return _mm_setr_ps(float_at(rec[0], offset), float_at(rec[1], offset), float_at(rec[2], offset),
                     float_at(rec[3], offset));
}

// Writes lane l of `v` at `offset` of record l, for the lanes set in `lanes`.
inline void scatter_field(char* const rec[4], int offset, __m128 v, int lanes) {
  float f[4];
  _mm_storeu_ps(f, v);
  for (int l = 0; l < 4; ++l)
    if ((lanes >> l) & 1) std::memcpy(rec[l] + offset, &f[l], sizeof(float));
}

inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

inline __m128 negate(__m128 v) { return _mm_xor_ps(v, _mm_set1_ps(-0.0f)); }

// One body per lane: linear.x, linear.y, angular, and the reserved word carried unchanged.
struct Bodies {
  __m128 x, y, w, rest;
};

inline Bodies load_bodies(GpuVelocity* const v[4]) {
  __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(v[0]));
  __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(v[1]));
  __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(v[2]));
  __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(v[3]));
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  return {r0, r1, r2, r3};
}

// The lanes whose velocity differs from `before` (velocity_changed, per lane).
inline int changed_lanes(const Bodies& now, const Bodies& before) {
  __m128 ne = _mm_or_ps(_mm_or_ps(_mm_cmpneq_ps(now.x, before.x), _mm_cmpneq_ps(now.y, before.y)),
                        _mm_cmpneq_ps(now.w, before.w));
  return _mm_movemask_ps(ne);
}

inline void store_bodies(GpuVelocity* const v[4], Bodies b, int lanes) {
  _MM_TRANSPOSE4_PS(b.x, b.y, b.w, b.rest);
  if (lanes & 1) _mm_storeu_ps(reinterpret_cast<float*>(v[0]), b.x);
  if (lanes & 2) _mm_storeu_ps(reinterpret_cast<float*>(v[1]), b.y);
  if (lanes & 4) _mm_storeu_ps(reinterpret_cast<float*>(v[2]), b.w);
  if (lanes & 8) _mm_storeu_ps(reinterpret_cast<float*>(v[3]), b.rest);
}

// The two bodies' velocities and what the rows add to them, each expression as
// solve_contact writes it.
struct Pair {
  Bodies b1, b2;
  // The row's velocity: ((((j.x l1.x + j.y l1.y) + a1 w1) - (j.x l2.x + j.y l2.y)) + a2 w2) + rhs
  __m128 row_velocity(__m128 jx, __m128 jy, __m128 a1, __m128 a2, __m128 rhs) const {
    __m128 dot1 = _mm_add_ps(_mm_mul_ps(jx, b1.x), _mm_mul_ps(jy, b1.y));
    __m128 dot2 = _mm_add_ps(_mm_mul_ps(jx, b2.x), _mm_mul_ps(jy, b2.y));
    __m128 v = _mm_add_ps(dot1, _mm_mul_ps(a1, b1.w));
    v = _mm_sub_ps(v, dot2);
    v = _mm_add_ps(v, _mm_mul_ps(a2, b2.w));
    return _mm_add_ps(v, rhs);
  }
  // lin1 + j1 delta, ang1 + ia1 delta, lin2 - j2 delta, ang2 + ia2 delta, in the lanes of
  // `mask` only.
  void apply(__m128 j1x, __m128 j1y, __m128 j2x, __m128 j2y, __m128 ia1, __m128 ia2, __m128 delta,
             __m128 mask, bool all_lanes) {
    __m128 x1 = _mm_add_ps(b1.x, _mm_mul_ps(j1x, delta));
    __m128 y1 = _mm_add_ps(b1.y, _mm_mul_ps(j1y, delta));
    __m128 w1 = _mm_add_ps(b1.w, _mm_mul_ps(ia1, delta));
    __m128 x2 = _mm_sub_ps(b2.x, _mm_mul_ps(j2x, delta));
    __m128 y2 = _mm_sub_ps(b2.y, _mm_mul_ps(j2y, delta));
    __m128 w2 = _mm_add_ps(b2.w, _mm_mul_ps(ia2, delta));
    if (all_lanes) {
      b1.x = x1, b1.y = y1, b1.w = w1, b2.x = x2, b2.y = y2, b2.w = w2;
    } else {
      b1.x = select(mask, x1, b1.x), b1.y = select(mask, y1, b1.y), b1.w = select(mask, w1, b1.w);
      b2.x = select(mask, x2, b2.x), b2.y = select(mask, y2, b2.y), b2.w = select(mask, w2, b2.w);
    }
  }
};

// Whether a body that lane-side (l, s) changes is also one of another lane's bodies; the
// sides' bodies are in body[s][l], changed[s] holds a bit per lane.
inline bool changes_a_shared_body(const uint32_t body[2][4], const int changed[2]) {
  for (int s = 0; s < 2; ++s)
    for (int l = 0; l < 4; ++l) {
      if (((changed[s] >> l) & 1) == 0) continue;
      for (int o = 0; o < 4; ++o)
        if (o != l && (body[0][o] == body[s][l] || body[1][o] == body[s][l])) return true;
    }
  return false;
}

// The four constraints' first and second bodies, one lane each, loaded from the records as
// pairs (body1, body2 lie side by side): read back as a vector from the four words stored
// one by one, they waited for those stores to reach the cache.
static_assert(offsetof(GpuContactConstraint, body2) == offsetof(GpuContactConstraint, body1) + 4);
struct BodyIds {
  __m128i first, second;
};
inline BodyIds body_ids(char* const rec[4]) {
  constexpr int at = offsetof(GpuContactConstraint, body1);
  const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rec[0] + at));
  const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rec[1] + at));
  const __m128i p2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rec[2] + at));
  const __m128i p3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rec[3] + at));
  const __m128i lo = _mm_unpacklo_epi32(p0, p1);  // b1 of 0, b1 of 1, b2 of 0, b2 of 1
  const __m128i hi = _mm_unpacklo_epi32(p2, p3);
  return {_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi)};
}

// Whether any two of the eight body slots of four constraints hold the same body.
inline bool any_body_shared(__m128i b1, __m128i b2) {
  const __m128i r1 = _mm_shuffle_epi32(b1, _MM_SHUFFLE(0, 3, 2, 1));
  const __m128i r2 = _mm_shuffle_epi32(b1, _MM_SHUFFLE(1, 0, 3, 2));
  const __m128i s1 = _mm_shuffle_epi32(b2, _MM_SHUFFLE(0, 3, 2, 1));
  const __m128i s2 = _mm_shuffle_epi32(b2, _MM_SHUFFLE(1, 0, 3, 2));
  const __m128i s3 = _mm_shuffle_epi32(b2, _MM_SHUFFLE(2, 1, 0, 3));
  __m128i eq = _mm_or_si128(_mm_cmpeq_epi32(b1, r1), _mm_cmpeq_epi32(b1, r2));
  eq = _mm_or_si128(eq, _mm_or_si128(_mm_cmpeq_epi32(b2, s1), _mm_cmpeq_epi32(b2, s2)));
  eq = _mm_or_si128(eq, _mm_or_si128(_mm_cmpeq_epi32(b1, b2), _mm_cmpeq_epi32(b1, s1)));
  eq = _mm_or_si128(eq, _mm_or_si128(_mm_cmpeq_epi32(b1, s2), _mm_cmpeq_epi32(b1, s3)));
  return _mm_movemask_epi8(eq) != 0;
}

// Solves constraints c[0..3] (one colour, each with one or two points; points[l] is c[l]'s
// point count) on their bodies' velocities v1[l], v2[l], as solve_contact does for each in
// turn followed by the velocity_changed write-back. Returns false, having written nothing,
// when the four must be solved one after another instead: a constraint without points, or
// a body two lanes share that one of them changes.
// Kept out of line: inlined into the slot loop it ran a third slower (pile 10k, 1 thread).
template <bool Biased>
[[gnu::noinline]] bool solve_four(GpuContactConstraint* const c[4], const uint32_t points[4],
                                  GpuVelocity* const v1[4], GpuVelocity* const v2[4]) {
  char* rec[4];
  int two_points = 0;
  uint32_t body[2][4];
  for (int l = 0; l < 4; ++l) {
    if (points[l] == 0u) return false;
    two_points |= (points[l] >= 2u ? 1 : 0) << l;
    rec[l] = reinterpret_cast<char*>(c[l]);
    body[0][l] = c[l]->body1;
    body[1][l] = c[l]->body2;
  }
  Pair p{load_bodies(v1), load_bodies(v2)};
  const Bodies before1 = p.b1, before2 = p.b2;

  const Fields head = fields_at(rec, 0);  // direction, inv_mass1
  const Fields head2 = fields_at(rec, 16);  // inv_mass2, impulse_scale, friction
  const __m128 dx = head.f0, dy = head.f1;
  const __m128 d1x = _mm_mul_ps(dx, head.f2), d1y = _mm_mul_ps(dy, head.f3);
  const __m128 d2x = _mm_mul_ps(dx, head2.f0), d2y = _mm_mul_ps(dy, head2.f1);
  const int elements = two_points != 0 ? 2 : 1;
  const __m128 element_mask[2] = {_mm_castsi128_ps(_mm_set1_epi32(-1)),
                                  _mm_castsi128_ps(_mm_setr_epi32(-(two_points & 1), -((two_points >> 1) & 1),
                                                                  -((two_points >> 2) & 1),
                                                                  -((two_points >> 3) & 1)))};
  const int element_lanes[2] = {15, two_points};
  __m128 normal_impulse[2];
  __m128 tangent_impulse[2];
  for (int k = 0; k < elements; ++k) {
    const int e = ELEMENT_BYTES * k;
    const Fields ang = fields_at(rec, NORMAL_ANGULAR + e);
    const Fields rhs = fields_at(rec, NORMAL_RHS + e);
    const __m128 old = rhs.f2;
    const __m128 dvel = p.row_velocity(dx, dy, ang.f0, ang.f2, Biased ? rhs.f0 : rhs.f1);
    const __m128 candidate = _mm_sub_ps(old, _mm_mul_ps(rhs.f3, dvel));
    // candidate > 0 ? candidate : 0 (NaN gives 0): maxps returns its second operand unless
    // the first is greater.
    __m128 fresh = _mm_max_ps(candidate, _mm_setzero_ps());
    if (Biased) fresh = _mm_mul_ps(field_at(rec, NORMAL_SCALE + e), fresh);
    const __m128 delta = _mm_sub_ps(fresh, old);
    normal_impulse[k] = fresh;
    p.apply(d1x, d1y, d2x, d2y, ang.f1, ang.f3, delta, element_mask[k], k == 0);
  }
  if (!Biased) {
    const __m128 tx = negate(dy), ty = dx;
    const __m128 t1x = _mm_mul_ps(tx, head.f2), t1y = _mm_mul_ps(ty, head.f3);
    const __m128 t2x = _mm_mul_ps(tx, head2.f0), t2y = _mm_mul_ps(ty, head2.f1);
    const __m128 friction = head2.f3;
    for (int k = 0; k < elements; ++k) {
      const int e = ELEMENT_BYTES * k;
      const __m128 limit = _mm_mul_ps(friction, normal_impulse[k]);
      const Fields ang1 = fields_at(rec, TANGENT_ANGULAR1 + e);  // angular1, -, inv_inertia_angular1
      const Fields ang2 = fields_at(rec, TANGENT_ANGULAR2 + e);
      const Fields rhs = fields_at(rec, TANGENT_RHS + e);  // rhs_wo_bias, impulse, effective_mass
      const __m128 old = rhs.f1;
      const __m128 dvel = p.row_velocity(tx, ty, ang1.f0, ang2.f0, rhs.f0);
      const __m128 candidate = _mm_sub_ps(old, _mm_mul_ps(rhs.f2, dvel));
      // candidate > -limit ? candidate : -limit, then low < limit ? low : limit.
      const __m128 low = _mm_max_ps(candidate, negate(limit));
      const __m128 fresh = _mm_min_ps(low, limit);
      const __m128 delta = _mm_sub_ps(fresh, old);
      tangent_impulse[k] = fresh;
      p.apply(t1x, t1y, t2x, t2y, ang1.f2, ang2.f2, delta, element_mask[k], k == 0);
    }
  }

  const int changed[2] = {changed_lanes(p.b1, before1), changed_lanes(p.b2, before2)};
  if ((changed[0] | changed[1]) != 0) {
    const BodyIds ids = body_ids(rec);
    if (any_body_shared(ids.first, ids.second) && changes_a_shared_body(body, changed)) return false;
  }
  for (int k = 0; k < elements; ++k) {
    const int e = ELEMENT_BYTES * k;
    scatter_field(rec, NORMAL_IMPULSE + e, normal_impulse[k], element_lanes[k]);
    if (!Biased) scatter_field(rec, TANGENT_IMPULSE + e, tangent_impulse[k], element_lanes[k]);
  }
  // No two lanes write one body (checked above), so the order of the stores is free.
  store_bodies(v1, p.b1, changed[0]);
  store_bodies(v2, p.b2, changed[1]);
  return true;
}

}  // namespace tarvik_rbd_shaders2d::contact_lanes

#endif
