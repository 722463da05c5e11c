// The searches that test four candidates at once (impact heat, charge contacts, the fluid
// walk's sift and the near-neighbour lists) keep the ones that passed in entry order through
// this one helper; those that test eight at once (the charge search, the conduction's pair
// terms) pack their passing lanes through eight_lane_order.
#pragma once

#include <array>
#include <cstdint>

#include <immintrin.h>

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
  // The lanes at or past `last` go by a mask picked without a branch: where a run of
  // candidates ends inside a group follows no pattern either, and a branch on it missed
  // about one group in three.
  static constexpr uint8_t BELOW[5] = {0, 1, 3, 7, 15};
  const uint32_t left = last - e;
  bits &= BELOW[left < 4 ? left : 4];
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

// For each eight-lane mask, the lanes whose bits are set, in order, one byte each.
constexpr std::array<uint64_t, 256> make_eight_lane_orders() {
  std::array<uint64_t, 256> orders{};
  for (uint32_t mask = 0; mask < 256; ++mask) {
    uint64_t order = 0;
    uint32_t slot = 0;
    for (uint32_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1u) order |= static_cast<uint64_t>(lane) << (8 * slot++);
    }
    orders[mask] = order;
  }
  return orders;
}
inline constexpr std::array<uint64_t, 256> EIGHT_LANE_ORDERS = make_eight_lane_orders();

// The permutation that packs the lanes set in `keep` (eight bits) to the front in lane
// order: a permute of eight values by it and one store keeps them side by side without a
// branch per lane. Only for code built for AVX2.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i eight_lane_order(uint32_t keep) {
  return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(EIGHT_LANE_ORDERS[keep])));
}

}  // namespace sorvane
