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

}  // namespace
}  // namespace sorvane
