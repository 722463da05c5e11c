// cell_coord of four values at once, for the loops that place several points or bounds in
// cells: the same integers, lane by lane, as the scalar function gives.
#pragma once

#include <cstdint>
#include <limits>

#include <emmintrin.h>

namespace sorvane {

// floor(v / cell) as cell_coord has it: the quotient truncated, less one where truncation
// went up; saturated at the i32 range (from 2^31 and at or below -2^31, where truncation
// gives no number), and 0 for NaN.
[[gnu::always_inline]] inline __m128i cell_coords_four(__m128 v, __m128 cell) {
  const __m128 top = _mm_set1_ps(2147483648.0f), bottom = _mm_set1_ps(-2147483648.0f);
  const __m128i int_max = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
  const __m128i int_min = _mm_set1_epi32(std::numeric_limits<int32_t>::min());
  const __m128 q = _mm_div_ps(v, cell);
  const __m128i t = _mm_cvttps_epi32(q);
  const __m128i up = _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), q));
  __m128i f = _mm_add_epi32(t, up);  // up is -1 where truncation went up
  const __m128i high = _mm_castps_si128(_mm_cmpge_ps(q, top));
  const __m128i low = _mm_castps_si128(_mm_cmple_ps(q, bottom));
  const __m128i number = _mm_castps_si128(_mm_cmpord_ps(q, q));
  f = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(high, low), f),
                   _mm_or_si128(_mm_and_si128(high, int_max), _mm_and_si128(low, int_min)));
  return _mm_and_si128(f, number);
}

}  // namespace sorvane
