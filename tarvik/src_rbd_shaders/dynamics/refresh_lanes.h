// The CPU back end's refresh of the contacts' right-hand sides without bias inside the
// unbiased sweep, four constraints at a time: the first points of four constraints worked
// out side by side, one per lane of SSE2 registers. Included by solver.kern's native form
// only; the GPU form never sees it.
//
// Each lane does gpu_solver_refresh_rhs_wo_bias's IEEE operations in the same order (the
// kernels are built without contraction into FMA), so the four lanes give exactly the bits
// of refreshing the four one after another.
//
// Data flow: the caller points each lane at its point's anchors (local_anchor1,
// local_anchor2: four floats), at its restitution velocity and distance (two floats, and
// two more that are loaded and not used), at its constraint's direction and at its bodies'
// solver poses; these are loaded and transposed into registers of one field each
// (contact_lanes::fields_at), and the four results returned for the caller to scatter.
#ifndef TARVIK_REFRESH_LANES_H
#define TARVIK_REFRESH_LANES_H

#include <emmintrin.h>

#include "contact_lanes.h"
#include "records.h"

namespace tarvik_rbd_shaders2d::refresh_lanes {

// The runs the lanes read: a pose; the direction (and the first inverse mass); the anchors
// and the restitution velocity and distance, in a builder point or in the normal part that
// keeps a one-point contact's (builder_stash.h). Each run ends inside its record.
static_assert(sizeof(GpuPose) == 16 && offsetof(GpuPose, translation) == 8);
static_assert(offsetof(GpuContactConstraint, direction) == 0 && offsetof(GpuContactConstraint, inv_mass1) == 8);
static_assert(offsetof(GpuContactBuilderPoint, local_anchor2) == offsetof(GpuContactBuilderPoint, local_anchor1) + 8 &&
              offsetof(GpuContactBuilderPoint, distance) == offsetof(GpuContactBuilderPoint, restitution_velocity) + 4);
static_assert(offsetof(GpuContactConstraintBuilder, elements) + offsetof(GpuContactBuilderPoint, restitution_velocity) +
                  16 <= sizeof(GpuContactConstraintBuilder));
static_assert(offsetof(GpuContactNormalPart, inv_inertia_angular1) == 4 && offsetof(GpuContactNormalPart, angular2) == 8 &&
              offsetof(GpuContactNormalPart, inv_inertia_angular2) == 12 && offsetof(GpuContactNormalPart, rhs) == 16 &&
              offsetof(GpuContactNormalPart, rhs_wo_bias) == 20);
static_assert(offsetof(GpuContactConstraint, elements) + sizeof(GpuContactConstraintElement) +
                  offsetof(GpuContactNormalPart, rhs) + 16 <= sizeof(GpuContactConstraint));

// rotate(r, v) + t per lane, r = (cos, sin) and t from a transposed pose:
// (r.x v.x - r.y v.y) + t.x, (r.y v.x + r.x v.y) + t.y.
struct Point {
  __m128 x, y;
};
inline Point placed(const contact_lanes::Fields& pose, __m128 vx, __m128 vy) {
  const __m128 c = pose.f0, s = pose.f1;
  const __m128 x = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(c, vx), _mm_mul_ps(s, vy)), pose.f2);
  const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(s, vx), _mm_mul_ps(c, vy)), pose.f3);
  return {x, y};
}

// Lane l: restitution_velocity + (dist > 0 ? dist : 0) * inv_dt, where
// dist = distance + (gap.x d.x + gap.y d.y), gap = p1 - p2, and p1, p2 are the anchors
// placed by the two bodies' poses.
inline __m128 first_point_rhs_wo_bias(const char* const anchors[4], const char* const rest[4],
                                      const char* const direction[4], const char* const pose1[4],
                                      const char* const pose2[4], __m128 inv_dt) {
  const contact_lanes::Fields a = contact_lanes::fields_at(anchors, 0);
  const contact_lanes::Fields r = contact_lanes::fields_at(rest, 0);  // restitution, distance
  const contact_lanes::Fields d = contact_lanes::fields_at(direction, 0);
  const Point p1 = placed(contact_lanes::fields_at(pose1, 0), a.f0, a.f1);
  const Point p2 = placed(contact_lanes::fields_at(pose2, 0), a.f2, a.f3);
  const __m128 gx = _mm_sub_ps(p1.x, p2.x), gy = _mm_sub_ps(p1.y, p2.y);
  const __m128 dist = _mm_add_ps(r.f1, _mm_add_ps(_mm_mul_ps(gx, d.f0), _mm_mul_ps(gy, d.f1)));
  // dist > 0 ? dist : 0 (NaN and -0 give +0).
  const __m128 positive = _mm_and_ps(_mm_cmpgt_ps(dist, _mm_setzero_ps()), dist);
  return _mm_add_ps(r.f0, _mm_mul_ps(positive, inv_dt));
}

}  // namespace tarvik_rbd_shaders2d::refresh_lanes

#endif
