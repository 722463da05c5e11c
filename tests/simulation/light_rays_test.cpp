// Light rays: emission and its caps, the CPU tracer (absorption, reflections, edges and
// wraparound), heating, the displayed paths and the GPU seam's fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "simulation/light_rays.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

const WorldBounds WALLED{20.0f, 20.0f, BorderMode::wall, false, false};

// Optics per test kind: stone absorbs everything, water nothing (a mirror), vapor is
// transparent; the rest keep the default 0.01.
OpticsTable optics(float stone = 1.0f, float water = 0.0f) {
  OpticsTable t;
  t.kinds.resize(test::test_kinds().kinds.size());
  t.kinds[test::STONE].absorption_chance = stone;
  t.kinds[test::WATER].absorption_chance = water;
  t.kinds[test::VAPOR].transparent = true;
  return t;
}

struct Trace {
  SpatialGrid grid;
  RayTraceScratch scratch;
  RayTraceResults out;
};

RayTraceResults trace(std::span<const Particle> particles, std::span<const RayRequest> rays,
                      const OpticsTable& o, const WorldBounds& bounds = WALLED,
                      bool paths = true) {
  Trace t;
  trace_light_rays_cpu(test::test_kinds(), o, particles, rays, bounds, paths, t.grid, t.scratch,
                       t.out);
  return t.out;
}

TEST(LightRays, CellSizeIsTwiceTheLargestRadius) {
  EXPECT_EQ(ray_cell_size(test::test_kinds()), 0.88f);
  KindTable big = test::make_test_kinds();
  big.kinds[test::SAND].collision_radius = 0.7f;
  big.kinds[test::WATER].collision_radius = NAN;
  EXPECT_EQ(ray_cell_size(big), 1.4f);
}

TEST(LightRays, RaysAlongTheAxisReachTheFacingSurfaceAndAreAbsorbed) {
  // Stone at the origin emits toward water 2 away; the water absorbs every ray.
  const std::vector<Particle> scene = {particle(test::STONE, 0, 0), particle(test::WATER, 2, 0)};
  std::vector<RayRequest> rays;
  for (uint32_t seed = 1; seed <= 32; ++seed) rays.push_back({{0.441f, 0}, {1, 0}, 0, seed});
  const RayTraceResults r = trace(scene, rays, optics(1.0f, 1.0f));
  ASSERT_EQ(r.targets.size(), 32u);
  for (uint32_t t : r.targets) EXPECT_EQ(t, 1u);
  ASSERT_EQ(r.segments.size(), 16u);  // one segment for each of the first 16 rays
  EXPECT_FLOAT_EQ(r.segments[0][0], 0.441f);
  EXPECT_FLOAT_EQ(r.segments[0][2], 2.0f - 0.3f);
}

TEST(LightRays, RaysBetweenTwoMirrorsStopAfterTheReflectionCap) {
  const std::vector<Particle> scene = {particle(test::WATER, 0, 0), particle(test::WATER, 2, 0)};
  const std::vector<RayRequest> rays(20, RayRequest{{0.301f, 0}, {1, 0}, 0, 7});
  const RayTraceResults r = trace(scene, rays, optics());
  for (uint32_t t : r.targets) EXPECT_EQ(t, NO_RAY_TARGET);
  // 128 reflections make 129 segments per recorded ray, each 2 - 2 * 0.3 - 0.001 long.
  ASSERT_EQ(r.segments.size(), 16u * MAX_SEGMENTS);
  EXPECT_NEAR(r.segments[1][2] - r.segments[1][0], -(1.4f - 0.001f), 1e-4f);
  EXPECT_NEAR(r.segments[128][0], r.segments[127][2], 1e-3f);
}

