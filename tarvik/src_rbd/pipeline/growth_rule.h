// The rule that turns the step counters read back after a step into new capacities.
//
// Data flow: read_back_and_grow (rbd_state) hands the three counters of the last examined
// read-back plus the state's current capacities to plan_growth; the returned plan says
// whether the colour capacity grows, whether the pair-sized arrays are recreated and at what
// size. Kept apart from the state so the arithmetic can be checked without any device.
#pragma once

#include <cstdint>

#include "records.h"

namespace tarvik {

struct GrowthInputs {
  // pair_count and deferred_count may exceed the pair capacity; coloring_complete is 0 for
  // an unsettled colouring, else the highest colour in use.
  tarvik_rbd_shaders2d::StepCounters counters{};
  uint32_t env_count = 1;
  uint32_t min_pair_capacity = 0;  // per environment
  uint8_t growth_mode = 0;         // 0 nothing, 1 grow pairs, 2 grow or shrink pairs
  bool use_readback_counts = false;
  bool all_static = false;
  uint32_t pair_capacity = 0;
  uint32_t color_capacity = 0;
};

struct GrowthPlan {
  bool grow_colors = false;
  uint32_t new_color_capacity = 0;
  bool change_pairs = false;
  uint32_t new_pair_capacity = 0;
  // The pair count asked for more than the largest capacity whose 4x-sized arrays still
  // fit 32-bit lengths; the capacity was capped there and the caller reports it.
  bool pair_capacity_capped = false;
  uint32_t wanted_pair_capacity = 0;
};

// Largest pair capacity P for which every derived length (2P, 4P) fits a u32.
constexpr uint32_t kMaxPairCapacity = 0x3FFFFFFFu;

// Colours added per growth; the colouring then runs that many more iterations.
constexpr uint32_t kColorGrowthStep = 5;

GrowthPlan plan_growth(const GrowthInputs& in);

}  // namespace tarvik
