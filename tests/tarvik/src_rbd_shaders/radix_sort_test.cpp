// The radix-sort kernels: a stable ascending sort of every batch, the indirect arguments,
// block groups beyond one, and the combined sort of several batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>

#include "radix_sort_driver.h"

namespace tarvik_test {
namespace {

// What every batch must hold: its first len keys stably sorted by key, values along.
void expect_sorted_batches(const RadixSort& s, const std::vector<uint32_t>& in_keys,
                           const std::vector<uint32_t>& in_values) {
  for (std::size_t b = 0; b < s.lengths.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "batch " << b);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t i = 0; i < s.lengths[b]; ++i)
      expected.emplace_back(in_keys[b * s.stride + i], in_values[b * s.stride + i]);
    std::stable_sort(expected.begin(), expected.end(),
                     [](auto& x, auto& y) { return x.first < y.first; });
    for (uint32_t i = 0; i < s.lengths[b]; ++i) {
      const std::size_t at = b * s.stride + i;
      ASSERT_EQ(s.keys[s.current][at], expected[i].first) << "position " << i;
      ASSERT_EQ(s.values[s.current][at], expected[i].second) << "position " << i;
    }
  }
}

TEST(RadixSortKernels, IndirectArgumentsFollowTheLongestBatch) {
  struct Case {
    std::vector<uint32_t> lengths;
    gpu::DispatchIndirectArgs blocks, digit_groups;
  } cases[] = {
      {{0, 0}, {0, 2, 1}, {0, 2, 1}},
      {{1025, 5}, {2, 2, 1}, {16, 2, 1}},
      {{1024 * 1024 + 1}, {1025, 1, 1}, {32, 1, 1}},
  };
  for (const Case& c : cases) {
    RadixSort s(c.lengths, 1);
    s.init_dispatch();
    EXPECT_EQ(as_groups(s.block_args[0]), as_groups(c.blocks));
    EXPECT_EQ(as_groups(s.reduce_args[0]), as_groups(c.digit_groups));
  }
}

TEST(RadixSortKernels, StableAscendingSortOfEveryBatch) {
  enum class Keys { AllEqual, FewDistinct, Random32, WithMaxKey, FourBit };
  struct Case {
    const char* what;
    std::vector<uint32_t> lengths;
    uint32_t stride;
    Keys keys;
    uint32_t bits;
  } cases[] = {
      {"equal keys keep their input order", {3000}, 3000, Keys::AllEqual, 32},
      {"many duplicates", {5000}, 5000, Keys::FewDistinct, 32},
      {"random 32-bit keys, one block and one key", {1025}, 1025, Keys::Random32, 32},
      {"real 0xFFFFFFFF keys sort last and are written", {2100}, 2100, Keys::WithMaxKey, 32},
      {"a 4-bit sort is one pass", {777}, 777, Keys::FourBit, 4},
      {"batches of different lengths stay apart", {3000, 17, 0, 1024}, 3000, Keys::FewDistinct, 32},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RadixSort s(c.lengths, c.stride);
    std::vector<uint32_t>& k = s.keys[0];
    for (std::size_t i = 0; i < k.size(); ++i) {
      switch (c.keys) {
        case Keys::AllEqual: k[i] = 7; break;
        case Keys::FewDistinct: k[i] = rng() % 50 * 0x01010101u; break;
        case Keys::Random32: k[i] = rng(); break;
        case Keys::WithMaxKey: k[i] = rng() % 3 == 0 ? 0xFFFFFFFFu : rng(); break;
        case Keys::FourBit: k[i] = rng() % 16; break;
      }
    }
    std::iota(s.values[0].begin(), s.values[0].end(), 0u);
    const std::vector<uint32_t> in_keys = s.keys[0], in_values = s.values[0];
    s.sort(c.bits);
    expect_sorted_batches(s, in_keys, in_values);
    // Slots past a batch's length are never written: the tail of the output keeps what the
    // array held.
    for (std::size_t b = 0; b < c.lengths.size(); ++b)
      for (uint32_t i = c.lengths[b]; i < c.stride; ++i)
        ASSERT_EQ(s.keys[s.current][b * c.stride + i], c.bits == 4 ? kSentinel : in_keys[b * c.stride + i])
            << "batch " << b << " slot " << i;
  }
}

TEST(RadixSortKernels, MoreThanOneBlockGroupPerDigit) {
  // 1025 blocks: the reduce and scan-add passes work on two groups of blocks per digit.
  const uint32_t n = 1024 * 1024 + 1000;
  RadixSort s({n}, n);
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < n; ++i) {
    s.keys[0][i] = rng() % 16;
    s.values[0][i] = i;
  }
  const std::vector<uint32_t> in_keys = s.keys[0], in_values = s.values[0];
  s.sort(4);
  expect_sorted_batches(s, in_keys, in_values);
}

TEST(RadixSortKernels, CombinedBatchSortGroupsByBatchThenKey) {
  // Three batches sorted as one array: copied with filler tails, sorted by key, then by
  // batch id with the original slot carried along as the third array.
  const uint32_t stride = 1500;
  const std::vector<uint32_t> lengths = {1500, 700, 0};
  const uint32_t batches = static_cast<uint32_t>(lengths.size());
  std::mt19937 rng(5);
  std::vector<uint32_t> keys(batches * stride), values(batches * stride);
  for (uint32_t i = 0; i < keys.size(); ++i) {
    keys[i] = rng() % 64;
    values[i] = i;
  }
  RadixSort s({batches * stride}, batches * stride);
  gpu::RadixSortParams batching{batches, stride, 0};
  std::vector<uint32_t> lens = lengths;
  launch(kRadix + "init_batch_ids::gpu_init_sort_batched",
         {uniform(0, batching), storage(1, lens), storage(2, keys), storage(3, values),
          storage(4, s.keys[0]), storage(5, s.values[0]), storage(6, s.extra[0])},
         groups_for_threads(kRadix + "init_batch_ids::gpu_init_sort_batched", batches * stride));
  EXPECT_EQ(s.keys[0][1500 + 700], 0xFFFFFFFFu);
  EXPECT_EQ(s.values[0][1500 + 700], 0u);
  EXPECT_EQ(s.extra[0][2 * 1500], 2u);

  s.init_dispatch();
  for (uint32_t shift = 0; shift < 32; shift += 4) s.pass(shift, true);
  // Batch ids sort as keys now: the third array (ids) and the values swap roles with the keys.
  for (int i = 0; i < 2; ++i) std::swap(s.keys[i], s.extra[i]);
  s.pass(0, true);  // batch ids < 16: one pass on their digit, plus one to keep an even count
  s.pass(4, true);
  for (int i = 0; i < 2; ++i) std::swap(s.keys[i], s.extra[i]);

  for (uint32_t b = 0; b < batches; ++b) {
    SCOPED_TRACE(testing::Message() << "batch " << b);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t i = 0; i < lengths[b]; ++i)
      expected.emplace_back(keys[b * stride + i], values[b * stride + i]);
    std::stable_sort(expected.begin(), expected.end(),
                     [](auto& x, auto& y) { return x.first < y.first; });
    for (uint32_t i = 0; i < stride; ++i) {
      const uint32_t at = b * stride + i;
      ASSERT_EQ(s.extra[s.current][at], b) << i;
      if (i < lengths[b]) {
        ASSERT_EQ(s.keys[s.current][at], expected[i].first) << i;
        ASSERT_EQ(s.values[s.current][at], expected[i].second) << i;
      } else {
        ASSERT_EQ(s.keys[s.current][at], 0xFFFFFFFFu) << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarvik_test
