// The CPU back end's update of the contacts for a substep (gpu_solver_update_constraints_warming),
// four one-point constraints at a time: their right-hand sides, softness and warm-start
// impulses worked out side by side, one per lane of SSE2 registers. Included by
// solver.kern's native form only; the GPU form never sees it.
//
// Each lane does update_constraint's IEEE operations in the same order (the kernels are
// built without contraction into FMA, and each of its branches becomes a select between the
// two values it would give), so the four lanes give exactly the bits of updating the four
// one after another. The scalar form spent the pass on those operations one at a time.
//
// Data flow: each 16-byte run of the four records that the update reads (direction and first
// inverse mass; second inverse mass; the builder point a one-point contact keeps in its
// record, builder_stash.h; the normal row's rhs .. effective mass; the tangent row's
// rhs .. effective mass) and the bodies' poses are loaded and transposed into registers of
// one field each; the two row runs go back whole (the effective masses as they were read),
// the two impulse scales word by word. What the warm start adds to either side's velocity
// (warmstart_updated, for the constraint's first body and for its second) is worked out in
// the same lanes and handed back per lane; the caller adds it to the velocities in
// constraint order, which keeps each body's additions in the scalar order.
#ifndef TARVIK_UPDATE_LANES_H
#define TARVIK_UPDATE_LANES_H

#include <emmintrin.h>
#include <xmmintrin.h>

#include "contact_lanes.h"
#include "records.h"
#include "refresh_lanes.h"

