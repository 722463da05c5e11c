// A benchmark's start-up on a windowless application state: its profile reaches the
// settings, the World and the physics resolution before its scene is built; an unknown
// profile stops the run.
#include <gtest/gtest.h>

#include "app/app_setup.h"
#include "app/benchmark_frame.h"
#include "app/benchmark_profile.h"

namespace sorvane {
namespace {

// Each set-up test starts from a start world plus a run for 50 granular particles, with nothing
// set up yet, so the effects checked afterwards come from set_up_benchmark. The profile name is
// the one input that varies between those tests. The last test needs no application state: it
// feeds part times straight into a run and reads the frame sums back.
AppState benchmark_app(const std::string& profile) {
  AppState app;
  build_start_world(app);
  BenchmarkOptions o;
  o.scene = "granular";
  o.report_path = "unused.json";
  o.particle_count = 50;
  o.profile = profile;
  app.benchmark = make_benchmark_run(o);
  return app;
}

TEST(BenchmarkSetUp, FastProfileReachesTheWorldAndTheClockBeforeTheScene) {
  AppState app = benchmark_app("fast");
  set_up_benchmark(app, 1280.0f, 800.0f);
  EXPECT_EQ(app.physics_resolution, 2);
  EXPECT_EQ(app.pending_physics_resolution, 2);
  EXPECT_TRUE(app.world.lossy.fast_contacts);
  EXPECT_TRUE(app.world.lossy.coarse_charge);
  EXPECT_EQ(app.world.advanced.max_substeps, 2);
  EXPECT_EQ(app.world.advanced.bond_iterations, 4);
  EXPECT_EQ(app.performance.physics_budget_ms, 32.0f);
  EXPECT_EQ(app.world.particles.size(), 50u);
  EXPECT_EQ(app.benchmark->materials, std::vector<std::string>{"sand"});
}

TEST(BenchmarkSetUp, DefaultProfileKeepsTheStartValues) {
  AppState app = benchmark_app("default");
  // Taken by value before set-up, so a change made by the profile would show up as a difference.
  const PerformanceState before = app.performance;
  set_up_benchmark(app, 1280.0f, 800.0f);
  EXPECT_EQ(app.physics_resolution, 3);
  EXPECT_FALSE(app.world.lossy.fast_contacts);
  EXPECT_EQ(app.performance.physics_budget_ms, before.physics_budget_ms);
  EXPECT_EQ(app.world.advanced.max_substeps, before.advanced.max_substeps);
}

TEST(BenchmarkSetUpDeathTest, UnknownProfileStopsBeforeTheSceneExists) {
  // "Fast" differs from the accepted "fast" only in case, so matching is case-sensitive.
  for (const char* profile : {"Fast", "", "turbo"}) {
    AppState app = benchmark_app(profile);
    // The death test runs the call in a child process, so the exit leaves this loop running for
    // the next name.
    EXPECT_EXIT(set_up_benchmark(app, 1280.0f, 800.0f), testing::ExitedWithCode(1),
                "unknown benchmark profile")
        << profile;
  }
}

// Two identical calls double every part. The parts 1 to 9 add up to 45, and the expected stages to
// 90, so no time is lost between stages. Step lengths are not summed: each call appends its own
// entry, converted from seconds to milliseconds (0.004 gives 4).
TEST(BenchmarkSubsteps, EachPartTimeLandsInItsStage) {
  BenchmarkRun run;
  World world;
  world.force_stage_ms.fill(0.25);
  SubstepTimes t;
  t.forces = 1.0;
  t.rays = 2.0;
  t.charge_pre = 3.0;
  t.rigid_step = 4.0;
  t.readback = 5.0;
  t.collision_heat = 6.0;
  t.sound_feed = 7.0;
  t.charge_post = 8.0;
  t.bonds = 9.0;
  record_benchmark_substep(run, t, world, 0.5f, 0.002f);
  record_benchmark_substep(run, t, world, 0.5f, 0.004f);
  const std::array<double, BENCHMARK_STAGE_COUNT> expected = {2.0, 10.0, 18.0, 12.0,
                                                              48.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(run.frame_stage_ms, expected);
  EXPECT_EQ(run.frame_force_stage_ms[8], 0.5);
  EXPECT_EQ(run.frame_simulated_seconds, 1.0);
  ASSERT_EQ(run.frame_step_ms.size(), 2u);
  EXPECT_NEAR(run.frame_step_ms[1], 4.0, 1e-4);
}

}  // namespace
}  // namespace sorvane
