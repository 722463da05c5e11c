// The bit queries kernels call on uint: GLSL's results, including -1 where no bit is set
// and the top bit, which a shift-based form can get wrong.
#include <gtest/gtest.h>

#include <cstdint>

#include "compute/kernel_builtins.h"

namespace {

using namespace sorvane::kl::lang;

TEST(KernelBuiltins, BitQueriesOnUint) {
  struct Case {
    uint32_t v;
    int msb, lsb, count;
  } cases[] = {
      {0u, -1, -1, 0},          {1u, 0, 0, 1},           {6u, 2, 1, 2},
      {0x80000000u, 31, 31, 1}, {0xFFFFFFFFu, 31, 0, 32}, {0x00F0F000u, 23, 12, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(findMSB(c.v), c.msb);
    EXPECT_EQ(findLSB(c.v), c.lsb);
    EXPECT_EQ(bitCount(c.v), c.count);
  }
}

}  // namespace