namespace tarvik_rbd_shaders2d::update_lanes {

using contact_lanes::Fields;
using contact_lanes::fields_at;
using contact_lanes::select;

inline constexpr int HEAD = 0;         // direction, inv_mass1
inline constexpr int HEAD2 = 16;       // inv_mass2, impulse_scale, friction
inline constexpr int RECORD_SCALE = 24;
inline constexpr int NORMAL_ANGULAR = 40;  // angular1, inv_inertia_angular1, angular2, inv_inertia_angular2
inline constexpr int NORMAL_ROW = 56;      // rhs, rhs_wo_bias, impulse, effective_mass
inline constexpr int NORMAL_SCALE = 72;
inline constexpr int TANGENT_ANGULAR1 = 76;  // angular1, -, inv_inertia_angular1, -
inline constexpr int TANGENT_ANGULAR2 = 92;  // angular2, -, inv_inertia_angular2, -
inline constexpr int TANGENT_ROW = 108;      // rhs, rhs_wo_bias, impulse, effective_mass
inline constexpr int STASH = 124;        // anchor 1, anchor 2
inline constexpr int STASH_REST = 140;   // restitution velocity, distance, and two unused words
static_assert(offsetof(GpuContactConstraint, inv_mass2) == HEAD2 &&
              offsetof(GpuContactConstraint, impulse_scale) == RECORD_SCALE);
static_assert(offsetof(GpuContactConstraint, elements) == NORMAL_ANGULAR &&
              offsetof(GpuContactNormalPart, inv_inertia_angular1) == 4 &&
              offsetof(GpuContactNormalPart, inv_inertia_angular2) == 12 &&
              offsetof(GpuContactConstraint, elements) + offsetof(GpuContactConstraintElement, tangent_part) ==
                  TANGENT_ANGULAR1 &&
              offsetof(GpuContactTangentPart, inv_inertia_angular1) == 8 &&
              offsetof(GpuContactTangentPart, angular2) == TANGENT_ANGULAR2 - TANGENT_ANGULAR1 &&
              offsetof(GpuContactTangentPart, inv_inertia_angular2) == TANGENT_ANGULAR2 - TANGENT_ANGULAR1 + 8);
static_assert(offsetof(GpuContactConstraint, elements) + offsetof(GpuContactNormalPart, rhs) == NORMAL_ROW &&
              offsetof(GpuContactNormalPart, rhs_wo_bias) == 20 && offsetof(GpuContactNormalPart, impulse) == 24 &&
              offsetof(GpuContactNormalPart, effective_mass) == 28 &&
              offsetof(GpuContactConstraint, elements) + offsetof(GpuContactNormalPart, impulse_scale) ==
                  NORMAL_SCALE);
static_assert(offsetof(GpuContactConstraint, elements) + offsetof(GpuContactConstraintElement, tangent_part) +
                      offsetof(GpuContactTangentPart, rhs) ==
                  TANGENT_ROW &&
              offsetof(GpuContactTangentPart, rhs_wo_bias) == 36 && offsetof(GpuContactTangentPart, impulse) == 40 &&
              offsetof(GpuContactTangentPart, effective_mass) == 44);
static_assert(offsetof(GpuContactConstraint, elements) + sizeof(GpuContactConstraintElement) == STASH &&
              STASH_REST == STASH + 16 && STASH_REST + 16 <= sizeof(GpuContactConstraint));

// The substep's constants of the update (see update_constraint).
struct Substep {
  float inv_dt;
  float max_cv;
  float warmstart;
  float moving_erp_inv_dt, moving_scale;
  float fixed_erp_inv_dt, fixed_scale;
};

// Lane l: whether v.x == 0 and v.y == 0 (is_fixed).
inline __m128 fixed_lanes(__m128 x, __m128 y) {
  return _mm_and_ps(_mm_cmpeq_ps(x, _mm_setzero_ps()), _mm_cmpeq_ps(y, _mm_setzero_ps()));
}

// Transposes four fields back into one 16-byte run per record and stores each whole.
inline void store_runs(char* const rec[4], int offset, __m128 f0, __m128 f1, __m128 f2, __m128 f3) {
  _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
  _mm_storeu_ps(reinterpret_cast<float*>(rec[0] + offset), f0);
  _mm_storeu_ps(reinterpret_cast<float*>(rec[1] + offset), f1);
  _mm_storeu_ps(reinterpret_cast<float*>(rec[2] + offset), f2);
  _mm_storeu_ps(reinterpret_cast<float*>(rec[3] + offset), f3);
}

// What the warm start of lane l adds to a velocity: linear[l] (x, y) and angular[l], for
// the side that is the constraint's first body (added) and for its second (subtracted from
// the linear velocity, the angular term added).
struct WarmTerms {
  float first_x[4], first_y[4], first_w[4];
  float second_x[4], second_y[4], second_w[4];
};

// warm_point's terms for one side: (d m) ni + (t m) ti and na ni + ta ti, m the side's
// inverse mass, na and ta its angular terms, t = (-d.y, d.x).
inline void warm_terms(__m128 dx, __m128 dy, __m128 mx, __m128 my, __m128 na, __m128 ta, __m128 ni, __m128 ti,
                       float x[4], float y[4], float w[4]) {
  const __m128 tx = contact_lanes::negate(dy);
  _mm_storeu_ps(x, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(dx, mx), ni), _mm_mul_ps(_mm_mul_ps(tx, mx), ti)));
  _mm_storeu_ps(y, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(dy, my), ni), _mm_mul_ps(_mm_mul_ps(dx, my), ti)));
  _mm_storeu_ps(w, _mm_add_ps(_mm_mul_ps(na, ni), _mm_mul_ps(ta, ti)));
}

