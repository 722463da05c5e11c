// The searches that test four candidates at once (impact heat, charge contacts, the fluid
// walk's sift and the near-neighbour lists) keep the ones that passed in entry order through
// this one helper.
#pragma once

#include <cstdint>

#include <emmintrin.h>

namespace sorvane {

// Appends to `out`, from `kept` on, the entries e .. e+3 whose bits are set in the low four
// bits of `bits`, leaving out those at or past `last`; returns the new count. Whether a
// candidate passes follows no pattern a branch predictor could learn, so four places are
// always written and the count moves by how many passed: `out` needs room for four past
// `kept`.
inline uint32_t keep_passing_lanes(uint32_t bits, uint32_t e, uint32_t last, uint32_t* out,
                                   uint32_t kept) {
  // For each set of passing lanes, their offsets packed to the front, and how many they are:
  // one store and one count, where lane by lane took four of each.
  alignas(16) static constexpr uint32_t PACKED[16][4] = {
      {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
      {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
      {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
  static constexpr uint8_t COUNT[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  if (last - e < 4) bits &= (1u << (last - e)) - 1u;
  bits &= 15u;
  const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(PACKED[bits]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kept),
                   _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(e)), lanes));
  return kept + COUNT[bits];
}

// Appends to `out`, from `kept` on, those of the four values whose bits are set in the low four
// bits of `bits`, in lane order; returns the new count. As above, every lane is written and the
// count moves by its bit: `out` needs room for four past `kept`.
inline uint32_t keep_passing_values(uint32_t bits, const uint32_t (&values)[4], uint32_t* out,
                                    uint32_t kept) {
  for (uint32_t lane = 0; lane < 4; ++lane) {
    out[kept] = values[lane];
    kept += (bits >> lane) & 1u;
  }
  return kept;
}

}  // namespace sorvane