TEST(LightRays, ReflectionTurnsARayAboutTheSurfaceNormal) {
  // A ray at 45 degrees onto a water particle's top reflects upward, then hits the stone.
  const std::vector<Particle> scene = {particle(test::WATER, 0, 0),
                                       particle(test::STONE, 4, 4.3f)};
  const float k = std::sqrt(0.5f);
  const RayRequest ray{{-3, 3.3f}, {k, -k}, 0, 1};
  const RayTraceResults r = trace(scene, std::span(&ray, 1), optics());
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(r.targets[0], 1u);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_NEAR(r.segments[0][2], 0.0f, 1e-4f);  // struck the top at (0, 0.3)
  EXPECT_NEAR(r.segments[0][3], 0.3f, 1e-4f);
  EXPECT_GT(r.segments[1][2], r.segments[1][0]);
  EXPECT_GT(r.segments[1][3], r.segments[1][1]);
}

TEST(LightRays, EdgeStopsARayUnlessTheWorldWrapsAround) {
  const std::vector<Particle> scene = {particle(test::STONE, -9, 0)};
  const RayRequest ray{{5, 0}, {1, 0}, 0, 1};
  const WorldBounds walls{10.0f, 10.0f, BorderMode::wall, false, false};
  const WorldBounds voided{10.0f, 10.0f, BorderMode::void_border, false, false};
  const WorldBounds wraps{10.0f, 10.0f, BorderMode::wraparound, false, false};

  for (const WorldBounds& b : {walls, voided}) {
    const RayTraceResults r = trace(scene, std::span(&ray, 1), optics(), b);
    EXPECT_EQ(r.targets[0], NO_RAY_TARGET);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_FLOAT_EQ(r.segments[0][2], 10.0f);
  }
  const RayTraceResults r = trace(scene, std::span(&ray, 1), optics(), wraps);
  EXPECT_EQ(r.targets[0], 0u);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_FLOAT_EQ(r.segments[0][2], 10.0f);
  EXPECT_FLOAT_EQ(r.segments[1][0], -10.0f + 0.001f);
  EXPECT_FLOAT_EQ(r.segments[1][2], -9.44f);
}

TEST(LightRays, WithoutOpaqueParticlesRaysGoStraightToTheBoundary) {
  const std::vector<Particle> scene = {particle(test::VAPOR, 0, 0), particle(test::VAPOR, 3, 3)};
  const RayRequest up{{0, 0}, {0, 2}, 0, 1};
  // Walled: to the edge. Infinite: to the scene box (extent grown by 0.44 + 0.002).
  // Circular: to the circle. Wraparound: around and around, 129 segments.
  struct Case {
    WorldBounds bounds;
    std::size_t segments;
    float end_y;
  };
  const Case cases[] = {
      {WALLED, 1, 20.0f},
      {{20.0f, 20.0f, BorderMode::wall, true, false}, 1, 3.442f},
      {{20.0f, 15.0f, BorderMode::wall, false, true}, 1, 15.0f},
      {{20.0f, 20.0f, BorderMode::wraparound, false, false}, MAX_SEGMENTS, 20.0f},
  };
  for (const Case& c : cases) {
    const RayTraceResults r = trace(scene, std::span(&up, 1), optics(), c.bounds);
    EXPECT_EQ(r.targets[0], NO_RAY_TARGET);
    ASSERT_EQ(r.segments.size(), c.segments);
    EXPECT_FLOAT_EQ(r.segments[0][3], c.end_y);
  }
  EXPECT_TRUE(trace(scene, std::span(&up, 1), optics(), WALLED, false).segments.empty());
}

TEST(LightRays, RayAlongAGridLineNeverLeavesItsRowOfCells) {
  // Stones just above and below the ray's row are out of reach; the one ahead is hit.
  std::vector<Particle> scene;
  for (int i = 0; i < 20; ++i) {
    scene.push_back(particle(test::STONE, static_cast<float>(i), 1.0f));
    scene.push_back(particle(test::STONE, static_cast<float>(i), -1.0f));
  }
  scene.push_back(particle(test::STONE, 15.0f, 0.0f));
  const RayRequest ray{{0, 0}, {1, 0}, 0, 1};
  EXPECT_EQ(trace(scene, std::span(&ray, 1), optics()).targets[0], 40u);
}