// Updates constraints c[0..3], each with exactly one point, whose bodies' solver poses are
// pose1[l] and pose2[l], as update_constraint does for each in turn; the warm start's terms
// for their sides come back in `warm`. The caller has checked the bias clamp's bound.
inline void update_four(GpuContactConstraint* const c[4], const GpuPose* const pose1[4],
                        const GpuPose* const pose2[4], const Substep& s, WarmTerms& warm) {
  char* rec[4];
  const char* p1[4];
  const char* p2[4];
  for (int l = 0; l < 4; ++l) {
    rec[l] = reinterpret_cast<char*>(c[l]);
    p1[l] = reinterpret_cast<const char*>(pose1[l]);
    p2[l] = reinterpret_cast<const char*>(pose2[l]);
  }
  const Fields head = fields_at(rec, HEAD);
  const Fields head2 = fields_at(rec, HEAD2);
  const __m128 dx = head.f0, dy = head.f1;
  const __m128 against_fixed =
      _mm_or_ps(fixed_lanes(head.f2, head.f3), fixed_lanes(head2.f0, head2.f1));
  const __m128 erp_inv_dt = select(against_fixed, _mm_set1_ps(s.fixed_erp_inv_dt), _mm_set1_ps(s.moving_erp_inv_dt));
  const __m128 scale = select(against_fixed, _mm_set1_ps(s.fixed_scale), _mm_set1_ps(s.moving_scale));
  const __m128 inv_dt = _mm_set1_ps(s.inv_dt);
  const __m128 warmstart = _mm_set1_ps(s.warmstart);

  // element_distance: the anchors placed by the poses, their gap along d.
  const Fields anchors = fields_at(rec, STASH);
  const Fields rest = fields_at(rec, STASH_REST);  // restitution velocity, distance
  const refresh_lanes::Point a1 = refresh_lanes::placed(fields_at(p1, 0), anchors.f0, anchors.f1);
  const refresh_lanes::Point a2 = refresh_lanes::placed(fields_at(p2, 0), anchors.f2, anchors.f3);
  const __m128 gx = _mm_sub_ps(a1.x, a2.x), gy = _mm_sub_ps(a1.y, a2.y);
  const __m128 dist = _mm_add_ps(rest.f1, _mm_add_ps(_mm_mul_ps(gx, dx), _mm_mul_ps(gy, dy)));

  // rhs_wo_bias = restitution + (dist > 0 ? dist : 0) * inv_dt (NaN and -0 give +0).
  const __m128 positive = _mm_and_ps(_mm_cmpgt_ps(dist, _mm_setzero_ps()), dist);
  const __m128 rhs_wo_bias = _mm_add_ps(rest.f0, _mm_mul_ps(positive, inv_dt));
  // bias = push > -max_cv ? push : -max_cv, then bias < 0 ? bias : 0: maxps and minps
  // return their second operand unless the first is greater (less).
  const __m128 push = _mm_mul_ps(dist, erp_inv_dt);
  const __m128 bias = _mm_min_ps(_mm_max_ps(push, _mm_set1_ps(-s.max_cv)), _mm_setzero_ps());
  const __m128 rhs = _mm_add_ps(rhs_wo_bias, bias);
  // dist <= 0 ? scale : 1 (NaN gives 1).
  const __m128 point_scale = select(_mm_cmple_ps(dist, _mm_setzero_ps()), scale, _mm_set1_ps(1.0f));

  const Fields normal = fields_at(rec, NORMAL_ROW);
  const __m128 normal_impulse = _mm_mul_ps(normal.f2, warmstart);
  const Fields tangent = fields_at(rec, TANGENT_ROW);
  const __m128 tangent_impulse = _mm_mul_ps(tangent.f2, warmstart);
  // rhs_wo_bias + (gap.x t.x + gap.y t.y) * inv_dt, t = (-d.y, d.x).
  const __m128 along_t = _mm_add_ps(_mm_mul_ps(gx, contact_lanes::negate(dy)), _mm_mul_ps(gy, dx));
  const __m128 tangent_rhs = _mm_add_ps(tangent.f1, _mm_mul_ps(along_t, inv_dt));

  store_runs(rec, NORMAL_ROW, rhs, rhs_wo_bias, normal_impulse, normal.f3);
  store_runs(rec, TANGENT_ROW, tangent_rhs, tangent.f1, tangent_impulse, tangent.f3);
  contact_lanes::scatter_field(rec, NORMAL_SCALE, point_scale, 15);
  contact_lanes::scatter_field(rec, RECORD_SCALE, scale, 15);

  const Fields normal_angular = fields_at(rec, NORMAL_ANGULAR);
  const __m128 tangent_inertia1 = fields_at(rec, TANGENT_ANGULAR1).f2;
  const __m128 tangent_inertia2 = fields_at(rec, TANGENT_ANGULAR2).f2;
  warm_terms(dx, dy, head.f2, head.f3, normal_angular.f1, tangent_inertia1, normal_impulse, tangent_impulse,
             warm.first_x, warm.first_y, warm.first_w);
  warm_terms(dx, dy, head2.f0, head2.f1, normal_angular.f3, tangent_inertia2, normal_impulse, tangent_impulse,
             warm.second_x, warm.second_y, warm.second_w);
}

}  // namespace tarvik_rbd_shaders2d::update_lanes

#endif
