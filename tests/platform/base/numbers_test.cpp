// Number semantics: saturating float -> integer casts with NaN as 0, NaN-ignoring min and
// max, NaN-keeping clamp, the IEEE total order, and wrapping or saturating integers.
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace sorvane {
namespace {

// Pins the number helpers at the edges of their ranges: NaN of either sign, infinities, signed
// zeros and the ends of the integer types. EXPECT_EQ on floats fails for two NaNs and cannot tell
// -0 from +0, so such results are checked with isnan, signbit or their bits. The tests share only
// these constants and may run in any order.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SaturatingCast, FloatToI32Table) {
  struct Case { float in; int32_t out; };
  // Fractions are cut toward zero, so -2.9 gives -2 where rounding down would give -3. Floats just
  // below 2^31 are 128 apart, which makes 2147483520 the last one that fits.
  const Case cases[] = {
      {0.0f, 0},          {2.9f, 2},           {-2.9f, -2},
      {kNaN, 0},          {-kNaN, 0},          {kInf, INT32_MAX},
      {-kInf, INT32_MIN}, {3e9f, INT32_MAX},   {-3e9f, INT32_MIN},
      {2147483520.0f, 2147483520},  // largest float below 2^31
      {2147483648.0f, INT32_MAX},   // exactly 2^31 does not fit
  };
  for (const Case& c : cases) EXPECT_EQ(to_i32(c.in), c.out) << c.in;
}

TEST(SaturatingCast, FloatToUnsignedClampsNegativesToZero) {
  EXPECT_EQ(to_u32(-1.0f), 0u);
  EXPECT_EQ(to_u32(-kInf), 0u);
  EXPECT_EQ(to_u32(kNaN), 0u);
  EXPECT_EQ(to_u32(5e9f), UINT32_MAX);
  EXPECT_EQ(to_usize(12.7), 12u);
  EXPECT_EQ(saturating_cast<uint8_t>(300.0f), 255);
}

TEST(NanAwareMinMax, IgnoresNanOnEitherSide) {
  EXPECT_EQ(fmin_ignore_nan(kNaN, 1.0f), 1.0f);
  EXPECT_EQ(fmin_ignore_nan(1.0f, kNaN), 1.0f);
  EXPECT_EQ(fmax_ignore_nan(kNaN, -1.0f), -1.0f);
  EXPECT_EQ(fmax_ignore_nan(-1.0f, kNaN), -1.0f);
  // With no number on either side to prefer, NaN is the only answer left.
  EXPECT_TRUE(std::isnan(fmin_ignore_nan(kNaN, kNaN)));
  EXPECT_EQ(fmin_ignore_nan(2.0f, -3.0f), -3.0f);
  EXPECT_EQ(fmax_ignore_nan(2.0f, -3.0f), 2.0f);
}

TEST(ClampKeepNan, KeepsNanAndClampsTheRest) {
  EXPECT_TRUE(std::isnan(clamp_keep_nan(kNaN, 0.0f, 1.0f)));
  EXPECT_EQ(clamp_keep_nan(-kInf, 0.0f, 1.0f), 0.0f);
  EXPECT_EQ(clamp_keep_nan(kInf, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(clamp_keep_nan(0.5f, 0.0f, 1.0f), 0.5f);
}

TEST(TotalOrder, SortsEveryFloatIntoOnePlace) {
  std::vector<float> v = {1.0f, kNaN, -0.0f, -kInf, 0.0f, -kNaN, kInf, -1.0f};
  // Plain < is no valid ordering for std::sort once NaNs are present. total_less gives each value
  // a place, with negative NaN before -inf and positive NaN after +inf.
  std::sort(v.begin(), v.end(), total_less<float>);
  EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
  EXPECT_EQ(v[1], -kInf);
  EXPECT_EQ(v[2], -1.0f);
  // Both zeros equal 0.0f, so only the sign bit shows that -0 sorts before +0.
  EXPECT_TRUE(v[3] == 0.0f && std::signbit(v[3]));
  EXPECT_TRUE(v[4] == 0.0f && !std::signbit(v[4]));
  EXPECT_EQ(v[5], 1.0f);
  EXPECT_EQ(v[6], kInf);
  EXPECT_TRUE(std::isnan(v[7]) && !std::signbit(v[7]));
  EXPECT_EQ(total_cmp(1.0, 2.0), -1);
  EXPECT_EQ(total_cmp(2.0f, 2.0f), 0);
}

TEST(IntegerArithmetic, WrapsOrSaturatesAsNamed) {
  EXPECT_EQ(wrapping_add(0xFFFFFFFFu, 2u), 1u);
  EXPECT_EQ(wrapping_sub(0u, 1u), 0xFFFFFFFFu);
  // The expected side relies on unsigned multiplication wrapping modulo 2^32 by the language
  // rules.
  EXPECT_EQ(wrapping_mul(1664525u, 0xCAFEBABEu), 1664525u * 0xCAFEBABEu);
  EXPECT_EQ(saturating_add(INT32_MAX, 1), INT32_MAX);
  EXPECT_EQ(saturating_sub(INT32_MIN, 1), INT32_MIN);
  EXPECT_EQ(saturating_add(-5, 3), -2);
  EXPECT_EQ(saturating_add(0xFFFFFFF0u, 0x20u), UINT32_MAX);
  // 70000 squared is 4,900,000,000, above the 32-bit limit of 4,294,967,295, while 1000 squared
  // fits and stays exact.
  EXPECT_EQ(saturating_mul(70000u, 70000u), UINT32_MAX);
  EXPECT_EQ(saturating_mul(1000u, 1000u), 1000000u);
}

// A store kept only where the bits differ must still take -0 over +0 and a NaN of other
// bits, and must leave an equal NaN as it is: == would get all three wrong.
TEST(StoreIfChanged, ComparesBitsNotValues) {
  // Two NaNs that differ only in their lowest bits, so a check with isnan could not tell them
  // apart.
  const float nan_a = std::bit_cast<float>(0x7FC00001u), nan_b = std::bit_cast<float>(0x7FC00002u);
  struct Case {
    float slot, value;
    bool same;
  } cases[] = {{1.5f, 1.5f, true}, {0.0f, -0.0f, false}, {nan_a, nan_a, true}, {nan_a, nan_b, false}, {1.0f, 2.0f, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(same_bits(c.slot, c.value), c.same) << c.slot << " " << c.value;
    float slot = c.slot;
    store_if_changed(slot, c.value);
    // Holds whether or not a store took place: when the bits were already the same, leaving the
    // slot alone gives the same result.
    EXPECT_EQ(std::bit_cast<uint32_t>(slot), std::bit_cast<uint32_t>(c.value));
  }
  struct Pair {
    float x, y;
  };
  Pair p{1.0f, 2.0f};
  // Structs are compared whole: x is equal in both, but y differs, so the new pair must be stored.
  store_if_changed(p, Pair{1.0f, -0.0f});
  EXPECT_TRUE(std::signbit(p.y));
}

}  // namespace
}  // namespace sorvane
