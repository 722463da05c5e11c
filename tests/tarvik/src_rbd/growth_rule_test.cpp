/*
 * Checks how the capacities for pairs and colours are chosen from read-back counts. Cases go
 * through base, which fills in one environment with a minimum of 8192 pairs, and on into
 * plan_growth, whose plan says whether to change a capacity and to what. When nothing changes, the
 * plan still carries the current capacity as the new one.
 */
#include "pipeline/growth_rule.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

GrowthInputs base(uint32_t pairs, uint32_t deferred, uint32_t colors, uint8_t mode,
                  uint32_t capacity) {
  GrowthInputs in;
  in.counters = {pairs, deferred, colors};
  in.env_count = 1;
  in.min_pair_capacity = 8192;
  in.growth_mode = mode;
  in.use_readback_counts = true;
  in.pair_capacity = capacity;
  in.color_capacity = 8;
  return in;
}

struct PairCase {
  const char* name;
  uint32_t pairs, deferred;
  uint8_t mode;
  uint32_t capacity;
  bool change;
  uint32_t new_capacity;
};

TEST(GrowthRule, PairCapacityFollowsTheLargerCountByMode) {
  // With c the larger count, the arrays grow once 1.25c reaches the capacity: 1.25 * 6500 = 8125
  // stays below 8192, while 1.25 * 6554 = 8192.5 passes it and gives 1.5 * 6554 = 9831. In mode 2,
  // 1.5 * 100 = 150 is raised to the minimum of 8192.
  const PairCase cases[] = {
      {"below 1.25x stays", 6500, 100, 1, 8192, false, 8192},
      {"1.25x reaching capacity grows to 1.5x", 6554, 0, 1, 8192, true, 9831},
      {"deferred count counts as much", 0, 7000, 1, 8192, true, 10500},
      {"mode 0 never changes", 100000, 0, 0, 8192, false, 8192},
      {"unknown mode acts as 1", 6554, 0, 7, 8192, true, 9831},
      {"mode 2 shrinks to the floor", 100, 0, 2, 20000, true, 8192},
      // At the floor nothing changes: recreating equal arrays every call would be waste.
      {"mode 2 at the floor keeps its arrays", 100, 0, 2, 8192, false, 8192},
      {"mode 2 still grows", 9000, 0, 2, 8192, true, 13500},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    const GrowthPlan p = plan_growth(base(c.pairs, c.deferred, 1, c.mode, c.capacity));
    EXPECT_EQ(p.change_pairs, c.change);
    EXPECT_EQ(p.new_pair_capacity, c.new_capacity);
    EXPECT_FALSE(p.pair_capacity_capped);
  }
}

TEST(GrowthRule, HugeCountsAreCappedAndFlaggedInsteadOfWrapping) {
  // 1.5 * 3500000000 is 5250000000, past the 32-bit range; wrapped, it would be 955032704 and look
  // like a real request.
  const GrowthPlan p = plan_growth(base(3500000000u, 0, 1, 1, 8192));
  EXPECT_TRUE(p.change_pairs);
  EXPECT_EQ(p.new_pair_capacity, kMaxPairCapacity);
  EXPECT_TRUE(p.pair_capacity_capped);
  EXPECT_EQ(p.wanted_pair_capacity, 0xFFFFFFFFu);  // 1.5x saturates, never wraps
  // 4P' must still be a valid 32-bit length.
  EXPECT_EQ(uint64_t{p.new_pair_capacity} * 4 <= 0xFFFFFFFFull, true);

  // Already at the cap: nothing to recreate, but still reported.
  const GrowthPlan q = plan_growth(base(3500000000u, 0, 1, 1, kMaxPairCapacity));
  EXPECT_FALSE(q.change_pairs);
  EXPECT_TRUE(q.pair_capacity_capped);
}

// A coloring of 0 means the colouring did not settle; other values are the highest colour used.
struct ColorCase {
  const char* name;
  uint32_t coloring;
  bool readback_counts, all_static;
  bool grow;
  uint32_t new_capacity;
};

// A capacity sweeps one colour more than its value, so colour 30 needs 29, beyond the usual step
// from 8 to 13. Colour 10 needs just 9 but still gets 13.
TEST(GrowthRule, ColourCapacityGrowsWhenColoursWereLeftUnswept) {
  // Capacity 8 sweeps colours 1..9.
  const ColorCase cases[] = {
      {"unsettled colouring", 0, true, false, true, 13},
      {"settled within the swept range", 9, true, false, false, 8},
      {"highest colour past the swept range", 10, true, false, true, 13},
      {"far past: grows far enough in one go", 30, true, false, true, 29},
      {"read-back counts off", 0, false, false, false, 8},
      {"all static", 0, true, true, false, 8},
  };
  for (const ColorCase& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthInputs in = base(0, 0, c.coloring, 1, 8192);
    in.use_readback_counts = c.readback_counts;
    in.all_static = c.all_static;
    const GrowthPlan p = plan_growth(in);
    EXPECT_EQ(p.grow_colors, c.grow);
    EXPECT_EQ(p.new_color_capacity, c.new_capacity);
  }
}

}  // namespace
}  // namespace tarvik
