// The lanes of exp_four and the check that allows them (see exp_lanes.h).
#include "simulation/exp_lanes.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace sorvane {

namespace {

[[gnu::target("avx2,fma")]] __m128 exp_four_fma(__m128 x) { return exp_four_inline(x); }

// Arguments spread over [-80, 80] by their bits, the ends and 0 among them.
bool lanes_match_library() {
  constexpr int STEPS = 1 << 14;
  const uint32_t top = std::bit_cast<uint32_t>(80.0f);
  for (int sign = 0; sign < 2; ++sign) {
    for (int k = 0; k <= STEPS; ++k) {
      alignas(16) float in[4], out[4];
      for (int lane = 0; lane < 4; ++lane) {
        const uint64_t step = static_cast<uint64_t>(k) * 4 + static_cast<uint64_t>(lane);
        const auto bits = static_cast<uint32_t>(step * top / (4 * STEPS));
        const float v = std::bit_cast<float>(bits);
        in[lane] = sign != 0 ? -v : v;
      }
      _mm_store_ps(out, exp_four_fma(_mm_load_ps(in)));
      for (int lane = 0; lane < 4; ++lane) {
        if (std::bit_cast<uint32_t>(out[lane]) != std::bit_cast<uint32_t>(std::exp(in[lane]))) {
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool exp_four_usable() {
  static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                             lanes_match_library();
  return usable;
}

__m128 exp_four(__m128 x) { return exp_four_fma(x); }

}  // namespace sorvane
