// Exclusive prefix sums through the two prefix-sum kernels, driven over a pyramid of
// levels the way the step's driver stacks them.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "prefix_sum_pyramid.h"

namespace tarvik_test {
namespace {

TEST(PrefixSum, MatchesAnExclusiveScanOfEveryBatch) {
  struct Case {
    uint32_t n, batches;
  } cases[] = {{1, 1}, {256, 1}, {257, 1}, {70000, 1}, {257, 3}, {65537, 2}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", batches " << c.batches);
    std::vector<uint32_t> input(static_cast<std::size_t>(c.n) * c.batches);
    for (uint32_t& v : input) v = rng() % 1000;
    std::vector<uint32_t> data = input;
    std::vector<uint32_t> totals = pyramid_scan(data, c.batches);
    for (uint32_t b = 0; b < c.batches; ++b) {
      std::vector<uint32_t> expected(c.n);
      auto first = input.begin() + static_cast<std::ptrdiff_t>(b) * c.n;
      std::exclusive_scan(first, first + c.n, expected.begin(), 0u);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), data.begin() + b * c.n))
          << "batch " << b;
      EXPECT_EQ(totals[b], std::accumulate(first, first + c.n, 0u));
    }
  }
}

TEST(PrefixSum, SmallLevelsGiveTheSpecifiedValues) {
  std::vector<uint32_t> one = {42};
  EXPECT_EQ(pyramid_scan(one, 1), std::vector<uint32_t>{42});
  EXPECT_EQ(one[0], 0u);

  std::vector<uint32_t> ones(257, 1u);
  EXPECT_EQ(pyramid_scan(ones, 1), std::vector<uint32_t>{257});
  EXPECT_EQ(ones[255], 255u);
  EXPECT_EQ(ones[256], 256u);  // the second block's only value: the sum of the first block
}

TEST(PrefixSum, SumsWrapModulo2To32) {
  std::vector<uint32_t> data = {0xFFFFFFF0u, 0x20u, 5u, 0xFFFFFFFFu};
  std::vector<uint32_t> totals = pyramid_scan(data, 1);
  EXPECT_EQ(data, (std::vector<uint32_t>{0u, 0xFFFFFFF0u, 0x10u, 0x15u}));
  EXPECT_EQ(totals[0], 0x14u);
}

TEST(PrefixSum, SweepLeavesPositionsPastTheLengthAlone) {
  // A level of 300 values inside a longer buffer: the sweep reads the tail as zeros and
  // writes none of it.
  std::vector<uint32_t> data(600, 1u);
  std::vector<uint32_t> totals(2, 0u);
  gpu::PrefixSumParams p{300};
  launch("utils::prefix_sum::gpu_prefix_sum_sweep",
         {storage(0, data), storage(1, totals), uniform(2, p)}, {2, 1, 1});
  EXPECT_EQ(totals, (std::vector<uint32_t>{256u, 44u}));
  EXPECT_EQ(data[299], 43u);
  for (uint32_t i = 300; i < 600; ++i) ASSERT_EQ(data[i], 1u) << i;
}

}  // namespace
}  // namespace tarvik_test
