// Where a windowed benchmark meets the frame function: its set-up during start-up, its hook
// and frame timer at the top of every frame, and its end of frame (drawing time, the
// screenshot beside the report, the end of the program).
//
// The run itself (recording, report, console line) is windowed_bench.h; the scene is
// benchmark_scenes.h. Everything here is a no-op without a benchmark.
#pragma once

#include "app/app_state.h"
#include "rigid_bodies/physics_substep.h"

namespace sf {
class RenderWindow;
}

namespace sorvane {

// With "--benchmark-scene": the run from the options. A report path that cannot be
// written stops the program here with "write benchmark report" and the reason, before
// anything is measured, rather than after the whole run.
std::optional<BenchmarkRun> read_benchmark_run(Arguments args);

// Start-up, after the World exists: the profile into the performance settings and the
// physics resolution, the settings into the World, then the scene in a window of
// `screen_width` x `screen_height` logical pixels.
void set_up_benchmark(AppState& app, float screen_width, float screen_height);

// The end of start-up: the run's start instant and its first frame timer.
void start_benchmark_clock(AppState& app);

// After every substep: its part times into the run's stage slots, the particle step's
// force stages, its simulated time and its cost (`cost_s`, seconds).
void record_benchmark_substep(BenchmarkRun& run, const SubstepTimes& times, const World& world,
                              float step_dt, float cost_s);

// The top of a frame: `on_frame` (after the first pass) and the frame timer.
void benchmark_frame_top(AppState& app, bool first_pass);

// The end of a frame, after drawing and before presenting: the drawing time since
// `draw_started`, the screenshot when one is pending. True when the program should end now.
bool benchmark_frame_end(sf::RenderWindow& window, AppState& app,
                         BenchClock::time_point draw_started);

}  // namespace sorvane
