// The searches that test four candidates at once (impact heat, charge contacts) keep the
// ones that passed in entry order through this one helper.
#pragma once

#include <cstdint>

namespace sorvane {

// Appends to `out`, from `kept` on, the entries e .. e+3 whose bits are set in the low four
// bits of `bits`, leaving out those at or past `last`; returns the new count. Whether a
// candidate passes follows no pattern a branch predictor could learn, so every lane is
// written and the count moves by its bit: `out` needs room for four past `kept`.
inline uint32_t keep_passing_lanes(uint32_t bits, uint32_t e, uint32_t last, uint32_t* out,
                                   uint32_t kept) {
  if (last - e < 4) bits &= (1u << (last - e)) - 1u;
  out[kept] = e;
  kept += bits & 1u;
  out[kept] = e + 1;
  kept += (bits >> 1) & 1u;
  out[kept] = e + 2;
  kept += (bits >> 2) & 1u;
  out[kept] = e + 3;
  kept += (bits >> 3) & 1u;
  return kept;
}

}  // namespace sorvane
