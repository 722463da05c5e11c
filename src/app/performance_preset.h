// The "10K fast" performance preset: the values that trade accuracy for speed so that a
// world of about ten thousand particles keeps its frame rate. The settings panel's preset
// button and the benchmark's "fast" profile both apply exactly these, through this one
// function, so the two can never drift apart.
#pragma once

#include <cstdint>

#include "app/app_state.h"

namespace sorvane {

// The physics resolution the preset asks for: the 1/60 s step. Where it lands is the
// caller's: the panel makes it the pending resolution (rebuilt on release), the benchmark
// the resolution in effect before its world is built.
inline constexpr uint8_t FAST_PRESET_PHYSICS_RESOLUTION = 2;

// Turns the three lossy switches on, the physics budget to 32 ms, the bond solver to 4
// iterations and the catch-up limit to 2 substeps a frame. Every other performance setting
// (the other advanced values, drawing options, GPU switches, status) keeps its value.
void apply_fast_performance_preset(PerformanceState& performance);

}  // namespace sorvane
