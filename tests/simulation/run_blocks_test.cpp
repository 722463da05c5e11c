#include "simulation/run_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "simulation/parallel_pass.h"

namespace sorvane {
namespace {

struct Item {
  uint32_t run = 0;
  uint32_t index = 0;
};

// Fills run r with lengths[r] items on the pool, passing again while the store runs out,
// as the step's passes do; returns how many passes it took.
int fill(RunBlocks<Item>& blocks, const std::vector<uint32_t>& lengths, std::size_t at_most = 0) {
  int passes = 0;
  do {
    ++passes;
    blocks.begin_pass(lengths.size(), at_most);
    for_each_item(lengths.size(), true, [&](std::size_t r) {
      RunBlocks<Item>::Writer w(blocks, r);
      for (uint32_t i = 0; i < lengths[r]; ++i) w.push({static_cast<uint32_t>(r), i});
    }, 1);
  } while (blocks.end_pass());
  return passes;
}

void expect_lists(RunBlocks<Item>& blocks, const std::vector<uint32_t>& lengths) {
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    uint32_t next = 0;
    bool in_order = true;
    blocks.for_each(r, [&](const Item& it) {
      in_order = in_order && it.run == r && it.index == next;
      ++next;
    });
    EXPECT_TRUE(in_order) << "run " << r;
    EXPECT_EQ(next, lengths[r]) << "run " << r;
  }
}

// Lengths around the block size, empty runs among full ones, and one long run that alone
// needs more blocks than the store starts with.
TEST(RunBlocks, EveryRunReadsBackItsItemsInOrderAfterTheStoreRanOutAndGrew) {
  const uint32_t B = RunBlocks<Item>::BLOCK;
  const std::vector<uint32_t> lengths = {0, 1, B - 1, B, B + 1, 40 * B + 7, 0, 3 * B, 17, 0};
  RunBlocks<Item> blocks;
  EXPECT_EQ(fill(blocks, lengths), 2);  // the first store is far too small
  expect_lists(blocks, lengths);

  // The same lists again, and shorter ones: the store holds them in one pass, and runs
  // that are empty now read as empty though they had blocks before.
  EXPECT_EQ(fill(blocks, lengths), 1);
  expect_lists(blocks, lengths);
  const std::vector<uint32_t> shorter = {5, 0, 0, B, 0, 2 * B, 1, 0, 0, 0};
  EXPECT_EQ(fill(blocks, shorter), 1);
  expect_lists(blocks, shorter);

  // A copy starts empty and fills on its own; a move takes the lists.
  RunBlocks<Item> copy = blocks;
  EXPECT_EQ(fill(copy, lengths), 2);
  expect_lists(copy, lengths);
  RunBlocks<Item> moved = std::move(blocks);
  expect_lists(moved, shorter);
}

TEST(RunBlocks, APassGivenItsMostBlocksNeverRunsOutAndItemsCanBeChanged) {
  const uint32_t B = RunBlocks<Item>::BLOCK;
  const std::vector<uint32_t> lengths = {9 * B + 3, 0, 2, 5 * B};
  RunBlocks<Item> blocks;
  EXPECT_EQ(fill(blocks, lengths, 10 + 1 + 5 + lengths.size()), 1);
  expect_lists(blocks, lengths);
  for (std::size_t r = 0; r < lengths.size(); ++r) blocks.for_each(r, [](Item& it) { it.index *= 2; });
  uint32_t sum = 0;
  blocks.for_each(3, [&](const Item& it) { sum += it.index; });
  EXPECT_EQ(sum, 5 * B * (5 * B - 1));
}

// Records of several items side by side, read block by block: a record that does not fit
// the rest of a block starts the next one, the rest ending at an end mark (or at the block's
// end when it is full). The store runs out on the first pass and holds them on the second;
// other records then fill the same store, over the old ones.
TEST(RunBlocks, RecordsOfSeveralItemsStayWholeWithinABlock) {
  using Words = RunBlocks<uint32_t, 16>;
  constexpr uint32_t B = Words::BLOCK;
  constexpr uint32_t END = 0;
  // Each record: its length, then length - 1 items naming its run and place.
  auto fill = [&](Words& blocks, const std::vector<std::vector<uint32_t>>& runs) {
    int passes = 0;
    do {
      ++passes;
      blocks.begin_pass(runs.size());
      for_each_item(runs.size(), true, [&](std::size_t r) {
        Words::Writer w(blocks, r);
        for (std::size_t k = 0; k < runs[r].size(); ++k) {
          const uint32_t n = runs[r][k];
          uint32_t* at = w.place_run(n, END);
          if (at == nullptr) continue;
          at[0] = n;
          for (uint32_t i = 1; i < n; ++i) at[i] = static_cast<uint32_t>(r * 1000 + k);
        }
      }, 1);
    } while (blocks.end_pass());
    return passes;
  };
  auto expect_records = [&](Words& blocks, const std::vector<std::vector<uint32_t>>& runs) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      SCOPED_TRACE(r);
      std::size_t k = 0;
      bool whole = true;
      blocks.for_each_block(r, [&](const uint32_t* items, uint32_t count) {
        for (uint32_t at = 0; at < count && items[at] != END && whole;) {
          const uint32_t n = items[at];
          whole = k < runs[r].size() && n == runs[r][k] && at + n <= count;
          for (uint32_t i = 1; i < n && whole; ++i) whole = items[at + i] == r * 1000 + k;
          at += n;
          ++k;
        }
      });
      EXPECT_TRUE(whole);
      EXPECT_EQ(k, runs[r].size());
    }
  };
  const std::vector<uint32_t> mixed = {3, 5, B, 1, B - 9, 4, 7, 2, 2, 9, 1, 1, 1, B - 1};
  std::vector<std::vector<uint32_t>> runs = {{}, {}, {B, B, 1, B - 1, 2}};
  for (int copy = 0; copy < 5; ++copy) runs[0].insert(runs[0].end(), mixed.begin(), mixed.end());
  Words blocks;
  EXPECT_EQ(fill(blocks, runs), 2);
  expect_records(blocks, runs);
  std::vector<std::vector<uint32_t>> other = {{2, 2, 2}, {B - 1, 1}, {}};
  for (uint32_t n : runs[0]) other[2].push_back(n % 6 + 1);
  EXPECT_EQ(fill(blocks, other), 1);
  expect_records(blocks, other);
}

}  // namespace
}  // namespace sorvane