TEST(LightRays, EmissionFollowsTheTemperatureAndCarriesTheFraction) {
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::SAND, 0, 0, 999.9f), particle(test::SAND, 5, 0, 1000.0f),
                 particle(test::SAND, 10, 0, 10000.0f)};
  w.particles[0].light_carry = 0.5;
  update_light_rays(w, optics(), 0.25f, WALLED, nullptr, false);
  EXPECT_EQ(w.particles[0].light_carry, 0.0);
  EXPECT_EQ(w.particles[0].temperature, 999.9f);
  EXPECT_DOUBLE_EQ(w.particles[1].light_carry, 0.25);  // one ray per second at 1000
  EXPECT_EQ(w.particles[1].temperature, 1000.0f);
  // 1023 rays per second: 255 owed, 64 emitted, the rest dropped; 0.75 carried.
  EXPECT_DOUBLE_EQ(w.particles[2].light_carry, 0.75);
  EXPECT_EQ(w.ray_requests.size(), 64u);
  for (const RayRequest& r : w.ray_requests) {
    EXPECT_EQ(r.source, 2u);
    EXPECT_NEAR(std::sqrt(length_squared(r.origin - w.particles[2].position)), 0.401f, 1e-5f);
  }
  // The emitter cooled by 640 and the sand around absorbed nothing it could reach.
  EXPECT_EQ(w.particles[2].temperature, 10000.0f - 640.0f);
}

TEST(LightRays, SubstepBudgetStopsTheScanAndTheNextStartsWhereItStopped) {
  World w = make_world(test::test_kinds());
  for (int i = 0; i < 2000; ++i) {
    w.particles.push_back(particle(test::SAND, (i % 50) * 2.0f - 50, (i / 50) * 2.0f - 40,
                                   6000.0f));  // 63 rays per second each
  }
  const WorldBounds big{60.0f, 60.0f, BorderMode::wall, false, false};
  update_light_rays(w, optics(), 1.0f / 60.0f, big, nullptr, false);
  EXPECT_EQ(w.ray_requests.size(), 1000u);
  // Each particle earns 1.05 rays: one each for the first 1000, the scan stops there.
  EXPECT_EQ(w.ray_cursor, 1000u);
  EXPECT_EQ(w.ray_requests.back().source, 999u);
  update_light_rays(w, optics(), 1.0f / 60.0f, big, nullptr, false);
  EXPECT_EQ(w.ray_requests.front().source, 1000u);
}

TEST(LightRays, AbsorbedRaysCarryTheEmittersHeatToTheAbsorbers) {
  // A hot sand grain inside a closed ring of absorbing stones.
  World w = make_world(test::test_kinds());
  w.particles.push_back(particle(test::SAND, 0, 0, 10000.0f));
  for (int i = 0; i < 16; ++i) {
    const float a = 6.2831855f * static_cast<float>(i) / 16.0f;
    w.particles.push_back(particle(test::STONE, 1.2f * std::cos(a), 1.2f * std::sin(a)));
  }
  update_light_rays(w, optics(), 1.0f / 60.0f, WALLED, nullptr, true);
  ASSERT_EQ(w.ray_requests.size(), 17u);  // 1023 / 60 = 17.05 rays earned
  EXPECT_EQ(w.particles[0].temperature, 10000.0f - 170.0f);
  uint32_t hits = 0;
  float gained = 0.0f;
  for (std::size_t i = 1; i < w.particles.size(); ++i) {
    hits += w.ray_hits[i];
    gained += w.particles[i].temperature - 20.0f;
  }
  EXPECT_EQ(hits, 17u);
  EXPECT_FLOAT_EQ(gained, 170.0f);
  EXPECT_EQ(w.ray_paths.size(), 16u);  // the first 16 rays, one segment each
  for (const RayPath& p : w.ray_paths) EXPECT_EQ(p.life, 1.0f);
}

