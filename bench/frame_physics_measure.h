// The frame's physics as the frame benchmarks measure it: 60 Hz frames run the way the
// program runs them (substeps, then the post-step passes), 20 of them settling the scene
// before the measured ones, with the particle count and the substeps a frame took as
// counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "app/app_state.h"
#include "app/physics_substeps.h"
#include "app/post_step_passes.h"

namespace sorvane::bench {

// One frame's physics; the substeps it ran.
inline uint64_t frame_physics(AppState& app) {
  app.frame_dt = 1.0f / 60.0f;
  copy_settings_into_world(app);
  const uint64_t substeps = step_physics(app).substeps;
  post_step_passes(app);
  return substeps;
}

inline void settle_frames(AppState& app) {
  for (int i = 0; i < 20; ++i) frame_physics(app);
}

inline void measure_frame_physics(benchmark::State& state, AppState& app) {
  settle_frames(app);
  uint64_t substeps = 0;
  for (auto _ : state) substeps += frame_physics(app);
  state.counters["particles"] = static_cast<double>(app.world.particles.size());
  state.counters["substeps_per_frame"] =
      static_cast<double>(substeps) / static_cast<double>(state.iterations());
}

}  // namespace sorvane::bench
