/*
 * Builds the smoke scene and the ray run, then checks the layout, outcome and exact pass line of
 * each, with a separate death test for bad state.
 */
#include "app/smoke_runs.h"

#include <gtest/gtest.h>

#include <cmath>

#include "particle_data/particle_registry.h"

namespace sorvane {
namespace {

TEST(SmokeRuns, SceneCyclesThroughEveryKindOnTheGrid) {
  World w = make_world();
  add_smoke_scene(w);
  const ParticleRegistry& reg = particle_registry();
  ASSERT_EQ(w.particles.size(), SMOKE_PARTICLES);
  EXPECT_EQ(w.particles[reg.ids.size()].kind, reg.ids[0]);
  // Index 65 is one row of 64 plus one, so column 1, row 1, at 0.55 per step.
  EXPECT_EQ(w.particles[65].position, Vec2(1 * 0.55f - 17.6f, 1 * 0.55f - 13.2f));
  EXPECT_EQ(smoke_check_line(w, false), "sorvane smoke test passed: 3072 particles, CPU physics");
  EXPECT_EQ(smoke_check_line(w, true), "sorvane smoke test passed: 3072 particles, GPU physics");
}

TEST(SmokeRunsDeathTest, NonFiniteParticleFailsTheCheck) {
  World w = make_world();
  add_smoke_scene(w);
  w.particles[100].velocity.y = NAN;
  // The check exits the process, so it runs in a child process whose error output must contain
  // this word.
  EXPECT_EXIT(smoke_check_line(w, false), testing::ExitedWithCode(1), "finite");
}

TEST(SmokeRuns, RaysFromTheStoneAreAbsorbed) {
  const RaySmokeResult r = run_ray_smoke(WorldBounds{});
  EXPECT_EQ(r.rays, 32u);
  EXPECT_GT(r.absorbed, 0u);
  EXPECT_EQ(ray_smoke_line(RaySmokeResult{3, 32, 7}),
            "Ray tracing smoke passed: 3 absorbed of 32 rays, 7 visible segments");
}

}  // namespace
}  // namespace sorvane