TEST(LightRays, DisplayedPathsAreCappedFadedAndCleared) {
  World w = make_world(test::test_kinds());
  w.particles.push_back(particle(test::SAND, 0, 0, 20000.0f));
  w.ray_paths.assign(MAX_RAY_PATHS, RayPath{1, 1, 1, 1, 0.5f});
  update_light_rays(w, optics(), 1.0f / 60.0f, WALLED, nullptr, true);
  ASSERT_EQ(w.ray_paths.size(), MAX_RAY_PATHS);
  EXPECT_EQ(w.ray_paths.back().life, 1.0f);
  // 16 new segments pushed out the 16 oldest.
  EXPECT_EQ(w.ray_paths[MAX_RAY_PATHS - 17].life, 0.5f);
  EXPECT_EQ(w.ray_paths[MAX_RAY_PATHS - 16].life, 1.0f);

  age_ray_paths(w, 0.5f);
  EXPECT_EQ(w.ray_paths.size(), 16u);
  EXPECT_EQ(w.ray_paths[0].life, 0.5f);
  age_ray_paths(w, -3.0f);  // negative frame times do not revive anything
  EXPECT_EQ(w.ray_paths[0].life, 0.5f);

  w.ray_cursor = 5;
  clear_light_rays(w);
  EXPECT_TRUE(w.ray_paths.empty());
  EXPECT_TRUE(w.ray_requests.empty());
  EXPECT_EQ(w.ray_cursor, 0u);
  EXPECT_EQ(w.particles[0].light_carry, 0.0);
}

// A tracer that fails once: the step must say so, drop it and trace on the CPU.
int dropped = 0;
bool failing_dispatch(void*, std::span<const Particle>, std::span<const RayRequest>,
                      const WorldBounds&, bool, RayTraceResults&, std::string& error) {
  error = "device lost";
  return false;
}
bool absorbing_dispatch(void*, std::span<const Particle> particles,
                        std::span<const RayRequest> requests, const WorldBounds&, bool,
                        RayTraceResults& out, std::string&) {
  out.targets.assign(requests.size(), static_cast<uint32_t>(particles.size() - 1));
  out.segments.clear();
  return true;
}

TEST(LightRays, FailedGpuTraceFallsBackToTheCpuForGood) {
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::SAND, 0, 0, 10000.0f), particle(test::STONE, 5, 0)};
  RayTracerLink gpu{nullptr, absorbing_dispatch, nullptr};
  update_light_rays(w, optics(), 1.0f / 60.0f, WALLED, &gpu, false);
  EXPECT_EQ(w.particles[1].temperature, 20.0f + 170.0f);  // the tracer's answer was used

  RayTracerLink broken{nullptr, failing_dispatch, [](void*) { ++dropped; }};
  testing::internal::CaptureStderr();
  update_light_rays(w, optics(), 1.0f / 60.0f, WALLED, &broken, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GPU ray tracing failed; switching to CPU: device lost\n");
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(broken.dispatch, nullptr);
  EXPECT_EQ(w.ray_hits.size(), 2u);  // the same rays were traced on the CPU
}

TEST(LightRays, TwoRunsFromTheSameStartAreBitwiseEqual) {
  auto run = [] {
    World w = make_world(test::test_kinds());
    for (int i = 0; i < 600; ++i) {
      const test::Kind k = i % 5 == 0 ? test::WATER : (i % 5 == 1 ? test::VAPOR : test::STONE);
      w.particles.push_back(particle(k, (i % 30) * 1.3f - 19, (i / 30) * 1.3f - 13,
                                     i % 7 == 0 ? 9000.0f : 20.0f));
    }
    const OpticsTable o = optics(0.3f, 0.05f);
    const WorldBounds wraps{20.0f, 14.0f, BorderMode::wraparound, false, false};
    for (int step = 0; step < 6; ++step) update_light_rays(w, o, 1.0f / 60.0f, wraps, nullptr, true);
    return w;
  };
  World a = run();
  World b = run();
  EXPECT_EQ(a.rng, b.rng);
  ASSERT_EQ(a.ray_paths.size(), b.ray_paths.size());
  EXPECT_EQ(std::memcmp(a.ray_paths.data(), b.ray_paths.data(),
                        a.ray_paths.size() * sizeof(RayPath)),
            0);
  for (std::size_t i = 0; i < a.particles.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(a.particles[i].temperature),
              std::bit_cast<uint32_t>(b.particles[i].temperature));
  }
}

}  // namespace
}  // namespace sorvane
