// The random source's state any number of draws ahead, for passes that hand out the draws
// of one stretch of particles to several threads: each run of particles starts from the
// state the draws of the runs before it leave, with the bits the draws one by one would give.
#pragma once

#include <cstdint>

#include "simulation/random_source.h"

namespace sorvane {

// The state `draws` draws after `state`. The source's step is affine (a multiply and an
// add, wrapping), so steps compose into one such step, and composing one with itself
// doubles the draws it stands for: a few multiplications reach any count.
inline uint32_t rng_after(uint32_t state, uint64_t draws) {
  uint32_t add = rng_step(0);
  uint32_t mul = rng_step(1) - add;
  uint32_t jump_mul = 1, jump_add = 0;
  for (; draws != 0; draws >>= 1) {
    if ((draws & 1u) != 0) {
      jump_mul *= mul;
      jump_add = jump_add * mul + add;
    }
    add *= mul + 1u;
    mul *= mul;
  }
  return state * jump_mul + jump_add;
}

}  // namespace sorvane
