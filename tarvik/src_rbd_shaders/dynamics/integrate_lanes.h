// The CPU back end's integration of four consecutive bodies side by side, one per lane of
// SSE2 registers. Included by solver.kern's native form only; the GPU form never sees it.
//
// Each lane does integrate_body's IEEE operations in the same order (the kernels are built
// without contraction into FMA, and a branch of integrate_body becomes a select between the
// two values it would give), so the four lanes give exactly the bits of integrating the four
// one after another. The body's two square roots and two divisions are what the scalar
// form waits on; here one instruction does four of each.
//
// Data flow: four velocity records and four pose records (16 bytes each, consecutive) are
// loaded and transposed into registers of one field each, worked on, transposed back and
// stored whole; a velocity's last word is stored back as it was loaded.
#ifndef TARVIK_INTEGRATE_LANES_H
#define TARVIK_INTEGRATE_LANES_H

#include <emmintrin.h>
#include <xmmintrin.h>

#include "contact_lanes.h"
#include "records.h"

namespace tarvik_rbd_shaders2d::integrate_lanes {

static_assert(sizeof(GpuVelocity) == 16 && offsetof(GpuVelocity, angular) == 8);
static_assert(sizeof(GpuPose) == 16 && offsetof(GpuPose, translation) == 8);

using contact_lanes::negate;
using contact_lanes::select;

// Integrates bodies v[0..3] / p[0..3] with the step's bounds (see integrate_body).
inline void integrate_four(GpuVelocity* v, GpuPose* p, float dt, float max_v, float max_w) {
  float* vf = reinterpret_cast<float*>(v);
  float* pf = reinterpret_cast<float*>(p);
  __m128 lx = _mm_loadu_ps(vf), ly = _mm_loadu_ps(vf + 4), w = _mm_loadu_ps(vf + 8),
         kept = _mm_loadu_ps(vf + 12);
  _MM_TRANSPOSE4_PS(lx, ly, w, kept);

  const __m128 speed = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(lx, lx), _mm_mul_ps(ly, ly)));
  const __m128 vmax = _mm_set1_ps(max_v);
  const __m128 too_fast = _mm_cmpgt_ps(speed, vmax);
  // Lanes not too fast ignore the quotient (whatever it is, even 0/0).
  const __m128 scale = _mm_div_ps(vmax, speed);
  lx = select(too_fast, _mm_mul_ps(lx, scale), lx);
  ly = select(too_fast, _mm_mul_ps(ly, scale), ly);

  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 wmax = _mm_set1_ps(max_w);
  const __m128 spinning = _mm_cmpgt_ps(_mm_andnot_ps(sign, w), wmax);
  const __m128 bound = select(_mm_cmpgt_ps(w, _mm_setzero_ps()), wmax, negate(wmax));
  w = select(spinning, bound, w);

  __m128 v0 = lx, v1 = ly, v2 = w, v3 = kept;
  _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
  _mm_storeu_ps(vf, v0);
  _mm_storeu_ps(vf + 4, v1);
  _mm_storeu_ps(vf + 8, v2);
  _mm_storeu_ps(vf + 12, v3);

  __m128 cs = _mm_loadu_ps(pf), sn = _mm_loadu_ps(pf + 4), tx = _mm_loadu_ps(pf + 8),
         ty = _mm_loadu_ps(pf + 12);
  _MM_TRANSPOSE4_PS(cs, sn, tx, ty);
  const __m128 step = _mm_set1_ps(dt);
  const __m128 a = _mm_mul_ps(w, step);
  const __m128 c = _mm_sub_ps(cs, _mm_mul_ps(a, sn));
  const __m128 s = _mm_add_ps(sn, _mm_mul_ps(a, cs));
  const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(c, c), _mm_mul_ps(s, s)));
  const __m128 turns = _mm_cmpgt_ps(len, _mm_set1_ps(1.1920929e-07f));
  cs = select(turns, _mm_div_ps(c, len), _mm_set1_ps(1.0f));
  sn = select(turns, _mm_div_ps(s, len), _mm_setzero_ps());
  tx = _mm_add_ps(tx, _mm_mul_ps(lx, step));
  ty = _mm_add_ps(ty, _mm_mul_ps(ly, step));
  _MM_TRANSPOSE4_PS(cs, sn, tx, ty);
  _mm_storeu_ps(pf, cs);
  _mm_storeu_ps(pf + 4, sn);
  _mm_storeu_ps(pf + 8, tx);
  _mm_storeu_ps(pf + 12, ty);
}

}  // namespace tarvik_rbd_shaders2d::integrate_lanes

#endif
