// The CPU back end's ball-ball contact (ball_ball_contact in contact_geometry.h), four
// candidate pairs at a time, one per lane of SSE2 registers. Included by narrow_phase.kern's
// native form only; the GPU form never sees it.
//
// Each lane does the scalar route's IEEE operations in the same order (the kernels are built
// without contraction into FMA, and the branch on a zero distance becomes a select between
// the two normals it would give), so a lane's contact has exactly the bits of the pair's own.
// The scalar route waits on a square root and then a division per pair, and then on the
// test of the distance against the prediction, which two pairs in five fail and no branch
// predictor learns; four lanes share one square root and one division, and the test's
// outcome is known before the first manifold is written.
//
// Data flow: the two colliders' poses and the first word group of their shapes (radius ...
// tag) are loaded as 16-byte rows and transposed into registers of one field each; the
// contacts come back as the rows of a manifold's first 48 bytes (point and distance, the
// empty second point, normal and point count), one per lane, which the caller stores with
// the rest of the record.
#ifndef TARVIK_BALL_LANES_H
#define TARVIK_BALL_LANES_H

#include <emmintrin.h>
#include <xmmintrin.h>

#include "records.h"

namespace tarvik_rbd_shaders2d::ball_lanes {

static_assert(sizeof(GpuPose) == 16 && offsetof(GpuPose, translation) == 8);
static_assert(sizeof(GpuContactPoint) == 16 && offsetof(GpuContactManifold, normal) == 32 &&
              offsetof(GpuContactManifold, point_count) == 40 &&
              offsetof(GpuContactManifold, reserved) == 44 && offsetof(GpuContactManifold, colliders) == 48 &&
              offsetof(GpuContactManifold, bodies) == 56 && offsetof(GpuContactManifold, friction) == 64 &&
              offsetof(GpuContactManifold, restitution) == 68 && sizeof(GpuContactManifold) == 80);

// Four pairs' shapes and poses, one lane each: pose 1 and pose 2 of the pair's colliders,
// and the first 16 bytes of their shapes.
struct FourPairs {
  const GpuPose* pose1[4];
  const GpuPose* pose2[4];
  const vec4* shape1[4];
  const vec4* shape2[4];
};

// What the four lanes found: `balls` holds the lanes whose colliders are both balls,
// `touching` those of them whose contact lies within the prediction distance, and
// `point` / `normal` lane l's first point (x, y, distance, id 0) and normal (x, y, point
// count 1, reserved 0) as they go into its manifold.
struct FourContacts {
  int balls;
  int touching;
  __m128 point[4];
  __m128 normal[4];
};

inline __m128 load_row(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }

inline FourContacts ball_ball_four(const FourPairs& in, float prediction) {
  __m128 r1 = load_row(in.shape1[0]), s1b = load_row(in.shape1[1]), s1c = load_row(in.shape1[2]),
         t1 = load_row(in.shape1[3]);
  _MM_TRANSPOSE4_PS(r1, s1b, s1c, t1);  // radius, -, -, tag
  __m128 r2 = load_row(in.shape2[0]), s2b = load_row(in.shape2[1]), s2c = load_row(in.shape2[2]),
         t2 = load_row(in.shape2[3]);
  _MM_TRANSPOSE4_PS(r2, s2b, s2c, t2);
  const __m128i tags = _mm_or_si128(_mm_castps_si128(t1), _mm_castps_si128(t2));
  static_assert(SHAPE_BALL == 0u);
  FourContacts out;
  out.balls = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(tags, _mm_setzero_si128())));

  __m128 c1 = load_row(in.pose1[0]), s1 = load_row(in.pose1[1]), x1 = load_row(in.pose1[2]),
         y1 = load_row(in.pose1[3]);
  _MM_TRANSPOSE4_PS(c1, s1, x1, y1);  // cos, sin, translation
  __m128 c2 = load_row(in.pose2[0]), s2 = load_row(in.pose2[1]), x2 = load_row(in.pose2[2]),
         y2 = load_row(in.pose2[3]);
  _MM_TRANSPOSE4_PS(c2, s2, x2, y2);

  // relative_pose's translation: rot_apply_inv(r1, t2 - t1).
  const __m128 dx = _mm_sub_ps(x2, x1);
  const __m128 dy = _mm_sub_ps(y2, y1);
  const __m128 tx = _mm_add_ps(_mm_mul_ps(c1, dx), _mm_mul_ps(s1, dy));
  const __m128 ty = _mm_sub_ps(_mm_mul_ps(c1, dy), _mm_mul_ps(s1, dx));
  // len2, then the normal: (0, 1) at distance zero (a NaN distance still divides).
  const __m128 k = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(tx, tx), _mm_mul_ps(ty, ty)));
  const __m128 at_zero = _mm_cmpeq_ps(k, _mm_setzero_ps());
  __m128 nx = _mm_andnot_ps(at_zero, _mm_div_ps(tx, k));
  __m128 ny = _mm_or_ps(_mm_and_ps(at_zero, _mm_set1_ps(1.0f)), _mm_andnot_ps(at_zero, _mm_div_ps(ty, k)));
  __m128 dist = _mm_sub_ps(k, _mm_add_ps(r1, r2));
  out.touching = out.balls & _mm_movemask_ps(_mm_cmplt_ps(dist, _mm_set1_ps(prediction)));

  __m128 px = _mm_mul_ps(nx, r1);
  __m128 py = _mm_mul_ps(ny, r1);
  __m128 id = _mm_setzero_ps();
  _MM_TRANSPOSE4_PS(px, py, dist, id);
  out.point[0] = px, out.point[1] = py, out.point[2] = dist, out.point[3] = id;
  __m128 count = _mm_castsi128_ps(_mm_set1_epi32(1));
  __m128 reserved = _mm_setzero_ps();
  _MM_TRANSPOSE4_PS(nx, ny, count, reserved);
  out.normal[0] = nx, out.normal[1] = ny, out.normal[2] = count, out.normal[3] = reserved;
  return out;
}

// The first 48 bytes of lane l's manifold: its point, the empty second point, the normal.
inline void store_contact(GpuContactManifold& m, const FourContacts& c, int l) {
  float* f = reinterpret_cast<float*>(&m);
  _mm_storeu_ps(f, c.point[l]);
  _mm_storeu_ps(f + 4, _mm_setzero_ps());
  _mm_storeu_ps(f + 8, c.normal[l]);
}

}  // namespace tarvik_rbd_shaders2d::ball_lanes

#endif
