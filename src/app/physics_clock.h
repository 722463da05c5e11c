// The fixed-step physics clock: how much simulated time a frame owes the world and how
// many fixed substeps of it run now.
//
// Every frame the capped frame time, scaled by the time scale, goes into an accumulator
// capped at `max_substeps` steps; the substeps planned are the smaller of the whole steps
// in it and what the wall-clock budget allows at the last substep's cost, and the loop
// also stops once the substeps together have used the budget. The frame loop keeps the
// state and calls these pure functions; the substep itself is in physics_substeps.cpp.
#pragma once

#include <array>
#include <cstdint>

namespace sorvane {

// Step lengths in seconds by physics resolution; indices above 5 use the last.
inline constexpr std::array<float, 6> PHYSICS_STEP_TABLE = {
    1.0f / 30.0f, 1.0f / 45.0f, 1.0f / 60.0f, 1.0f / 90.0f, 1.0f / 120.0f, 1.0f / 180.0f};

// The longest frame the clock sees; a frame time that is not a number counts as this.
inline constexpr float MAX_FRAME_TIME = 0.05f;

float physics_step_length(uint8_t physics_resolution);

// min(frame time, 0.05); NaN gives 0.05.
float capped_frame_time(float frame_time);

// The accumulator after this frame's time: 0 while the world is paused or empty, else
// min(accumulator + frame_dt x time_scale, max_substeps x step), a NaN sum taking the cap.
float advance_physics_accumulator(float accumulator, float frame_dt, float time_scale,
                                  uint8_t max_substeps, float step, bool running);

// Substeps planned for this frame: min(budget count, whole steps in the accumulator), the
// budget count being clamp(floor(budget / max(last cost, 1 ms)), 1, max_substeps).
uint64_t plan_substeps(float accumulator, float step, float budget_s, float last_substep_cost,
                       uint8_t max_substeps);

// After a substep: the loop ends once the wall time since the first substep reached the
// budget, or all planned substeps ran.
bool substep_loop_done(float elapsed_since_first_s, float budget_s, uint64_t substep_index,
                       uint64_t substep_count);

}  // namespace sorvane
