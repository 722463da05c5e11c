// The simulation's GPU passes in the program, on the software Vulkan driver: built at
// start-up on the program's context (nothing without one), used by the frames' physics and
// the ray smoke run, and each, when it fails, reported once with the frame going on on the
// CPU for the rest of the run.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/app_setup.h"
#include "app/gpu_passes_startup.h"
#include "app/gpu_startup.h"
#include "app/physics_substeps.h"
#include "app/smoke_runs.h"
#include "gpu_context.h"
#include "support/software_gpu.h"

namespace sorvane {
namespace {

// A started program whose rigid bodies run on the CPU, so that only the passes use the
// device: 600 water particles (enough for the fluid pass from its lowest threshold) and a
// row of hot stones, apart, that emit light rays.
struct Started {
  AppState app;
  std::string console;

  explicit Started(std::vector<std::string> args = {}) {
    ::testing::internal::CaptureStderr();
    choose_initial_tool(app);
    choose_compute_device(app, args, nullptr, testing::software_gpu_policy());
    set_rigid_body_gpu(app, nullptr);
    build_start_world(app);
    start_gpu_passes(app);
    app.performance.gpu_fluid_forces = gpu_fluids_present(app.world.gpu_fluids);
    app.performance.advanced.gpu_min_particles = 512;
    const std::string_view water[] = {"water"};
    extend_particles_from_pattern(app.world.particles, water, 0, 600);
    const KindTable& kinds = registry_kind_table();
    for (int i = 0; i < 8; ++i) {  // apart from each other and from the water
      Particle p;
      p.kind = kinds.kinds[kind_index(kinds, "stone")].id;
      p.position = {-25.0f + 3.0f * static_cast<float>(i), 12.0f};
      p.temperature = 9000.0f;
      app.world.particles.push_back(p);
    }
    app.light_rays_enabled = true;
    start_rigid_bodies(app);
    reset_clock_values(app);
    console = ::testing::internal::GetCapturedStderr();
  }

  std::string frames(int n) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) {
      app.frame_dt = 1.0f / 60.0f;
      copy_settings_into_world(app);
      step_physics(app);
    }
    return ::testing::internal::GetCapturedStderr();
  }
};

class GpuPassesInTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::software_gpu_present()) GTEST_SKIP() << "no software Vulkan driver";
  }
};

TEST_F(GpuPassesInTheProgram, FramesUseBothPassesOnTheContext) {
  Started s;
  ASSERT_TRUE(s.app.gpu);
  EXPECT_EQ(s.console, "");
  ASSERT_TRUE(s.app.gpu_fluids && s.app.gpu_rays);
  EXPECT_TRUE(gpu_fluids_present(s.app.world.gpu_fluids));
  EXPECT_NE(s.app.ray_tracer.dispatch, nullptr);
  EXPECT_EQ(s.frames(2), "");
  EXPECT_EQ(s.app.gpu_fluids->capacity, 1024u);      // the frames submitted fluid work
  EXPECT_GT(s.app.gpu_rays->particle_capacity, 0u);  // and traced rays on the device
  EXPECT_EQ(s.app.gpu->validation_messages.load(), 0);
}

TEST_F(GpuPassesInTheProgram, CpuModeBuildsNoPass) {
  Started s({"--cpu"});
  EXPECT_FALSE(s.app.gpu_fluids || s.app.gpu_rays);
  EXPECT_FALSE(gpu_fluids_present(s.app.world.gpu_fluids));
  EXPECT_EQ(s.app.ray_tracer.dispatch, nullptr);
  EXPECT_EQ(s.console.find("GPU fluids"), std::string::npos);
  EXPECT_EQ(s.console.find("GPU ray"), std::string::npos);
}

// A failure in each pass: its line once, the frames go on, the pass stays gone.
TEST_F(GpuPassesInTheProgram, FailedPassIsReportedOnceAndTheFramesGoOnOnTheCpu) {
  Started s;
  ASSERT_TRUE(s.app.gpu_fluids && s.app.gpu_rays);
  s.app.gpu_fluids->injected_failure = "device lost (injected)";
  s.app.gpu_rays->injected_failure = "device lost (injected)";
  const std::string console = s.frames(3);
  EXPECT_EQ(console,
            "GPU fluid solver disabled: device lost (injected)\n"
            "GPU ray tracing failed; switching to CPU: device lost (injected)\n");
  EXPECT_FALSE(gpu_fluids_present(s.app.world.gpu_fluids));
  EXPECT_EQ(s.app.ray_tracer.dispatch, nullptr);
  EXPECT_TRUE(first_non_finite_particle(s.app.world.particles));  // true: all finite
  EXPECT_EQ(s.app.gpu->validation_messages.load(), 0);
}

TEST_F(GpuPassesInTheProgram, RaySmokeRunPrintsTheCpuTracersLine) {
  Started s;
  ASSERT_NE(s.app.ray_tracer.dispatch, nullptr);
  const std::string gpu = ray_smoke_line(run_ray_smoke(s.app.bounds, &s.app.ray_tracer));
  const std::string cpu = ray_smoke_line(run_ray_smoke(s.app.bounds));
  EXPECT_EQ(gpu, cpu);
  EXPECT_GT(s.app.gpu_rays->particle_capacity, 0u);  // traced on the device
}

}  // namespace
}  // namespace sorvane
