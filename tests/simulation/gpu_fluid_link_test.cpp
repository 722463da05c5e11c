// The step's two GPU fluid points, driven through a stand-in pass: results are applied
// where they belong, and a failed read-back is reported once and redone on the CPU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulation/physics_step.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

// Plays the GPU behind the link: it logs the mode of each submission and remembers how many
// particles the latest one held, so the read-back that follows can answer for exactly that many.
// `fail` breaks read-backs but not submissions, and `disabled` counts how often the step gave the
// link up.
struct FakeGpu {
  std::vector<FluidMode> submitted;
  bool fail = false;
  int disabled = 0;
  std::size_t selected = 0;
};

GpuFluidLink link_to(FakeGpu& g) {
  GpuFluidLink l;
  l.state = &g;
  // The lambdas capture nothing; the fake reaches them only through `state`, so the FakeGpu has to
  // outlive every step that uses the link.
  l.submit = [](void* s, const FluidSubmission& sub) -> std::size_t {
    auto& g = *static_cast<FakeGpu*>(s);
    g.submitted.push_back(sub.mode);
    g.selected = sub.particles.size();
    return g.selected;
  };
  l.read_results = [](void* s, std::vector<FluidResult>& out, std::string& error) {
    auto& g = *static_cast<FakeGpu*>(s);
    // On failure `out` stays untouched, and the text set here ends the line that the step prints
    // to stderr.
    if (g.fail) {
      error = "device lost";
      return false;
    }
    for (std::size_t i = 0; i < g.selected; ++i) {
      // Every submitted particle gets the same recognisable values, whatever the mode: velocity
      // (1, 2), pressure 7 and a heat change of 0.5.
      out.push_back({i, {1.0f, 2.0f, 7.0f, 0.5f}});
    }
    return true;
  };
  l.disable = [](void* s) { ++static_cast<FakeGpu*>(s)->disabled; };
  return l;
}

struct GpuFixture : ::testing::Test {
  World w = make_world(test::test_kinds());
  WorldBounds bounds;
  StepInputs in{1.0f, GravityMode::zero, false, false, 20.0f};
  FakeGpu gpu;
  std::vector<BodyVelocity> bodies;
  void SetUp() override {
    // Far below the 512 that clamping would enforce: the step takes this field as it stands, so
    // two particles are enough to reach the GPU.
    w.advanced.gpu_min_particles = 2;
    w.particles = {particle(test::WATER, 0.0f, 0.0f), particle(test::WATER, 0.5f, 0.0f)};
    w.gpu_fluids = link_to(gpu);
  }
  void run() {
    // Sized anew on each run, since a test may add particles after SetUp.
    bodies.assign(w.particles.size(), BodyVelocity{});
    step(w, bodies, bounds, in);
  }
};

TEST_F(GpuFixture, ResultsOfBothPointsAreApplied) {
  run();
  ASSERT_EQ(gpu.submitted, (std::vector<FluidMode>{FluidMode::forces, FluidMode::heat}));
  EXPECT_EQ(w.particles[0].velocity, (Vec2{1.0f, 2.0f}));
  EXPECT_EQ(w.particles[0].pressure, 7.0f);
  // Pressure heat of 7 first, then the air, then the GPU's conduction change of 0.5.
  EXPECT_GT(w.particles[0].temperature, 20.5f);
  EXPECT_EQ(w.fluid_pair_count, 0u);  // the CPU path did not run
}

TEST_F(GpuFixture, TooFewFluidParticlesStayOnTheCpu) {
  // The threshold is inclusive: two particles met a minimum of 2 above, but miss 3 at both points.
  w.advanced.gpu_min_particles = 3;
  run();
  EXPECT_TRUE(gpu.submitted.empty());
  EXPECT_EQ(w.fluid_pair_count, 1u);
}

TEST_F(GpuFixture, FailedReadBackFallsBackForGood) {
  gpu.fail = true;
  ::testing::internal::CaptureStderr();
  run();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Matching the whole output also proves that the heat point did not report a second failure in
  // the same step.
  EXPECT_EQ(err, "GPU fluid solver disabled: device lost\n");
  EXPECT_EQ(gpu.disabled, 1);
  EXPECT_FALSE(gpu_fluids_present(w.gpu_fluids));
  EXPECT_EQ(w.fluid_pair_count, 1u);  // the same step computed the forces on the CPU
  // The CPU pushes the left particle away from its neighbour at x = 0.5; the fake's answer would
  // have been +1.
  EXPECT_LT(w.particles[0].velocity.x, 0.0f);
  gpu.submitted.clear();
  // `fail` is still set, so an empty log means the link was never tried again.
  run();
  EXPECT_TRUE(gpu.submitted.empty());
}

TEST_F(GpuFixture, FailedHeatReadBackReportsItsOwnLine) {
  w.particles.push_back(particle(test::ROCK, 5.0f, 0.0f));  // three particles, two fluid
  // The forces point counts only fluid particles (2 < 3), while the heat point counts the rock as
  // well (3).
  w.advanced.gpu_min_particles = 3;  // forces stay on the CPU, heat goes to the GPU
  gpu.fail = true;
  ::testing::internal::CaptureStderr();
  run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "GPU heat diffusion disabled: device lost\n");
  EXPECT_EQ(gpu.submitted, (std::vector<FluidMode>{FluidMode::heat}));
  EXPECT_FALSE(gpu_fluids_present(w.gpu_fluids));
}

TEST(PerformanceSettings, ClampBringsEveryFieldIntoRange) {
  AdvancedPerformanceSettings s;
  s.bond_iterations = 1;
  s.gravity_opening_angle = std::numeric_limits<float>::infinity();
  s.phase_checks_per_second = 100;
  s.max_substeps = 0;
  s.gpu_min_particles = 100000;
  s.min_render_radius = -1.0f;
  AdvancedPerformanceSettings c = clamp_advanced_performance(s);
  EXPECT_EQ(c.bond_iterations, 2);
  EXPECT_EQ(c.gravity_opening_angle, 0.62f);
  EXPECT_EQ(c.phase_checks_per_second, 60);
  EXPECT_EQ(c.max_substeps, 1);
  EXPECT_EQ(c.gpu_min_particles, 8192u);
  EXPECT_EQ(c.min_render_radius, 0.0f);
  // The second round probes the opposite bounds, and NaN where the first had a negative radius.
  s.gravity_opening_angle = 0.1f;
  s.min_render_radius = std::numeric_limits<float>::quiet_NaN();
  s.bond_iterations = 13;
  s.gpu_min_particles = 0;
  c = clamp_advanced_performance(s);
  EXPECT_EQ(c.gravity_opening_angle, 0.35f);
  EXPECT_EQ(c.min_render_radius, 0.0f);
  EXPECT_EQ(c.bond_iterations, 12);
  EXPECT_EQ(c.gpu_min_particles, 512u);
}

}  // namespace
}  // namespace sorvane
