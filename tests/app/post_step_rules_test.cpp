#include "app/post_step_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "particle_data/particle_registry.h"

namespace sorvane {
namespace {

TEST(PostStepRules, PhaseTimerRunsAtMostOncePerFrameWithBoundedBacklog) {
  // 30 checks a second with frames of 0.05 s: one pass per frame, never more than 1/15 s held.
  float acc = 1.0f / 30.0f;
  int passes = 0;
  for (int frame = 0; frame < 20; ++frame) {
    passes += phase_pass_due(acc, 0.05f, 30) ? 1 : 0;
    EXPECT_LE(acc, 2.0f / 30.0f);
  }
  EXPECT_EQ(passes, 20);

  float slow = 0.0f;
  EXPECT_FALSE(phase_pass_due(slow, 0.01f, 30));
  EXPECT_FALSE(phase_pass_due(slow, 0.01f, 30));
  EXPECT_TRUE(phase_pass_due(slow, 0.02f, 30));
  float broken = 0.0f;
  EXPECT_TRUE(phase_pass_due(broken, std::numeric_limits<float>::quiet_NaN(), 30));
  EXPECT_FLOAT_EQ(broken, 1.0f / 30.0f);
}

TEST(PostStepRules, PhaseChangesRewriteKindsInPlaceAndListThem) {
  const ParticleRegistry& reg = particle_registry();
  World w = make_world();
  auto add = [&](std::string_view kind, float t) {
    Particle p;
    p.kind = reg.ids[kind_index(reg, kind)];
    p.temperature = t;
    p.zaltrium_decay_elapsed = 3.0;
    w.particles.push_back(p);
  };
  add("water", 20.0f);
  add("water", -60.0f);
  add("water", std::numeric_limits<float>::quiet_NaN());
  add("sand", 20.0f);
  const std::string_view frozen = phase_target(reg, kind_index(reg, "water"), -60.0f);
  ASSERT_NE(frozen, "water") << "the shipped water freezes well below zero";

  EXPECT_TRUE(apply_phase_changes(w));
  EXPECT_EQ(w.particles[1].kind, frozen);
  EXPECT_EQ(w.particles[1].zaltrium_decay_elapsed, 0.0);
  // A temperature that is not a number is made 20 before the lookup.
  EXPECT_EQ(w.particles[2].temperature, 20.0f);
  EXPECT_EQ(w.particles[2].kind, "water");
  EXPECT_EQ(w.particles[0].zaltrium_decay_elapsed, 3.0);
  EXPECT_EQ(w.changed_particles, std::vector<uint64_t>{1});
  EXPECT_TRUE(w.kinds_changed);

  EXPECT_FALSE(apply_phase_changes(w));
  EXPECT_TRUE(w.changed_particles.empty());
}

TEST(PostStepRules, PhaseChangesInALargeWorldListEveryTurnedParticleInOrder) {
  // Enough particles for the pass to go to the pool: the list must still come out in
  // index order, with every turned particle once and no other.
  const ParticleRegistry& reg = particle_registry();
  World w = make_world();
  const InternedId water = reg.ids[kind_index(reg, "water")];
  const std::string_view frozen = phase_target(reg, kind_index(reg, "water"), -60.0f);
  std::vector<uint64_t> expected;
  for (std::size_t i = 0; i < 20000; ++i) {
    Particle p;
    p.kind = water;
    const bool freezes = i % 7 == 3 || (i >= 9000 && i < 9300);
    p.temperature = freezes ? -60.0f : (i % 11 == 0 ? std::numeric_limits<float>::infinity() : 20.0f);
    p.zaltrium_decay_elapsed = 3.0;
    w.particles.push_back(p);
    if (freezes) expected.push_back(i);
  }
  w.changed_particles = {5, 6, 7};  // a list left from before is replaced, not added to

  EXPECT_TRUE(apply_phase_changes(w));
  EXPECT_EQ(w.changed_particles, expected);
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    const bool turned = std::binary_search(expected.begin(), expected.end(), i);
    ASSERT_EQ(w.particles[i].kind, turned ? frozen : std::string_view("water")) << i;
    ASSERT_EQ(w.particles[i].zaltrium_decay_elapsed, turned ? 0.0 : 3.0) << i;
    ASSERT_EQ(w.particles[i].temperature, turned ? -60.0f : 20.0f) << i;
  }
}

TEST(PostStepRules, SanitizeClampsAndReplacesNonFinite) {
  EXPECT_EQ(sanitize_temperature(2e6f), 100000.0f);
  EXPECT_EQ(sanitize_temperature(-2e6f), -100000.0f);
  EXPECT_EQ(sanitize_temperature(std::numeric_limits<float>::infinity()), 20.0f);
  EXPECT_EQ(sanitize_temperature(37.5f), 37.5f);
}

TEST(PostStepRules, BoltsGoOnlyOnceTheirTimeIsSpent) {
  World w = make_world();
  w.lightning.push_back(LightningBolt{{}, {}, 0.15f});
  w.lightning.push_back(LightningBolt{{}, {}, 0.5f});
  for (int i = 0; i < 3; ++i) age_lightning(w, 0.05f);
  // 0.15 - 3 x 0.05 leaves a tiny positive remainder in f32.
  EXPECT_EQ(w.lightning.size(), 2u);
  age_lightning(w, 0.05f);
  ASSERT_EQ(w.lightning.size(), 1u);
  EXPECT_NEAR(w.lightning[0].life, 0.3f, 1e-6f);
}

}  // namespace
}  // namespace sorvane
