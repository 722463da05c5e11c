// The fluid pass against the step's CPU fluid and heat paths on a scene of a few thousand
// particles, its pair rules on small scenes, its buffers and states, and its failures
// (each reported once, with the step redone on the CPU).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu_fluids.h"
#include "pass_backend.h"
#include "simulation/bonds.h"
#include "simulation/physics_step.h"
#include "simulation/test_kinds.h"

namespace sorvane {
namespace {

using test::jitter;
using test::particle;

// About 2,500 particles: a jittered water pool with vapour over its top rows, a block of
// organic liquid beside it and a hot stone wall touching both liquids.
std::vector<Particle> fluid_scene() {
  std::vector<Particle> s;
  uint32_t k = 0;
  auto add = [&](test::Kind kind, int cols, int rows, float x0, float y0, float gap, float t0) {
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c, ++k) {
        s.push_back(particle(kind, x0 + c * gap + 0.2f * gap * jitter(2 * k),
                             y0 + r * gap + 0.2f * gap * jitter(2 * k + 1),
                             t0 + 30.0f * jitter(3 * k)));
      }
    }
  };
  add(test::WATER, 40, 40, -12.0f, -12.0f, 0.55f, 40.0f);
  add(test::VAPOR, 20, 20, -12.0f, 8.0f, 0.9f, 140.0f);
  add(test::ORGANIC, 15, 15, 10.2f, -12.0f, 0.55f, 25.0f);
  add(test::STONE, 4, 40, 8.2f, -12.0f, 0.5f, 400.0f);
  return s;
}

// The test kinds with a bond rule between water particles that leaves their repulsion on:
// the CPU path keeps such a pair's fluid forces, the GPU pass drops every bonded pair's.
const KindTable& bonding_kinds() {
  static const KindTable t = [] {
    KindTable k = test::make_test_kinds();
    k.kinds[test::WATER].max_bonds = 2;
    SimBondRule rule;
    rule.break_force = 1e9f;
    add_bond_rule(k, rule, {test::WATER}, {test::WATER});
    return k;
  }();
  return t;
}

struct StepScene {
  World w = make_world(bonding_kinds());
  std::vector<BodyVelocity> bodies;
  WorldBounds bounds{40.0f, 40.0f, BorderMode::wall, false, false};
  StepInputs in{1.0f / 90.0f, GravityMode::zero, false, false, 20.0f};
  explicit StepScene(std::vector<Particle> particles) {
    w.particles = std::move(particles);
    w.advanced.gpu_min_particles = 512;
  }
  void run() {
    bodies.assign(w.particles.size() + 4, BodyVelocity{});
    step(w, bodies, bounds, in);
  }
};

class GpuFluidsTest : public test::PassTest {
 protected:
  void SetUp() override {
    test::PassTest::SetUp();
    if (IsSkipped()) return;
    Result<std::unique_ptr<GpuFluids>> f = create_gpu_fluids(test::pass_backend(), test::test_kinds());
    ASSERT_TRUE(f.ok()) << f.error();
    fluids = std::move(*f);
  }
  // Submits `particles` in `mode` and reads the results back, indexed by particle.
  std::vector<std::array<float, 4>> run(const std::vector<Particle>& particles,
                                        FluidMode mode = FluidMode::forces,
                                        std::vector<uint8_t> repulsion_disabled = {},
                                        std::vector<uint8_t> bond_counts = {},
                                        std::vector<BondSlots> bond_slots = {}) {
    FluidSubmission s;
    s.particles = particles;
    s.mode = mode;
    s.dt = 1.0f / 90.0f;
    s.repulsion_disabled = repulsion_disabled;
    s.bond_counts = bond_counts;
    s.bond_slots = bond_slots;
    std::vector<std::array<float, 4>> by_particle(particles.size(), {NAN, NAN, NAN, NAN});
    if (submit_gpu_fluids(*fluids, s) == 0) return by_particle;
    std::vector<FluidResult> out;
    Status st = read_gpu_fluid_results(*fluids, out);
    EXPECT_TRUE(st.ok()) << st.error();
    for (const FluidResult& r : out) by_particle[r.particle] = r.value;
    return by_particle;
  }
  std::unique_ptr<GpuFluids> fluids;
};

