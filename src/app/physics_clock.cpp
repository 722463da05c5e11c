// Arithmetic of the fixed-step physics clock, in f32 like the state it updates.
#include "app/physics_clock.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"

namespace sorvane {

float physics_step_length(uint8_t physics_resolution) {
  return PHYSICS_STEP_TABLE[std::min<std::size_t>(physics_resolution, 5)];
}

float capped_frame_time(float frame_time) {
  if (std::isnan(frame_time)) return MAX_FRAME_TIME;
  return std::min(frame_time, MAX_FRAME_TIME);
}

float advance_physics_accumulator(float accumulator, float frame_dt, float time_scale,
                                  uint8_t max_substeps, float step, bool running) {
  if (!running) return 0.0f;
  float cap = static_cast<float>(max_substeps) * step;
  float sum = accumulator + frame_dt * time_scale;
  if (std::isnan(sum)) return cap;
  return std::min(sum, cap);
}

uint64_t plan_substeps(float accumulator, float step, float budget_s, float last_substep_cost,
                       uint8_t max_substeps) {
  // A first substep of unknown cost counts as 1 ms, so a fresh clock may run them all.
  float by_budget = std::floor(budget_s / std::max(last_substep_cost, 0.001f));
  by_budget = std::clamp(fmax_ignore_nan(by_budget, 1.0f), 1.0f,
                         static_cast<float>(std::max<uint8_t>(max_substeps, 1)));
  uint64_t budget_count = saturating_cast<uint64_t>(by_budget);
  uint64_t whole_steps = saturating_cast<uint64_t>(std::floor(accumulator / step));
  return std::min(budget_count, whole_steps);
}

bool substep_loop_done(float elapsed_since_first_s, float budget_s, uint64_t substep_index,
                       uint64_t substep_count) {
  if (elapsed_since_first_s >= budget_s) return true;
  return substep_index >= substep_count;
}

}  // namespace sorvane
