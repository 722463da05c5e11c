// The conduction's pair terms, four or eight lanes at a time (see heat_lanes.h).
//
// Most partners lie beyond the reach (the cells are square, the reach round), and whether
// one does follows no pattern a branch predictor could learn, so every lane works out the
// weight and only the lanes that exchange heat are kept, in lane order. This file is built
// without contracting a product and a sum into one rounding, which the eight-lane form's
// FMA target would otherwise allow: both forms must round every step as the scalar rules do.
#include "simulation/heat_lanes.h"

#include <immintrin.h>

#include <cmath>

#include "simulation/exp_lanes.h"
#include "simulation/neighbour_passes.h"
#include "simulation/passing_lanes.h"

namespace sorvane {

namespace {

// The terms of a pair's record: its exposure, and its flux with the operations of the
// flux in the same order, all but the scale by the larger exposure of its particles, known
// only once every pair is met. That way the sums of the fluxes read no temperatures. A pair
// of equal temperatures, or whose exposure is not above 0, exchanges nothing: its flux is
// 0. A flux that comes out 0 otherwise may be left out as well, as it leaves a sum's bits
// as they are: the sums start at +0 and, as only exact cancellation gives 0 again, never
// reach -0.
inline void heat_pair_terms(float w, float g, float ta, float tb, float& exposure, float& flux) {
  exposure = w * g;
  flux = tb == ta || !(exposure > 0.0f) ? 0.0f : (tb - ta) * w * g;
}

}  // namespace

std::size_t heat_terms_four(const HeatSeeker& a, const HeatLanes& l, std::size_t from, std::size_t to, float k,
                            HeatTerms& out) {
  const __m128 reach_sq = _mm_set1_ps(MAIN_CELL * MAIN_CELL), cell = _mm_set1_ps(MAIN_CELL);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
  const __m128 three_quarters = _mm_set1_ps(0.75f), scale = _mm_set1_ps(k);
  const __m128 px = _mm_set1_ps(a.x), py = _mm_set1_ps(a.y);
  const __m128 ca = _mm_set1_ps(a.conductance);
  const __m128 a_conducts = _mm_cmpgt_ps(ca, zero);
  std::size_t count = 0;
  for (std::size_t y = from; y < to; y += 4) {
    const __m128 xs = _mm_loadu_ps(&l.x[y]), ys = _mm_loadu_ps(&l.y[y]);
    const __m128 cs = _mm_loadu_ps(&l.conductance[y]);
    const __m128 dx = _mm_sub_ps(px, xs), dy = _mm_sub_ps(py, ys);
    const __m128 r2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
    const __m128 near = _mm_and_ps(_mm_cmplt_ps(r2, reach_sq), _mm_and_ps(a_conducts, _mm_cmpgt_ps(cs, zero)));
    if (_mm_movemask_ps(near) == 0) continue;
    const __m128 c_pair = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(two, ca), cs), _mm_add_ps(ca, cs));
    const __m128 fall = _mm_max_ps(_mm_sub_ps(one, _mm_div_ps(_mm_sqrt_ps(r2), cell)), zero);
    const __m128 wgt = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(fall, c_pair), three_quarters), scale);
    // A weight of 0 exchanges nothing; a NaN one is kept, as the scalar test has it.
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(_mm_and_ps(near, _mm_cmpneq_ps(wgt, zero))));
    alignas(16) float w4[4];
    _mm_store_ps(w4, wgt);
    for (; bits != 0; bits &= bits - 1) {
      const uint32_t lane = static_cast<uint32_t>(__builtin_ctz(bits));
      const float tb = l.temperature[y + lane];
      out.partner[count] = static_cast<uint32_t>(y) + lane;
      heat_pair_terms(w4[lane], heat_gradient(a.temperature, tb), a.temperature, tb, out.exposure[count],
                      out.flux[count]);
      ++count;
    }
  }
  return count;
}