// One step of the scene with the pass against one without: forces, pressures and heat
// agree within float rounding of differently ordered sums (relative 1e-4 of the larger
// magnitude seen, absolute floor 1e-3). Bonded water pairs, which only the GPU pass
// exempts, and every particle within two pair ranges of them are left out.
TEST_F(GpuFluidsTest, StepMatchesTheCpuPath) {
  Result<std::unique_ptr<GpuFluids>> pass = create_gpu_fluids(test::pass_backend(), bonding_kinds());
  ASSERT_TRUE(pass.ok()) << pass.error();
  StepScene cpu(fluid_scene()), gpu(fluid_scene());
  std::vector<Vec2> bonded;
  for (int row = 2; row < 40; row += 4) {
    for (const uint64_t k : {uint64_t(40 * row + 8), uint64_t(40 * row + 27)}) {
      for (StepScene* s : {&cpu, &gpu}) s->w.bonds.push_back({k, k + 1, 0});
      bonded.push_back(cpu.w.particles[k].position);
    }
  }
  for (StepScene* s : {&cpu, &gpu}) {
    rebuild_bond_tables(s->w);
    ASSERT_EQ(s->w.bonds.size(), bonded.size());
  }
  auto near_a_bond = [&](Vec2 p) {
    for (Vec2 b : bonded) {
      if (length_squared(p - b) < 3.0f * 3.0f) return true;
    }
    return false;
  };
  gpu.w.gpu_fluids = gpu_fluid_link(**pass);
  cpu.run();
  gpu.run();
  ASSERT_TRUE(gpu_fluids_present(gpu.w.gpu_fluids));
  EXPECT_EQ(gpu.w.fluid_pair_count, 0u);  // the CPU fluid path did not run
  ASSERT_GT(cpu.w.fluid_pair_count, 5000u);
  auto near = [](float a, float b, float scale) {
    return std::fabs(a - b) <= std::max(1e-3f, 1e-4f * scale);
  };
  float speed_scale = 0.0f, pressure_scale = 0.0f;
  for (const Particle& p : cpu.w.particles) {
    speed_scale = std::max(speed_scale, std::fabs(p.velocity.x) + std::fabs(p.velocity.y));
    pressure_scale = std::max(pressure_scale, std::fabs(p.pressure));
  }
  ASSERT_GT(speed_scale, 1.0f);
  int mismatches = 0, compared = 0;
  for (std::size_t i = 0; i < cpu.w.particles.size(); ++i) {
    if (near_a_bond(fluid_scene()[i].position)) continue;
    ++compared;
    const Particle& a = cpu.w.particles[i];
    const Particle& b = gpu.w.particles[i];
    const bool same = near(a.velocity.x, b.velocity.x, speed_scale) &&
                      near(a.velocity.y, b.velocity.y, speed_scale) &&
                      near(a.pressure, b.pressure, pressure_scale) &&
                      near(a.temperature, b.temperature, 400.0f);
    if (!same && ++mismatches <= 5) {
      ADD_FAILURE() << "particle " << i << ": velocity (" << a.velocity.x << ", " << a.velocity.y
                    << ") vs (" << b.velocity.x << ", " << b.velocity.y << "), pressure "
                    << a.pressure << " vs " << b.pressure << ", temperature " << a.temperature
                    << " vs " << b.temperature;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(compared, 1200);
  // The left-out pairs do differ: the GPU pass does not push bonded water apart.
  const uint64_t first_bonded = 40 * 2 + 8;
  EXPECT_NE(cpu.w.particles[first_bonded].velocity, gpu.w.particles[first_bonded].velocity);
}

TEST_F(GpuFluidsTest, CoincidentParticlesPartAlongXByUploadOrder) {
  const auto r = run({particle(test::WATER, 1.0f, 1.0f), particle(test::WATER, 1.0f, 1.0f)});
  EXPECT_GT(r[0][0], 0.0f);
  EXPECT_LT(r[1][0], 0.0f);
  EXPECT_EQ(r[0][1], 0.0f);
  EXPECT_EQ(r[0][0], -r[1][0]);
}

TEST_F(GpuFluidsTest, HeldParticleFeelsNothingButPushesAndCountsItsDensity) {
  std::vector<Particle> row = {particle(test::WATER, -0.5f, 0.0f), particle(test::WATER, 0.0f, 0.0f),
                               particle(test::WATER, 0.5f, 0.0f)};
  row[1].held = true;
  const auto r = run(row);
  EXPECT_EQ(r[1][0], 0.0f);
  EXPECT_EQ(r[1][1], 0.0f);
  EXPECT_GT(r[1][2], 0.0f);
  EXPECT_LT(r[0][0], 0.0f);  // pushed away from the held particle
  EXPECT_GT(r[2][0], 0.0f);
}

// Bonds and repulsion flags block a pair on the side that lists them; a list shorter than
// the particles lists nothing for a particle at or past its end.
TEST_F(GpuFluidsTest, BlockedPairsAddNothingOnTheSideThatListsThem) {
  const std::vector<Particle> pair = {particle(test::WATER, 0.0f, 0.0f),
                                      particle(test::WATER, 0.5f, 0.0f)};
  BondSlots to_1{};
  to_1[0] = 1;
  BondSlots to_0{};
  to_0[0] = 0;
  struct Case {
    const char* what;
    std::vector<uint8_t> repulsion;
    std::vector<uint8_t> bond_counts;
    std::vector<BondSlots> bond_slots;
    bool first_blocked, second_blocked;
  } cases[] = {
      {"free pair", {}, {}, {}, false, false},
      {"bonded both ways", {}, {1, 1}, {to_1, to_0}, true, true},
      {"bond listed by the first only", {}, {1}, {to_1}, true, false},
      {"second's repulsion off", {0, 1}, {}, {}, true, true},
      {"flag list ends before the second", {0}, {}, {}, false, false},
      {"first's flag, list ends at the second", {1}, {}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run(pair, FluidMode::forces, c.repulsion, c.bond_counts, c.bond_slots);
    EXPECT_EQ(r[0][0] == 0.0f && r[0][2] == 0.0f, c.first_blocked) << r[0][0] << " " << r[0][2];
    EXPECT_EQ(r[1][0] == 0.0f && r[1][2] == 0.0f, c.second_blocked) << r[1][0] << " " << r[1][2];
  }
}

TEST_F(GpuFluidsTest, HeatFlowsFromHotToColdAndNotThroughAnInsulator) {
  const auto r = run({particle(test::STONE, 0.0f, 0.0f, 300.0f), particle(test::WATER, 0.8f, 0.0f),
                      particle(test::ROCK, -0.8f, 0.0f, 20.0f)},
                     FluidMode::heat);
  EXPECT_LT(r[0][3], 0.0f);
  EXPECT_GT(r[1][3], 0.0f);
  EXPECT_EQ(r[0][3], -r[1][3]);  // the rock, conducting nothing, takes no share
  EXPECT_EQ(r[2][3], 0.0f);
}

TEST_F(GpuFluidsTest, CapacityGrowsByPowersOfTwoAndNeverShrinks) {
  const std::pair<std::size_t, uint32_t> steps[] = {{10, 1024}, {1025, 2048}, {10, 2048}};
  for (const auto& [count, capacity] : steps) {
    std::vector<Particle> line;
    for (std::size_t i = 0; i < count; ++i) line.push_back(particle(test::WATER, 0.6f * i, 0.0f));
    const auto r = run(line);
    EXPECT_EQ(fluids->capacity, capacity) << count;
    EXPECT_GT(r[count - 1][2], 0.0f);  // the last uploaded particle got its result
  }
}

TEST_F(GpuFluidsTest, StatesFollowSubmissionsAndReadBacks) {
  EXPECT_EQ(gpu_fluids_state(*fluids), GpuPassState::idle);
  std::vector<Particle> rock = {particle(test::ROCK, 0.0f, 0.0f)};
  FluidSubmission s;
  s.particles = rock;
  EXPECT_EQ(submit_gpu_fluids(*fluids, s), 0u);  // no fluid: nothing submitted
  EXPECT_EQ(gpu_fluids_state(*fluids), GpuPassState::idle);
  std::vector<Particle> water = {particle(test::WATER, 0.0f, 0.0f)};
  s.particles = water;
  EXPECT_EQ(submit_gpu_fluids(*fluids, s), 1u);
  EXPECT_EQ(gpu_fluids_state(*fluids), GpuPassState::in_flight);
  std::vector<FluidResult> out;
  ASSERT_TRUE(read_gpu_fluid_results(*fluids, out).ok());
  EXPECT_EQ(gpu_fluids_state(*fluids), GpuPassState::idle);
  disable_gpu_fluids(*fluids);
  EXPECT_EQ(gpu_fluids_state(*fluids), GpuPassState::absent);
  EXPECT_EQ(submit_gpu_fluids(*fluids, s), 0u);
}

TEST_F(GpuFluidsTest, NonFiniteResultFailsTheWholeReadBack) {
  std::vector<Particle> hot = {particle(test::STONE, 0.0f, 0.0f, NAN),
                               particle(test::STONE, 0.8f, 0.0f)};
  FluidSubmission s;
  s.particles = hot;
  s.mode = FluidMode::heat;
  s.dt = 0.01f;
  ASSERT_EQ(submit_gpu_fluids(*fluids, s), 2u);
  std::vector<FluidResult> out;
  Status st = read_gpu_fluid_results(*fluids, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Non-finite GPU fluid result");
  EXPECT_TRUE(out.empty());
}

// A failed read-back prints its line once, the same step is computed on the CPU exactly
// as without the pass, and the pass stays gone.
TEST_F(GpuFluidsTest, FailedReadBackIsReportedOnceAndTheStepRunsOnTheCpu) {
  struct Case {
    const char* what;
    uint64_t min_particles;  // forces need that many fluid particles, heat that many in all
    const char* line;
  } cases[] = {
      {"forces", 512, "GPU fluid solver disabled: device lost (injected)\n"},
      {"heat", 2300, "GPU heat diffusion disabled: device lost (injected)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::unique_ptr<GpuFluids>> f = create_gpu_fluids(test::pass_backend(), test::test_kinds());
    ASSERT_TRUE(f.ok());
    StepScene cpu(fluid_scene()), gpu(fluid_scene());
    cpu.w.advanced.gpu_min_particles = gpu.w.advanced.gpu_min_particles = c.min_particles;
    gpu.w.gpu_fluids = gpu_fluid_link(**f);
    (*f)->injected_failure = "device lost (injected)";
    ::testing::internal::CaptureStderr();
    cpu.run();
    gpu.run();
    cpu.run();
    gpu.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(gpu_fluids_present(gpu.w.gpu_fluids));
    EXPECT_EQ(gpu_fluids_state(**f), GpuPassState::absent);
    for (std::size_t i = 0; i < cpu.w.particles.size(); ++i) {
      ASSERT_EQ(cpu.w.particles[i].velocity, gpu.w.particles[i].velocity) << i;
      ASSERT_EQ(cpu.w.particles[i].temperature, gpu.w.particles[i].temperature) << i;
    }
  }
}

}  // namespace
}  // namespace sorvane
