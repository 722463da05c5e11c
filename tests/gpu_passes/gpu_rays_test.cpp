// The light-ray pass against the CPU tracer: a scene of a few thousand particles, every
// boundary shape, the smoke scene; its limits (ray budget, recorded paths, transparent
// worlds, buffer growth); and a failure, reported once and traced on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu_rays.h"
#include "pass_backend.h"
#include "simulation/test_kinds.h"

namespace sorvane {
namespace {

using test::jitter;
using test::particle;

// Stone absorbs a third of the rays that hit it, sand half, water one in twenty; vapour
// lets them through.
OpticsTable scene_optics() {
  OpticsTable t;
  t.kinds.resize(test::test_kinds().kinds.size());
  t.kinds[test::STONE].absorption_chance = 0.3f;
  t.kinds[test::SAND].absorption_chance = 0.5f;
  t.kinds[test::WATER].absorption_chance = 0.05f;
  t.kinds[test::VAPOR].transparent = true;
  return t;
}

// Particles (3,000 unless asked) scattered over a 40 x 24 canvas, a quarter of them
// transparent.
std::vector<Particle> ray_scene(uint32_t count = 3000) {
  const test::Kind kinds[4] = {test::STONE, test::SAND, test::WATER, test::VAPOR};
  std::vector<Particle> s;
  for (uint32_t i = 0; i < count; ++i) {
    s.push_back(particle(kinds[i % 4], 38.0f * jitter(3 * i), 22.0f * jitter(3 * i + 1)));
  }
  return s;
}

std::vector<RayRequest> rays_from(const std::vector<Particle>& scene, std::size_t count) {
  std::vector<RayRequest> rays;
  for (uint32_t i = 0; i < count; ++i) {
    const float angle = 6.2831855f * (jitter(7 * i) + 0.5f);
    const Vec2 d{std::cos(angle), std::sin(angle)};
    const Particle& from = scene[(i * 37) % scene.size()];
    rays.push_back({from.position + d * 0.441f, d, (i * 37) % scene.size(), i * 2654435761u + 1});
  }
  return rays;
}

class GpuRaysTest : public test::PassTest {
 protected:
  void SetUp() override {
    test::PassTest::SetUp();
    if (IsSkipped()) return;
    Result<std::unique_ptr<GpuRayTracer>> t =
        create_gpu_rays(test::pass_backend(), test::test_kinds(), optics);
    ASSERT_TRUE(t.ok()) << t.error();
    tracer = std::move(*t);
  }
  RayTraceResults gpu(const std::vector<Particle>& scene, const std::vector<RayRequest>& rays,
                      const WorldBounds& bounds, bool paths = true) {
    RayTraceResults out;
    Status s = dispatch_gpu_rays(*tracer, scene, rays, bounds, paths, out);
    EXPECT_TRUE(s.ok()) << s.error();
    return out;
  }
  RayTraceResults cpu(const std::vector<Particle>& scene, const std::vector<RayRequest>& rays,
                      const WorldBounds& bounds, bool paths = true) {
    SpatialGrid grid;
    RayTraceScratch scratch;
    RayTraceResults out;
    trace_light_rays_cpu(test::test_kinds(), optics, scene, rays, bounds, paths, grid, scratch, out);
    return out;
  }
  OpticsTable optics = scene_optics();
  std::unique_ptr<GpuRayTracer> tracer;
};

const WorldBounds WALLED{20.0f, 12.0f, BorderMode::wall, false, false};

// The tracers part only where the model lets them (the absorption divisor, ties between
// equal distances, rounding of reflected directions): over 1,000 rays at least 97% end
// at the same particle, and the first segment of every recorded ray, before any
// reflection, agrees within 1e-4.
TEST_F(GpuRaysTest, TracesMatchTheCpuTracerOnAThousandRays) {
  const std::vector<Particle> scene = ray_scene();
  const std::vector<RayRequest> rays = rays_from(scene, 1000);
  const RayTraceResults a = cpu(scene, rays, WALLED);
  const RayTraceResults b = gpu(scene, rays, WALLED);
  ASSERT_EQ(a.targets.size(), 1000u);
  ASSERT_EQ(b.targets.size(), 1000u);
  int same = 0, absorbed = 0;
  for (std::size_t i = 0; i < 1000; ++i) {
    same += a.targets[i] == b.targets[i] ? 1 : 0;
    absorbed += a.targets[i] != NO_RAY_TARGET ? 1 : 0;
  }
  EXPECT_GE(same, 970);
  EXPECT_GT(absorbed, 500);
  ASSERT_FALSE(a.segments.empty());
  ASSERT_FALSE(b.segments.empty());
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(a.segments[0][k], b.segments[0][k], 1e-4f);
}

// Each boundary shape on a small scene where rays bounce off a few particles and run to
// the edge: the same targets and the same paths. (Absorbing hits keep the paths short
// enough that rounding of the reflections cannot send a ray elsewhere.)
TEST_F(GpuRaysTest, EveryBoundaryShapeGivesTheCpuPaths) {
  optics.kinds[test::STONE].absorption_chance = 1.0f;
  optics.kinds[test::SAND].absorption_chance = 0.6f;
  optics.kinds[test::WATER].absorption_chance = 0.5f;
  const std::vector<Particle> scene = {particle(test::STONE, 3.0f, 0.5f), particle(test::SAND, -4.0f, 2.0f),
                                       particle(test::WATER, 0.5f, -3.0f), particle(test::VAPOR, 1.0f, 1.0f)};
  std::vector<RayRequest> rays;
  for (uint32_t i = 0; i < 16; ++i) {
    const float angle = 0.3927f * static_cast<float>(i) + 0.05f;
    rays.push_back({{0.0f, 0.0f}, {std::cos(angle), std::sin(angle)}, 0, 17u * i + 3u});
  }
  struct Case {
    const char* what;
    WorldBounds bounds;
  } cases[] = {
      {"wall", {8.0f, 6.0f, BorderMode::wall, false, false}},
      {"void", {8.0f, 6.0f, BorderMode::void_border, false, false}},
      {"wraparound", {8.0f, 6.0f, BorderMode::wraparound, false, false}},
      {"circle", {8.0f, 6.0f, BorderMode::wall, false, true}},
      {"infinite", {8.0f, 6.0f, BorderMode::wall, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RayTraceResults a = cpu(scene, rays, c.bounds);
    const RayTraceResults b = gpu(scene, rays, c.bounds);
    EXPECT_EQ(a.targets, b.targets);
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (std::size_t s = 0; s < a.segments.size(); ++s) {
      for (int k = 0; k < 4; ++k) ASSERT_NEAR(a.segments[s][k], b.segments[s][k], 1e-3f) << s;
    }
  }
}

TEST_F(GpuRaysTest, OnlyTheFirstThousandRaysAreTracedAndOnlySixteenRecorded) {
  const std::vector<Particle> scene = ray_scene();
  const std::vector<RayRequest> rays = rays_from(scene, 1500);
  const RayTraceResults with_paths = gpu(scene, rays, WALLED, true);
  EXPECT_EQ(with_paths.targets.size(), 1000u);
  EXPECT_EQ(tracer->ray_capacity, 1024u);
  EXPECT_GE(with_paths.segments.size(), 16u);
  EXPECT_LE(with_paths.segments.size(), 16u * MAX_SEGMENTS);
  const RayTraceResults without = gpu(scene, rays, WALLED, false);
  EXPECT_EQ(without.targets, with_paths.targets);
  EXPECT_TRUE(without.segments.empty());
}

TEST_F(GpuRaysTest, BuffersGrowToPowersOfTwoAndAreReused) {
  const std::vector<Particle> scene = ray_scene();  // 2,250 opaque
  const std::vector<RayRequest> rays = rays_from(scene, 5);
  gpu(std::vector<Particle>(scene.begin(), scene.begin() + 100), rays, WALLED);
  EXPECT_EQ(tracer->particle_capacity, 128u);  // 75 opaque
  EXPECT_EQ(tracer->buckets, 256u);
  EXPECT_EQ(tracer->ray_capacity, 8u);
  gpu(scene, rays, WALLED);
  EXPECT_EQ(tracer->particle_capacity, 4096u);
  EXPECT_EQ(tracer->buckets, 8192u);
  gpu(std::vector<Particle>(scene.begin(), scene.begin() + 100), rays, WALLED);
  EXPECT_EQ(tracer->particle_capacity, 4096u);
}

TEST_F(GpuRaysTest, TransparentWorldTracesNothingOnTheDevice) {
  const std::vector<Particle> scene = {particle(test::VAPOR, 0.0f, 0.0f), particle(test::VAPOR, 3.0f, 0.0f)};
  const std::vector<RayRequest> rays = {{{0.1f, 0.0f}, {1.0f, 0.0f}, 0, 5}, {{0.0f, 0.1f}, {0.0f, 1.0f}, 0, 6}};
  const WorldBounds wrap{8.0f, 6.0f, BorderMode::wraparound, false, false};
  const RayTraceResults b = gpu(scene, rays, wrap);
  EXPECT_TRUE(tracer->buffers.empty());
  const RayTraceResults a = cpu(scene, rays, wrap);
  EXPECT_EQ(b.targets, (std::vector<uint32_t>{NO_RAY_TARGET, NO_RAY_TARGET}));
  EXPECT_EQ(a.segments, b.segments);
  EXPECT_GT(b.segments.size(), 2u);  // the rays wrap around several times
}

// The light-ray step with a tracer that fails: one line, the same rays traced on the CPU
// (the same heating as a step without a tracer), and the CPU for the rest of the run.
TEST_F(GpuRaysTest, FailedDispatchIsReportedOnceAndTracedOnTheCpu) {
  auto hot_world = [] {
    World w = make_world(test::test_kinds());
    w.particles = ray_scene();
    for (std::size_t i = 0; i < w.particles.size(); i += 3) w.particles[i].temperature = 6000.0f;
    return w;
  };
  World with_cpu = hot_world(), with_gpu = hot_world();
  RayTracerLink link = gpu_ray_link(*tracer);
  tracer->injected_failure = "device lost (injected)";
  ::testing::internal::CaptureStderr();
  for (int substep = 0; substep < 2; ++substep) {
    update_light_rays(with_cpu, optics, 1.0f / 90.0f, WALLED, nullptr, true);
    update_light_rays(with_gpu, optics, 1.0f / 90.0f, WALLED, &link, true);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GPU ray tracing failed; switching to CPU: device lost (injected)\n");
  EXPECT_EQ(link.dispatch, nullptr);
  EXPECT_TRUE(tracer->dropped);
  ASSERT_GT(with_cpu.ray_requests.size(), 100u);
  for (std::size_t i = 0; i < with_cpu.particles.size(); ++i) {
    ASSERT_EQ(with_cpu.particles[i].temperature, with_gpu.particles[i].temperature) << i;
  }
}

// A device that does not finish in time fails the dispatch instead of freezing the caller;
// the tracer stays pending, so the light-ray step drops it. (Only the device can be slow:
// on the CPU back end the kernels have run before the wait.)
TEST_F(GpuRaysTest, TraceThatOutlastsItsTimeLimitFails) {
  if (!test::passes_on_gpu()) GTEST_SKIP() << "the CPU back end never waits";
  // Enough particles that the software driver takes many milliseconds over the trace:
  // with a light one it could finish before the wait begins if this thread is held up
  // after the submit, and then nothing would outlast the limit.
  const std::vector<Particle> scene = ray_scene(60000);
  const std::vector<RayRequest> rays = rays_from(scene, 1000);
  tracer->read_limit = std::chrono::milliseconds(1);
  RayTraceResults out;
  Status s = dispatch_gpu_rays(*tracer, scene, rays, WALLED, true, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "GPU work did not finish within 1 ms");
  EXPECT_TRUE(tracer->pending);
  s = dispatch_gpu_rays(*tracer, scene, rays, WALLED, true, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "GPU ray dispatch is already pending");
  // The work finishes late and is released then (nothing is left for the device's end).
  EXPECT_TRUE(settle_late_work(tracer->late, std::chrono::seconds(60)));
}

// The program's smoke scene (shipped stone and water): the GPU tracer gives the CPU
// tracer's targets and paths, so the smoke run prints the same line either way.
TEST_F(GpuRaysTest, SmokeSceneGivesTheCpuResults) {
  const KindTable& kinds = registry_kind_table();
  Result<std::unique_ptr<GpuRayTracer>> t =
      create_gpu_rays(test::pass_backend(), kinds, registry_optics_table());
  ASSERT_TRUE(t.ok()) << t.error();
  auto shipped = [&](std::string_view id, float x) {
    Particle p;
    p.kind = kinds.kinds[kind_index(kinds, id)].id;
    p.position = {x, 0.0f};
    return p;
  };
  const std::vector<Particle> scene = {shipped("stone", 0.0f), shipped("water", 2.0f)};
  const float start = kinds.kinds[kind_index(kinds, "stone")].collision_radius + 0.001f;
  std::vector<RayRequest> rays;
  for (uint32_t seed = 1; seed <= 32; ++seed) rays.push_back({{start, 0}, {1, 0}, 0, seed});
  const WorldBounds bounds{32.0f, 18.0f, BorderMode::wall, false, false};
  RayTraceResults g;
  ASSERT_TRUE(dispatch_gpu_rays(**t, scene, rays, bounds, true, g).ok());
  SpatialGrid grid;
  RayTraceScratch scratch;
  RayTraceResults c;
  trace_light_rays_cpu(kinds, registry_optics_table(), scene, rays, bounds, true, grid, scratch, c);
  EXPECT_EQ(g.targets, c.targets);
  ASSERT_EQ(g.segments.size(), c.segments.size());
  for (std::size_t s = 0; s < c.segments.size(); ++s) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(g.segments[s][k], c.segments[s][k], 1e-4f) << s;
  }
}

}  // namespace
}  // namespace sorvane
