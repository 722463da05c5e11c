// attraction_force on eight pairs at once, for the AVX2 walks that gather a particle's pulls:
// the reach test and the pull of each lane, with attraction_force's operations in the same
// order (no fused multiply-add), so every lane has the bits of the one at a time form. The
// walks differ in which lanes they keep and how they add the terms up; the law lives here.
// Only for code built for AVX2 (it is inlined into the callers' AVX2 functions).
#pragma once

#include <cstdint>

#include <immintrin.h>

namespace sorvane {

// The law's constants in every lane, for a kind pair of reach d and the given strength.
struct AttractionEight {
  __m256 reach_sq, reach, tiny, zero, one, pull, limit, limit_sq;
};

[[gnu::target("avx2"), gnu::always_inline]] inline AttractionEight attraction_eight(float d,
                                                                                   float strength) {
  AttractionEight c;
  c.reach_sq = _mm256_set1_ps(d * d);
  c.reach = _mm256_set1_ps(d);
  c.tiny = _mm256_set1_ps(1e-6f);
  c.zero = _mm256_setzero_ps();
  c.one = _mm256_set1_ps(1.0f);
  c.pull = _mm256_set1_ps(strength);
  c.limit = _mm256_set1_ps(240.0f);
  c.limit_sq = _mm256_set1_ps(240.0f * 240.0f);
  return c;
}

// The lanes whose squared distance q is within reach and not a particle on top of another.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 attraction_eight_near(const AttractionEight& c,
                                                                               __m256 q) {
  return _mm256_and_ps(_mm256_cmp_ps(q, c.tiny, _CMP_GT_OQ), _mm256_cmp_ps(q, c.reach_sq, _CMP_LT_OQ));
}

// The pull along each lane's difference (dx, dy), of squared length q, before the division
// by the mass: the strength falling off with distance, then capped in length. The cap's
// square root and division are worked only when a lane in `kept` needs them.
[[gnu::target("avx2"), gnu::always_inline]] inline void attraction_eight_terms(
    const AttractionEight& c, __m256 dx, __m256 dy, __m256 q, uint32_t kept, __m256& tx, __m256& ty) {
  const __m256 len = _mm256_sqrt_ps(q);
  const __m256 fall =
      _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(c.one, _mm256_div_ps(len, c.reach)), c.zero), c.one);
  const __m256 scale = _mm256_div_ps(_mm256_mul_ps(c.pull, fall), len);
  tx = _mm256_mul_ps(dx, scale);
  ty = _mm256_mul_ps(dy, scale);
  const __m256 t2 = _mm256_add_ps(_mm256_mul_ps(tx, tx), _mm256_mul_ps(ty, ty));
  const __m256 over =
      _mm256_and_ps(_mm256_cmp_ps(t2, c.limit_sq, _CMP_GT_OQ), _mm256_cmp_ps(t2, c.tiny, _CMP_GT_OQ));
  if ((static_cast<uint32_t>(_mm256_movemask_ps(over)) & kept) != 0) {
    const __m256 cut = _mm256_div_ps(c.limit, _mm256_sqrt_ps(t2));
    tx = _mm256_blendv_ps(tx, _mm256_mul_ps(tx, cut), over);
    ty = _mm256_blendv_ps(ty, _mm256_mul_ps(ty, cut), over);
  }
}

}  // namespace sorvane
