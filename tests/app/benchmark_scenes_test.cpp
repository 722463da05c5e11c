// The benchmark scenes: which materials the shipped table gives, the lattice and world box
// they fill, the camera fit, and the stop when a table lacks a material.
#include "app/benchmark_scenes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "particle_data/registry_fixture.h"

namespace sorvane {
namespace {

BenchmarkRun run_of(const std::string& scene, uint64_t count) {
  BenchmarkOptions o;
  o.scene = scene;
  o.report_path = "unused.json";
  o.particle_count = count;
  return make_benchmark_run(o);
}

TEST(BenchmarkScenes, ShippedTableGivesEachSceneItsMaterials) {
  const ParticleRegistry& reg = particle_registry();
  const BenchmarkMaterials m = choose_benchmark_materials(reg);
  EXPECT_EQ(m.bonded_solid, "pyrite");  // same mass and order as stone: the later wins
  EXPECT_EQ(m.liquid, "water");         // ties organic on Brownian motion, more transitions
  EXPECT_EQ(m.granular, "sand");
  EXPECT_EQ(m.gas, "co2");  // no gas is stable at 20 degrees; co2 is at 22
  const std::pair<const char*, std::vector<std::string>> scenes[] = {
      {"gas", {"co2"}},
      {"solid", {"pyrite"}},
      {"liquid", {"water"}},
      {"granular", {"sand"}},
      {"organic", {"organic"}},
      {"biology", {"organic", "water", "sugar", "microbe"}},
      {"mixed", {"pyrite", "water", "sand", "co2"}},
  };
  for (const auto& [scene, materials] : scenes) {
    EXPECT_EQ(benchmark_scene_materials(reg, scene), materials) << scene;
  }
}

TEST(BenchmarkScenes, FourParticlesMakeTwoShiftedRowsInAWalledBox) {
  BenchmarkRun run = run_of("mixed", 4);
  World world = make_world();
  world.particles.resize(7);  // whatever was there goes
  WorldBounds bounds;
  bounds.border_mode = BorderMode::void_border;
  bounds.infinite = true;
  Camera camera{0.0f, 0.0f, 7.5f};
  spawn_benchmark_materials(run, world, bounds, camera, 1280.0f, 800.0f);

  ASSERT_EQ(world.particles.size(), 4u);
  const float spacing = 2.05f * 0.44f;  // C = 3 columns, D = 2 rows
  const float row = spacing * 0.8660254f;
  const float expected[4][2] = {{-1.5f * spacing, -row},
                                {-0.5f * spacing, -row},
                                {0.5f * spacing, -row},
                                {-1.0f * spacing, 0.0f}};
  for (std::size_t k = 0; k < 4; ++k) {
    const Particle& p = world.particles[k];
    EXPECT_EQ(p.kind, run.materials[k]);
    EXPECT_FLOAT_EQ(p.position.x, expected[k][0]) << k;
    EXPECT_FLOAT_EQ(p.position.y, expected[k][1]) << k;
    EXPECT_FLOAT_EQ(p.velocity.x, 3.0f * std::sin(0.1f * p.position.y));
    EXPECT_FLOAT_EQ(p.velocity.y, std::sin(0.1f * p.position.x));
    EXPECT_EQ(p.temperature, 22.0f);
  }
  EXPECT_FLOAT_EQ(bounds.half_width, spacing * 3.0f * 0.53f);
  EXPECT_FLOAT_EQ(bounds.half_height, spacing * 2.0f * 0.53f);
  EXPECT_EQ(bounds.border_mode, BorderMode::wall);
  EXPECT_FALSE(bounds.infinite);
  EXPECT_FALSE(bounds.circular);
  EXPECT_EQ(camera.zoom, 7.5f);  // the small box fits already; the zoom is never raised
}

TEST(BenchmarkScenes, TenThousandFillTheLatticeAndTheCameraFitsTheBox) {
  struct Case {
    float zoom_before, zoom_after;
  };
  for (const Case c : {Case{7.5f, 7.5f}, Case{20.0f, 10.378f}, Case{0.5f, 1.0f}}) {
    BenchmarkRun run = run_of("mixed", 10000);
    World world = make_world();
    WorldBounds bounds;
    Camera camera{0.0f, 0.0f, c.zoom_before};
    spawn_benchmark_materials(run, world, bounds, camera, 1280.0f, 800.0f);
    ASSERT_EQ(world.particles.size(), 10000u);
    EXPECT_NEAR(bounds.half_width, 0.902f * 129 * 0.53f, 1e-3);  // C = 129
    EXPECT_NEAR(bounds.half_height, 0.902f * 78 * 0.53f, 1e-3);  // D = 78
    EXPECT_NEAR(camera.zoom, c.zoom_after, 1e-3) << c.zoom_before;
    EXPECT_EQ(world.particles[5].kind, "water");  // solid, liquid, granular, gas in turn
    EXPECT_EQ(world.particles[7].kind, "co2");
    // The lattice is centred and inside the box.
    for (const Particle& p : world.particles) {
      ASSERT_LE(std::fabs(p.position.x), bounds.half_width);
      ASSERT_LE(std::fabs(p.position.y), bounds.half_height);
    }
  }
}

TEST(BenchmarkScenes, SolidSceneStartsWithBondsBetweenTouchingParticles) {
  BenchmarkRun run = run_of("solid", 400);
  World world = make_world();
  WorldBounds bounds;
  Camera camera;
  spawn_benchmark_materials(run, world, bounds, camera, 1280.0f, 800.0f);
  EXPECT_GT(world.bonds.size(), 0u);
}

TEST(BenchmarkScenesDeathTest, ATableWithoutAMaterialStopsEveryScene) {
  // The fixture's solid takes no bonds, so no scene can be built from it, not even one that
  // does not use a solid.
  const ParticleRegistry reg = test::load_ok(test::Tables{});
  for (const char* scene : {"solid", "gas", "organic"}) {
    EXPECT_EXIT(benchmark_scene_materials(reg, scene), testing::ExitedWithCode(1),
                "^bonded solid material\n$")
        << scene;
  }
}

}  // namespace
}  // namespace sorvane