[[gnu::target("avx2,fma,popcnt")]] std::size_t heat_terms_eight(const HeatSeeker& a, const HeatLanes& l,
                                                         std::size_t from, std::size_t to, float k,
                                                         HeatTerms& out) {
  const __m256 reach_sq = _mm256_set1_ps(MAIN_CELL * MAIN_CELL), cell = _mm256_set1_ps(MAIN_CELL);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  const __m256 three_quarters = _mm256_set1_ps(0.75f), scale = _mm256_set1_ps(k);
  const __m256 sign = _mm256_set1_ps(-0.0f), hundred = _mm256_set1_ps(100.0f), six = _mm256_set1_ps(6.0f);
  const __m256 px = _mm256_set1_ps(a.x), py = _mm256_set1_ps(a.y);
  const __m256 ca = _mm256_set1_ps(a.conductance), ta = _mm256_set1_ps(a.temperature);
  const __m256 a_conducts = _mm256_cmp_ps(ca, zero, _CMP_GT_OS);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t count = 0;
  for (std::size_t y = from; y < to; y += 8) {
    const __m256 xs = _mm256_loadu_ps(&l.x[y]), ys = _mm256_loadu_ps(&l.y[y]);
    const __m256 cs = _mm256_loadu_ps(&l.conductance[y]);
    const __m256 dx = _mm256_sub_ps(px, xs), dy = _mm256_sub_ps(py, ys);
    const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
    const __m256 near = _mm256_and_ps(_mm256_cmp_ps(r2, reach_sq, _CMP_LT_OS),
                                      _mm256_and_ps(a_conducts, _mm256_cmp_ps(cs, zero, _CMP_GT_OS)));
    if (_mm256_movemask_ps(near) == 0) continue;
    const __m256 c_pair = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(two, ca), cs), _mm256_add_ps(ca, cs));
    const __m256 fall = _mm256_max_ps(_mm256_sub_ps(one, _mm256_div_ps(_mm256_sqrt_ps(r2), cell)), zero);
    const __m256 wgt = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(fall, c_pair), three_quarters), scale);
    const uint32_t bits = static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_and_ps(near, _mm256_cmp_ps(wgt, zero, _CMP_NEQ_UQ))));
    if (bits == 0) continue;
    const __m256 ts = _mm256_loadu_ps(&l.temperature[y]);
    // heat_gradient's argument, with its operations in the same order; the exp lanes take
    // it where every kept lane's is a number (equal temperatures give exp(0), which is 1
    // exactly, as heat_gradient has it).
    const __m256 arg =
        _mm256_min_ps(six, _mm256_div_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(ts, ta)), hundred));
    __m256 exposure, flux;
    if ((static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(arg, arg, _CMP_ORD_Q))) & bits) == bits) {
      const __m256 g = _mm256_set_m128(exp_four_inline(_mm256_extractf128_ps(arg, 1)),
                                       exp_four_inline(_mm256_castps256_ps128(arg)));
      exposure = _mm256_mul_ps(wgt, g);
      const __m256 none =
          _mm256_or_ps(_mm256_cmp_ps(ts, ta, _CMP_EQ_OQ), _mm256_cmp_ps(exposure, zero, _CMP_NGT_US));
      flux = _mm256_andnot_ps(none, _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(ts, ta), wgt), g));
    } else {
      alignas(32) float w8[8], t8[8], e8[8] = {}, f8[8] = {};
      _mm256_store_ps(w8, wgt);
      _mm256_store_ps(t8, ts);
      for (uint32_t left = bits; left != 0; left &= left - 1) {
        const int lane = __builtin_ctz(left);
        heat_pair_terms(w8[lane], heat_gradient(a.temperature, t8[lane]), a.temperature, t8[lane], e8[lane],
                        f8[lane]);
      }
      exposure = _mm256_load_ps(e8);
      flux = _mm256_load_ps(f8);
    }
    const __m256i order = eight_lane_order(bits);
    const __m256i partner = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(y)), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.partner + count),
                        _mm256_permutevar8x32_epi32(partner, order));
    _mm256_storeu_ps(out.exposure + count, _mm256_permutevar8x32_ps(exposure, order));
    _mm256_storeu_ps(out.flux + count, _mm256_permutevar8x32_ps(flux, order));
    count += static_cast<std::size_t>(__builtin_popcount(bits));
  }
  return count;
}

}  // namespace sorvane
