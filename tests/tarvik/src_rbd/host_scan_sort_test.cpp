#include "utils/host_scan_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarvik {
namespace {

TEST(HostScan, ExclusiveSumsPerBatchLeaveTheRemainderAlone) {
  std::vector<uint32_t> ones(257, 1);
  host_exclusive_scan(ones, 1);
  for (uint32_t i = 0; i < 257; ++i) ASSERT_EQ(ones[i], i);

  std::vector<uint32_t> v = {3, 1, 2, 5, 5, 5, 9};
  host_exclusive_scan(v, 2);  // two batches of 3, element 6 untouched
  EXPECT_EQ(v, (std::vector<uint32_t>{0, 3, 4, 0, 5, 10, 9}));

  std::vector<uint32_t> one = {7};
  host_exclusive_scan(one, 0);  // 0 batches count as 1
  EXPECT_EQ(one[0], 0u);

  std::vector<uint32_t> wrap = {0xFFFFFFFFu, 2, 0};
  host_exclusive_scan(wrap, 1);
  EXPECT_EQ(wrap[2], 1u);  // sums wrap modulo 2^32
}

TEST(HostSort, StableWithinBatchesAndPadsPastTheCount) {
  std::vector<uint32_t> scratch;
  {
    const std::vector<uint32_t> keys = {5, 3, 5, 1}, values = {0, 1, 2, 3}, counts = {4};
    std::vector<uint32_t> ko(4), vo(4);
    host_sort_batches(keys, values, counts, 1, ko, vo, scratch);
    EXPECT_EQ(ko, (std::vector<uint32_t>{1, 3, 5, 5}));
    EXPECT_EQ(vo, (std::vector<uint32_t>{3, 1, 0, 2}));  // equal keys keep input order
  }
  {
    const std::vector<uint32_t> keys = {9, 4, 6, 6, 7, 7, 2, 8};
    const std::vector<uint32_t> values = {0, 1, 2, 3, 4, 5, 6, 7}, counts = {2, 3};
    std::vector<uint32_t> ko(8, 42), vo(8, 42);
    host_sort_batches(keys, values, counts, 2, ko, vo, scratch);
    EXPECT_EQ(ko, (std::vector<uint32_t>{4, 9, 0xFFFFFFFFu, 0xFFFFFFFFu, 2, 7, 7, 0xFFFFFFFFu}));
    EXPECT_EQ(vo, (std::vector<uint32_t>{1, 0, 0, 0, 6, 4, 5, 0}));
  }
}

TEST(HostSort, MatchesAStableComparisonSortOnRandomKeys) {
  std::vector<uint32_t> scratch;
  uint32_t seed = 7;
  auto next = [&]() { return seed = seed * 1664525u + 1013904223u; };
  for (uint32_t n : {1u, 2u, 1000u, 70000u}) {
    std::vector<uint32_t> keys(2 * n), values(2 * n);
    for (uint32_t i = 0; i < 2 * n; ++i) {
      // Few distinct high bytes and many equal keys exercise stability and skipped passes.
      keys[i] = (next() % 5) << 24 | (next() % 3000);
      values[i] = i;
    }
    const std::vector<uint32_t> counts = {n, n - n / 3};
    std::vector<uint32_t> ko(2 * n), vo(2 * n);
    host_sort_batches(keys, values, counts, 2, ko, vo, scratch);
    for (uint32_t b = 0; b < 2; ++b) {
      std::vector<uint32_t> idx(counts[b]);
      for (uint32_t j = 0; j < counts[b]; ++j) idx[j] = j;
      std::stable_sort(idx.begin(), idx.end(),
                       [&](uint32_t x, uint32_t y) { return keys[b * n + x] < keys[b * n + y]; });
      for (uint32_t j = 0; j < counts[b]; ++j) {
        ASSERT_EQ(ko[b * n + j], keys[b * n + idx[j]]);
        ASSERT_EQ(vo[b * n + j], values[b * n + idx[j]]);
      }
      for (uint32_t j = counts[b]; j < n; ++j) ASSERT_EQ(ko[b * n + j], 0xFFFFFFFFu);
    }
  }
}

}  // namespace
}  // namespace tarvik
