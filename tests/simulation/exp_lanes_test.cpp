#include "simulation/exp_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace sorvane {
namespace {

// On a processor with AVX2 and FMA the lanes stand in for std::exp (the heat walk's
// gradients) and must give its bits over the whole argument range they are used for,
// [0, 6] there: every 61st float of it, 0 and 6 among them, four lanes of different
// arguments at a time, and a sparser sweep of the rest of [-80, 80], where the table index
// and the scale wrap differently. A fault in their table or constants would also fail
// their check at first use and leave them unused, which only slows the walk: so the check
// must pass here too.
TEST(ExpLanes, GiveTheLibraryExpsBits) {
  if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
    GTEST_SKIP() << "the lanes are not used on this processor";
  }
  EXPECT_TRUE(exp_four_usable());
  auto sweep = [](float lo, float hi, uint32_t stride) {
    const uint32_t first = std::bit_cast<uint32_t>(lo), last = std::bit_cast<uint32_t>(hi);
    int mismatches = 0;
    for (uint64_t b = first; b <= last && mismatches < 5; b += 4 * uint64_t{stride}) {
      alignas(16) float in[4], out[4];
      for (uint32_t lane = 0; lane < 4; ++lane) {
        const uint64_t at = std::min<uint64_t>(b + lane * uint64_t{stride}, last);
        in[lane] = std::bit_cast<float>(static_cast<uint32_t>(at));
      }
      _mm_store_ps(out, exp_four(_mm_load_ps(in)));
      for (int lane = 0; lane < 4; ++lane) {
        const float want = std::exp(in[lane]);
        if (std::bit_cast<uint32_t>(out[lane]) != std::bit_cast<uint32_t>(want)) {
          ADD_FAILURE() << "exp(" << in[lane] << ") gave " << out[lane] << ", std::exp " << want;
          ++mismatches;
        }
      }
    }
  };
  sweep(0.0f, 6.0f, 61);
  sweep(6.0f, 80.0f, 4099);
  // Negative arguments: their bits run upward from -0 to -80.
  sweep(-0.0f, -80.0f, 4099);
}

}  // namespace
}  // namespace sorvane
