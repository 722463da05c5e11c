// Growth arithmetic for the counter read-back; see growth_rule.h for where it sits.
#include "pipeline/growth_rule.h"

#include <algorithm>

#include "base/numbers.h"

namespace tarvik {

GrowthPlan plan_growth(const GrowthInputs& in) {
  GrowthPlan plan;
  plan.new_color_capacity = in.color_capacity;
  plan.new_pair_capacity = in.pair_capacity;

  // The solver sweeps colours 1 .. K + 1. A settled colouring whose highest colour lies
  // beyond that leaves constraints unsolved just like an unsettled one, so both ask for
  // more colours.
  const uint32_t c = in.counters.coloring_complete;
  const uint32_t swept = sorvane::saturating_add(in.color_capacity, 1u);
  const bool colors_short = c == 0 || c > swept;
  plan.grow_colors = colors_short && in.use_readback_counts && !in.all_static;
  if (plan.grow_colors) {
    uint32_t grown = sorvane::saturating_add(in.color_capacity, kColorGrowthStep);
    // Cover the highest colour seen in one go rather than over several calls.
    if (c > swept) grown = std::max(grown, c - 1);
    plan.new_color_capacity = grown;
  }

  const uint32_t m = std::max(in.counters.pair_count, in.counters.deferred_count);
  const uint32_t c125 = sorvane::saturating_add(m, m / 4);
  const uint32_t c150 = sorvane::saturating_add(m, m / 2);
  const uint32_t floor = sorvane::saturating_mul(in.env_count, in.min_pair_capacity);
  uint32_t target = std::max(c150, floor);
  plan.wanted_pair_capacity = target;
  const bool over_cap = target > kMaxPairCapacity;
  if (over_cap) target = kMaxPairCapacity;

  bool change = false;
  switch (in.growth_mode) {
    case 0:
      change = false;
      break;
    case 2:
      // Shrinking only when the capacity is above the target: at the floor the arrays
      // would otherwise be recreated, unchanged in size, on every call.
      change = c125 >= in.pair_capacity || in.pair_capacity > target;
      break;
    default:
      change = c125 >= in.pair_capacity;
      break;
  }
  // At the cap a recreation would not change the size; keep the arrays.
  if (change && target == in.pair_capacity) change = false;
  plan.change_pairs = change;
  if (change) plan.new_pair_capacity = target;
  plan.pair_capacity_capped = over_cap && in.growth_mode != 0 && c125 >= in.pair_capacity;
  return plan;
}

}  // namespace tarvik
