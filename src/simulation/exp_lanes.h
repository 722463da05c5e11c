// expf of four lanes at once, with the very bits std::exp(float) gives on this machine.
//
// Heat conduction needs one exp per exchanging pair, a hundred thousand per step at 10,000
// particles, and a call per pair cost it more than the rest of its pair walk. The lanes
// follow the C library's expf in its fused-multiply-add form (a 32-entry table of 2^(i/32)
// and a cubic in double precision, every step rounded as that form rounds it); they are
// used only on a processor where the library picks that form (AVX2 and FMA), and only
// after a check at first use finds them equal to std::exp over a spread of arguments.
// Anywhere else the caller calls std::exp itself.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace sorvane {

// Whether exp_four may be used here (checked once, then remembered).
bool exp_four_usable();

// std::exp of each lane of x, for finite x in [-80, 80] (the caller keeps NaN and larger
// arguments to std::exp). Only when exp_four_usable().
__m128 exp_four(__m128 x);

namespace exp_lanes_detail {

// exp(x) = 2^(k/32) * 2^(r/32) with x * 32/ln 2 = k + r, |r| <= 1/2; 2^(r/32) by a cubic.
inline constexpr double INV_LN2_32 = 0x1.71547652b82fep+5;
inline constexpr double SHIFT = 0x1.8p+52;  // adding it rounds to an integer in the low bits
inline constexpr double C0 = 0x1.c6af84b912394p-20;
inline constexpr double C1 = 0x1.ebfce50fac4f3p-13;
inline constexpr double C2 = 0x1.62e42ff0c52d6p-6;
// The bits of 2^(i/32), less i << 47: adding k << 47 to entry k % 32 gives 2^(k/32).
inline constexpr uint64_t TABLE[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};

}  // namespace exp_lanes_detail

// exp_four itself, for code built for AVX2 and FMA that takes the lanes inline (a call
// would cost the caller its vector registers: every one is saved across it). Only when
// exp_four_usable().
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 exp_four_inline(__m128 x) {
  using namespace exp_lanes_detail;
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d inv = _mm256_set1_pd(INV_LN2_32), shift = _mm256_set1_pd(SHIFT);
  const __m256d shifted = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(shifted);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
  const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t = _mm256_add_epi64(
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(TABLE), index, 8),
      _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(C0), _mm256_set1_pd(C1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(C2), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

}  // namespace sorvane
