// The passes that work out four or eight pair terms at once (buoyancy, attraction, charge
// pushes) add them to one (x, y) sum through these helpers: every lane, in lane order, so
// the sum has the bits of adding the terms one by one. A lane that brings no term holds -0,
// which leaves any sum as it is (-0 and NaN included), so no branch follows the data.
#pragma once

#include <immintrin.h>

namespace sorvane {

// Adds the four terms (tx[k], ty[k]) to the sum's two low lanes (x, y), lane 0 first.
[[gnu::always_inline]] inline __m128 add_lanes_in_order(__m128 sum, __m128 tx, __m128 ty) {
  const __m128 first = _mm_unpacklo_ps(tx, ty), second = _mm_unpackhi_ps(tx, ty);
  sum = _mm_add_ps(sum, first);
  sum = _mm_add_ps(sum, _mm_movehl_ps(first, first));
  sum = _mm_add_ps(sum, second);
  return _mm_add_ps(sum, _mm_movehl_ps(second, second));
}

// The same for eight terms, for processors with AVX2: the low four lanes, then the high four.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128 add_wide_lanes_in_order(__m128 sum, __m256 tx,
                                                                                 __m256 ty) {
  sum = add_lanes_in_order(sum, _mm256_castps256_ps128(tx), _mm256_castps256_ps128(ty));
  return add_lanes_in_order(sum, _mm256_extractf128_ps(tx, 1), _mm256_extractf128_ps(ty, 1));
}

}  // namespace sorvane
