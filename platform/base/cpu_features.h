// What the processor running the program can do, asked once. Passes that keep an AVX2 build
// of their four-wide lanes pick it with this: the same operations on the same lanes in the
// three-operand encoding, built without FMA, so either build gives the same bits.
#pragma once

namespace sorvane {

inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace sorvane
