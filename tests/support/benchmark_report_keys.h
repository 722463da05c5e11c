// The top-level keys of a windowed benchmark report, in the order a JSON reader lists them:
// the report writer's test and the end-to-end runs check every report against this one
// list, so a key added or dropped is seen in both.
#pragma once

#include <string>
#include <vector>

namespace sorvane::testing {

inline const std::vector<std::string>& benchmark_report_keys() {
  static const std::vector<std::string> keys = {
      "advanced", "bond_relative_error_p95", "bonds", "final_materials", "final_particles",
      "force_stage_names", "force_stages_ms_per_frame", "fps", "frame_ms_p50", "frame_ms_p95",
      "frame_ms_p99", "frames", "gpu_fluids", "gpu_label", "gpu_rendering", "lossy_physics",
      "manual_input_disabled", "materials", "maximum_speed", "maximum_temperature",
      "minimum_particles", "passed", "physics_dt_ms", "physics_ms_mean", "physics_ms_p95",
      "physics_resolution", "profile", "requested_particles", "scene", "simulated_seconds",
      "simulation_speed_ratio", "stages_ms_per_frame", "step_ms_mean", "step_ms_p95",
      "tarvik_backend", "timing_scope", "valid_states", "wall_seconds", "window"};
  return keys;
}

}  // namespace sorvane::testing
