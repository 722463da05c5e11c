// The part of start-up that needs no window: the initial tool, the World with its start
// settings, the smoke scene, the rigid-body world synced and stepped once, and the clock's
// start values. app_main runs these between its first frame and the frame loop; tests and
// benchmarks run them to get an application state without a window.
#pragma once

#include "app/app_state.h"

namespace sorvane {

// The palette's first tab that offers a tool, and that tool; Drag on the tools tab when no
// tab offers one.
void choose_initial_tool(AppState& app);

// The live settings copied into the World, every frame.
void copy_settings_into_world(AppState& app);

// An empty World with the start settings and the bolt branch generator.
void build_start_world(AppState& app);

// The rigid-body world of the current particles, synced and stepped once on the back end
// chosen at start-up; when that fails (or the GPU reports a validation error meanwhile),
// "Tarvik GPU initialization failed: ..." and a fresh build for the CPU with its own sync
// ("CPU fallback initialization").
void start_rigid_bodies(AppState& app);

// Brush, clock and read-back cache at their start values.
void reset_clock_values(AppState& app);

}  // namespace sorvane
