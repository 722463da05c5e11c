// A frame of the program split into its physics (substeps and post-step passes) and its
// drawing, for 10,000 and 100,000 painted particles on the CPU back end:
// - BM_FramePhysics: step_physics + post_step_passes with 60 Hz frames (one or two
//   substeps of 1/90 s each, within the 12 ms budget as the program runs them);
// - BM_FrameDrawing: draw_frame into an 800 x 600 window (software GL under Xvfb),
//   presented; needs an X display and is skipped without one.
// - BM_FrameStatusLine: the status line alone, as every frame draws it (the cut to width
//   is kept from the first frame), into the same window.
// The particles are painted by one stroke over a walled world sized to hold them, the
// camera shows the whole world, and 20 frames settle the pile before measuring.
#include <SFML/Graphics/RenderWindow.hpp>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/app_setup.h"
#include "app/frame_drawing.h"
#include "app/pointer_tool.h"
#include "frame_physics_measure.h"
#include "rigid_bodies/particle_bodies.h"
#include "rigid_bodies/body_updates.h"
#include "ui/overlay_text.h"

namespace {

using namespace sorvane;

std::unique_ptr<AppState> painted_app(std::size_t count) {
  auto app = std::make_unique<AppState>();
  choose_initial_tool(*app);
  // 10,000: 128 x 72 units; 100,000: 512 x 288 units.
  app->canvas_resolution = count > 20000 ? 5 : 3;
  app->bounds = from_presets(app->canvas_resolution, 0);
  build_start_world(*app);
  start_rigid_bodies(*app);
  reset_clock_values(*app);
  app->input.window_width = 800.0f;
  app->input.window_height = 600.0f;
  app->camera = Camera{0.0f, 0.0f, 800.0f / (2.0f * app->bounds.half_width)};
  // A disc holding about `count` lattice points (0.88 x 0.7621 units each).
  app->brush_radius = std::sqrt(static_cast<float>(count) * 0.6707f / 3.14159f) * 1.15f + 0.44f;
  paint_frame(*app, "sand", {0.0f, 0.0f});
  if (app->world.particles.size() > count) {
    app->world.particles.resize(count);
    clear_step_tables(app->world);
    app->rigid_bodies = build_rbd_state(app->world, app->bounds, 1.0f / 90.0f);
    (void)finalize_rbd_changes(app->backend, app->rigid_bodies);
  }
  return app;
}

void BM_FramePhysics(benchmark::State& state) {
  auto app = painted_app(static_cast<std::size_t>(state.range(0)));
  bench::measure_frame_physics(state, *app);
}
BENCHMARK(BM_FramePhysics)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameDrawing(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  auto app = painted_app(static_cast<std::size_t>(state.range(0)));
  bench::settle_frames(*app);
  sf::RenderWindow window(sf::VideoMode(800, 600), "sorvane frame bench");
  app->particle_mesh = make_particle_renderer();
  for (int i = 0; i < 3; ++i) draw_frame(window, *app);
  for (auto _ : state) draw_frame(window, *app);
  state.counters["particles"] = static_cast<double>(app->world.particles.size());
}
BENCHMARK(BM_FrameDrawing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The settings panel on its GPU tab: the status line is cut to width there every frame.
void BM_SettingsPanelGpuTab(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  sf::RenderWindow window(sf::VideoMode(800, 600), "sorvane frame bench");
  AppState app;
  app.font = load_overlay_font();
  if (!app.font) {
    state.SkipWithError("no font");
    return;
  }
  fill_glyph_cache(*app.font, 1.0f);
  app.performance.status = "GPU unavailable; CPU fallback";
  app.particle_mesh = make_particle_renderer();
  app.settings_open = true;
  app.settings_tab = SettingsTab::Gpu;
  app.input.window_width = 800.0f;
  app.input.window_height = 600.0f;
  for (auto _ : state) draw_settings(window, app);
  window.display();
}
BENCHMARK(BM_SettingsPanelGpuTab)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
