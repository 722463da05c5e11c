// The frame's physics (substeps and post-step passes, 60 Hz frames of 1/90 s substeps as
// the program runs them) with the rigid bodies on the software Vulkan driver beside the
// same frames on the CPU back end, for the record: the program itself refuses the software
// driver, so these numbers only show what the GPU paths cost there, not what a GPU gives.
// Scenes are small because the software driver is slow; 20 frames settle each before
// measuring. Without the software driver the GPU cases are skipped.
#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "app/app_setup.h"
#include "app/gpu_startup.h"
#include "frame_physics_measure.h"

namespace {

using namespace sorvane;

std::unique_ptr<AppState> started_app(std::size_t count, bool on_gpu) {
  auto app = std::make_unique<AppState>();
  choose_initial_tool(*app);
  GpuStartPolicy policy;
  policy.adapter.allow_software = true;
  policy.waive_rigid_body_limits = true;
  const std::vector<std::string> args =
      on_gpu ? std::vector<std::string>{} : std::vector<std::string>{"bench", "--cpu"};
  choose_compute_device(*app, args, nullptr, policy);
  build_start_world(*app);
  const std::string_view kinds[] = {"sand", "water", "stone"};
  extend_particles_from_pattern(app->world.particles, kinds, 0, count);
  start_rigid_bodies(*app);
  reset_clock_values(*app);
  return app;
}

void BM_FramePhysicsRigidBodies(benchmark::State& state) {
  const bool on_gpu = state.range(1) != 0;
  auto app = started_app(static_cast<std::size_t>(state.range(0)), on_gpu);
  if (on_gpu && !app->rbd_gpu) {
    state.SkipWithError("no software Vulkan driver");
    return;
  }
  bench::measure_frame_physics(state, *app);
  state.SetLabel(on_gpu ? "software GPU" : "CPU");
}
BENCHMARK(BM_FramePhysicsRigidBodies)
    ->ArgNames({"particles", "gpu"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({3072, 0})
    ->Args({3072, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
