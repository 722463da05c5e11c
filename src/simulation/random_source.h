// The World's random source: one 32-bit linear congruential generator.
//
// Every random decision of the simulation draws from it on the main thread, in the order
// the code asks, so a run is reproducible from start-up. It is never reseeded.
#pragma once

#include <cstdint>

namespace sorvane {

inline constexpr uint32_t RNG_START = 0xCAFEBABEu;

inline uint32_t rng_step(uint32_t state) { return state * 1664525u + 1013904223u; }

// Advances the state and returns a value in [0, 1]; 1 itself comes out when the upper 24
// bits are all ones.
inline float rng_unit(uint32_t& state) {
  state = rng_step(state);
  return static_cast<float>(state >> 8) / 16777215.0f;
}

}  // namespace sorvane
