/*
 * Checks the arithmetic that turns frame time into physics substeps. A resolution index gives the
 * step length, and the capped frame time is scaled and added to an accumulator. The plan then
 * takes as many whole steps as the accumulator, the time budget and the maximum allow, and the
 * loop test ends the run on time or count. NaN inputs must still give usable numbers.
 */
#include "app/physics_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvane {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

TEST(PhysicsClock, StepTableByResolutionWithLastEntryForLargerIndices) {
  EXPECT_EQ(physics_step_length(0), 1.0f / 30.0f);
  EXPECT_EQ(physics_step_length(3), 1.0f / 90.0f);
  EXPECT_EQ(physics_step_length(5), 1.0f / 180.0f);
  EXPECT_EQ(physics_step_length(200), 1.0f / 180.0f);
}

TEST(PhysicsClock, FrameTimeIsCapped) {
  EXPECT_EQ(capped_frame_time(0.2f), 0.05f);
  EXPECT_EQ(capped_frame_time(NaN), 0.05f);
  EXPECT_EQ(capped_frame_time(0.016f), 0.016f);
}

TEST(PhysicsClock, AccumulatorGrowsScaledUpToTheCapAndRestsWhenStopped) {
  const float step = 1.0f / 180.0f;
  // 8 steps of 1/180 s is less than one 0.05 s frame: the cap holds.
  EXPECT_EQ(advance_physics_accumulator(0.0f, 0.05f, 1.0f, 8, step, true), 8.0f * step);
  // 0.001 + 0.01 x 0.5 = 0.006, well below the cap of 8/90 s.
  EXPECT_FLOAT_EQ(advance_physics_accumulator(0.001f, 0.01f, 0.5f, 8, 1.0f / 90.0f, true), 0.006f);
  EXPECT_EQ(advance_physics_accumulator(0.0f, 0.05f, 0.0f, 8, step, true), 0.0f);
  EXPECT_EQ(advance_physics_accumulator(0.02f, 0.05f, 1.0f, 8, step, false), 0.0f);
  EXPECT_EQ(advance_physics_accumulator(0.0f, 0.05f, NaN, 8, step, true), 8.0f * step);
}

TEST(PhysicsClock, PlanIsTheSmallerOfBudgetAndAccumulator) {
  struct Case {
    float accumulator, step, budget, last_cost;
    uint8_t max_substeps;
    uint64_t expected;
    const char* what;
  };
  const float s90 = 1.0f / 90.0f;
  // The budget rows divide: 0.012 / 0.003 gives 4 substeps, while 0.004 / 0.010 gives 0.4 and is
  // raised to 1. With 3.5 steps accumulated only 3 run, although the budget would allow more.
  const Case cases[] = {
      {s90, s90, 0.012f, 0.0f, 8, 1, "an accumulator of exactly one step runs one"},
      {s90 * 0.99f, s90, 0.012f, 0.0f, 8, 0, "less than a step runs none"},
      {8 * s90, s90, 0.012f, 0.0f, 8, 8, "cost 0 counts as 1 ms: the maximum may run"},
      {8 * s90, s90, 0.004f, 0.010f, 8, 1, "a slow last substep still allows one"},
      {8 * s90, s90, 0.012f, 0.003f, 8, 4, "budget / cost"},
      {3.5f * s90, s90, 0.012f, 0.001f, 8, 3, "whole steps only"},
      {8 * s90, s90, NaN, 0.001f, 8, 1, "a broken budget still allows one"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_substeps(c.accumulator, c.step, c.budget, c.last_cost, c.max_substeps),
              c.expected)
        << c.what;
  }
}

TEST(PhysicsClock, LoopEndsOnBudgetBeforeCount) {
  EXPECT_TRUE(substep_loop_done(0.013f, 0.012f, 1, 8));
  // Time equal to the budget already ends the loop, after 1 of 8 substeps.
  EXPECT_TRUE(substep_loop_done(0.012f, 0.012f, 1, 8));
  EXPECT_FALSE(substep_loop_done(0.002f, 0.012f, 1, 8));
  EXPECT_TRUE(substep_loop_done(0.002f, 0.012f, 8, 8));
}

}  // namespace
}  // namespace sorvane
