#include "app/impact_sound_feed.h"

#include <gtest/gtest.h>

#include <vector>

#include "particle_data/particle_registry.h"

namespace sorvane {
namespace {

// Particles in a row at the origin's height, each with a body before and after the step.
struct Scene {
  std::vector<Particle> particles;
  std::vector<BodyVelocity> before = std::vector<BodyVelocity>(4);
  std::vector<BodyVelocity> after = std::vector<BodyVelocity>(4);

  void add(std::string_view kind, Vec2 at, Vec2 v0, Vec2 v1) {
    const ParticleRegistry& reg = particle_registry();
    Particle p;
    p.kind = reg.ids[kind_index(reg, kind)];
    p.position = at;
    particles.push_back(p);
    before.push_back(BodyVelocity{v0});
    after.push_back(BodyVelocity{v1});
  }
};

const VisibleArea VIEW{-10.0f, -10.0f, 10.0f, 10.0f};

TEST(ImpactSoundFeed, SharpChangesOfVisibleParticlesFeedTheirCategory) {
  Scene s;
  s.add("sand", {0.0f, 0.0f}, {2.0f, 0.0f}, {-2.0f, 0.0f});    // speed 2 reversed: 16 * 0.5 * 1.2
  s.add("sand", {1.0f, 0.0f}, {1.9f, 0.0f}, {-1.9f, 0.0f});    // too slow before the step
  s.add("water", {2.0f, 0.0f}, {0.0f, -3.0f}, {0.0f, -1.0f});  // liquid: 4 * 0.5 * 1
  s.add("co2", {3.0f, 0.0f}, {5.0f, 0.0f}, {-5.0f, 0.0f});     // gases make no sound
  s.add("sand", {30.0f, 0.0f}, {5.0f, 0.0f}, {-5.0f, 0.0f});   // out of view
  s.add("sand", {4.0f, 0.0f}, {3.0f, 0.0f}, {3.0f, 1.4f});     // change below 1.5
  ImpactSoundFeed feed;
  feed_impact_sounds(feed, s.particles, s.before, s.after, VIEW, WorldBounds{});
  EXPECT_FLOAT_EQ(feed.impact_energy[IMPACT_GENERIC], 9.6f);
  EXPECT_FLOAT_EQ(feed.impact_energy[IMPACT_LIQUID], 2.0f);
  EXPECT_EQ(feed.impact_energy[IMPACT_IRON], 0.0f);
  EXPECT_EQ(feed.impact_sample_cursor, 131u);
}

TEST(ImpactSoundFeed, LargeWorldsAreSampledWithAStride) {
  Scene s;
  for (int i = 0; i < 10000; ++i) s.add("sand", {0.0f, 0.0f}, {2.0f, 0.0f}, {-2.0f, 0.0f});
  ImpactSoundFeed feed;
  feed_impact_sounds(feed, s.particles, s.before, s.after, VIEW, WorldBounds{});
  // 4096 samples, each weighted by 10000 / 4096: the whole world's energy.
  EXPECT_NEAR(feed.impact_energy[IMPACT_GENERIC], 10000.0f * 9.6f, 1.0f);

  ImpactSoundFeed none;
  feed_impact_sounds(none, {}, s.before, s.after, VIEW, WorldBounds{});
  EXPECT_EQ(none.impact_sample_cursor, 0u) << "nothing sampled, the cursor stays";
}

}  // namespace
}  // namespace sorvane
