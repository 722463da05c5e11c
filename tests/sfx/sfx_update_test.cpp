// The sound decisions without an audio device: what is played, how loud and when, frame by
// frame, from the visible particles, the lightning count and the gathered impact energy.
#include "sfx/sfx_update.h"

#include <gtest/gtest.h>

#include <cmath>

#include "particle_data/particle_registry.h"

namespace sorvane {
namespace {

constexpr float FRAME = 1.0f / 60.0f;

Particle particle(std::string_view kind, Vec2 at, float temperature = 20.0f, Vec2 v = {}) {
  const ParticleRegistry& reg = particle_registry();
  Particle p;
  p.kind = reg.ids[kind_index(reg, kind)];
  p.position = at;
  p.temperature = temperature;
  p.velocity = v;
  return p;
}

std::vector<Particle> many(std::string_view kind, std::size_t n, float temperature = 20.0f,
                           Vec2 v = {}) {
  std::vector<Particle> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(particle(kind, {static_cast<float>(i % 40) * 0.5f - 10.0f,
                                  static_cast<float>(i / 40) * 0.5f - 10.0f},
                           temperature, v));
  }
  return out;
}

// A view of [-20, 20] x [-20, 20] on a walled world, and the state carried between frames.
struct Sound {
  SfxState state;
  std::array<float, 3> energy{};
  std::vector<Particle> particles;
  std::vector<LightningBolt> bolts;
  uint64_t lightning_count = 0;
  float volume = 1.0f;
  bool paused = false;
  std::vector<AudioRequest> requests;  // of the last frame

  std::vector<AudioRequest> frame(float dt = FRAME) {
    SfxFrame f;
    f.frame_time = dt;
    f.sfx_volume = volume;
    f.particles = particles;
    f.paused = paused;
    f.bolts = bolts;
    f.lightning_count = lightning_count;
    f.visible = WorldSelection{-20.0f, -20.0f, 20.0f, 20.0f, WorldBounds{}};
    requests.clear();
    update_sfx(state, f, energy, requests);
    return requests;
  }
  // Every request of `frames` frames.
  std::vector<AudioRequest> run(int frames, float dt = FRAME) {
    std::vector<AudioRequest> all;
    for (int i = 0; i < frames; ++i) {
      std::vector<AudioRequest> r = frame(dt);
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }
};

int count(const std::vector<AudioRequest>& r, AudioOp op, uint8_t slot) {
  int n = 0;
  for (const AudioRequest& q : r) n += q.op == op && q.slot == slot ? 1 : 0;
  return n;
}

TEST(SoundUpdate, FreshStartWithVolumeZeroNeverPlaysAnything) {
  Sound s;
  s.volume = 0.0f;
  s.particles = many("water", 500, 120.0f, {9.0f, 0.0f});
  s.lightning_count = 3;
  s.bolts.push_back(LightningBolt{{{0.0f, 0.0f}, {1.0f, 1.0f}}, {}, 0.15f});
  s.energy = {700.0f, 0.0f, 0.0f};
  for (const AudioRequest& r : s.run(600)) EXPECT_NE(r.op, AudioOp::play) << int(r.slot);
  EXPECT_EQ(s.energy, (std::array<float, 3>{}));  // gathered energy is discarded
}

TEST(SoundUpdate, LayerTargetsFollowWhatIsVisible) {
  const WorldSelection view{-20.0f, -20.0f, 20.0f, 20.0f, WorldBounds{}};
  struct Case {
    const char* name;
    std::vector<Particle> particles;
    std::array<float, SFX_LAYERS> targets;
  };
  std::vector<Particle> held = many("co2", 240, 20.0f, {9.0f, 9.0f});
  for (Particle& p : held) p.held = true;
  std::vector<Particle> hidden = many("water", 400);
  for (Particle& p : hidden) p.position.x += 100.0f;
  std::vector<Particle> odd = many("water", 400);
  odd[0].temperature = NAN;
  odd[1].velocity.x = INFINITY;
  const Case cases[] = {
      {"fast gas", many("co2", 480, 20.0f, {8.0f, -8.0f}), {0.36f, 0.0f, 0.0f, 0.0f}},
      {"held gas has speed 0", held, {0.12f, 0.0f, 0.0f, 0.0f}},
      {"still cool water", many("water", 400), {0.0f, 0.035f, 0.0f, 0.0f}},
      {"hot water", many("water", 200, 120.0f), {0.0f, 0.0175f, 0.0f, 0.22f}},
      {"water at 75 is not hot", many("water", 200, 75.0f), {0.0f, 0.0175f, 0.0f, 0.0f}},
      {"water out of view", hidden, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"non-finite water skipped", odd, {0.0f, 398.0f / 400.0f * 0.035f, 0.0f, 0.0f}},
      {"vapor at 180 is a hot gas", many("vapor", 200, 180.0f), {0.1f, 0.0f, 0.0f, 0.066f}},
  };
  for (const Case& c : cases) {
    const std::array<float, SFX_LAYERS> t = layer_targets(c.particles, view);
    for (std::size_t i = 0; i < SFX_LAYERS; ++i) {
      EXPECT_NEAR(t[i], c.targets[i], 1e-5) << c.name << " layer " << i;
    }
  }
}

TEST(SoundUpdate, MeltingWeightRunsFromTwoThirdsOfTheMeltingPoint) {
  const ParticleRegistry& reg = particle_registry();
  // Ice melts at 0: at exactly 0 degrees its weight has no number and counts as nothing.
  ASSERT_EQ(reg.kinds[kind_index(reg, "ice")].phase.melting_point, 0.0f);
  const WorldSelection view{-20.0f, -20.0f, 20.0f, 20.0f, WorldBounds{}};
  EXPECT_EQ(layer_targets(many("ice", 160, 0.0f), view)[2], 0.0f);
  EXPECT_NEAR(layer_targets(many("ice", 160, 5.0f), view)[2], 0.4f, 1e-6);
  EXPECT_EQ(layer_targets(many("ice", 160, -5.0f), view)[2], 0.0f);

  // Any kind with a melting point m weighs 0 below 0.65 m and 1 from 1.25 m on.
  std::optional<KindIndex> melter;
  for (KindIndex k = 0; k < reg.kinds.size(); ++k) {
    const std::optional<float> m = reg.kinds[k].phase.melting_point;
    if (m && *m > 100.0f && reg.ids[k] != "water" && !reg.kinds[k].behavior.gas) melter = k;
  }
  ASSERT_TRUE(melter);
  const float m = *reg.kinds[*melter].phase.melting_point;
  const std::string_view id = reg.ids[*melter];
  EXPECT_EQ(layer_targets(many(id, 160, 0.64f * m), view)[2], 0.0f);
  EXPECT_NEAR(layer_targets(many(id, 160, 0.95f * m), view)[2], 0.2f, 1e-3);
  EXPECT_NEAR(layer_targets(many(id, 160, 1.3f * m), view)[2], 0.4f, 1e-6);
}

TEST(SoundUpdate, LayersFadeInLoopedAndAreSentAtMostThirtyTimesASecond) {
  Sound s;
  s.volume = 1.5f;  // counts as 1: master 0.8
  s.particles = many("co2", 480, 20.0f, {8.0f, 8.0f});
  const std::vector<AudioRequest> first = s.run(1);
  ASSERT_EQ(count(first, AudioOp::play, 0), 1);
  EXPECT_TRUE(first[0].looped);
  // One second at 240 frames: the volume goes out about 30 times, not 240.
  const std::vector<AudioRequest> second = s.run(240, 1.0f / 240.0f);
  EXPECT_LE(count(second, AudioOp::set_volume, 0), 30);
  EXPECT_GE(count(second, AudioOp::set_volume, 0), 24);
  EXPECT_EQ(count(second, AudioOp::play, 0), 0);
  // After long enough the volume settles at 0.8 x 0.36.
  s.run(600);
  EXPECT_NEAR(s.state.layer_volume[0], 0.8f * 0.36f, 1e-3);

  // Pausing drops the target; the layer fades at the faster rate and is stopped.
  s.paused = true;
  const std::vector<AudioRequest> faded = s.run(300);
  EXPECT_EQ(count(faded, AudioOp::stop, 0), 1);
  EXPECT_FALSE(s.state.layer_playing[0]);
  // Volume 0 silences at once, the same frame.
  s.paused = false;
  s.run(120);
  ASSERT_TRUE(s.state.layer_playing[0]);
  s.volume = -0.2f;
  EXPECT_EQ(count(s.frame(), AudioOp::stop, 0), 1);
}

TEST(SoundUpdate, ThunderFollowsVisibleLightningOncePerCooldown) {
  Sound s;
  s.particles = many("water", 10);
  s.bolts.push_back(LightningBolt{{{0.0f, 0.0f}, {1.0f, 1.0f}}, {}, 0.15f});
  s.lightning_count = 1;  // delay 0.6 + 37 x 0.01 = 0.97 s
  s.frame(0.01f);
  ASSERT_TRUE(s.state.thunder_delay);
  EXPECT_NEAR(*s.state.thunder_delay, 0.97f, 1e-5);
  std::vector<AudioRequest> r = s.run(95, 0.01f);
  EXPECT_EQ(count(r, AudioOp::play, SLOT_THUNDER), 0);
  r = s.run(5, 0.01f);
  ASSERT_EQ(count(r, AudioOp::play, SLOT_THUNDER), 1);
  for (const AudioRequest& q : r) {
    if (q.op == AudioOp::play) {
      EXPECT_NEAR(q.volume, 0.8f * 0.24f, 1e-6);  // one bolt
    }
  }

  // A second burst 3 s later falls in the 10 s cooldown: no second thunder.
  s.run(300, 0.01f);
  s.lightning_count = 3;
  r = s.run(400, 0.01f);
  EXPECT_EQ(count(r, AudioOp::play, SLOT_THUNDER), 0);
  // The thunder is stopped after 10 s at the latest.
  r = s.run(400, 0.01f);
  EXPECT_EQ(count(r, AudioOp::stop, SLOT_THUNDER), 1);

  // Lightning out of view is consumed silently, even when the camera reaches it later.
  Sound far;
  far.particles = many("water", 10);
  far.bolts.push_back(LightningBolt{{{100.0f, 0.0f}, {101.0f, 0.0f}}, {}, 0.15f});
  far.lightning_count = 3;
  far.frame();
  EXPECT_FALSE(far.state.thunder_delay);
  far.bolts[0].points = {{0.0f, 0.0f}};
  r = far.run(300);
  EXPECT_EQ(count(r, AudioOp::play, SLOT_THUNDER), 0);

  // With count 3 the delay is 0.6 + 10 x 0.01.
  Sound near;
  near.particles = many("water", 10);
  near.bolts.push_back(LightningBolt{{{0.0f, 0.0f}}, {}, 0.15f});
  near.lightning_count = 3;
  near.frame(0.0f);
  ASSERT_TRUE(near.state.thunder_delay);
  EXPECT_NEAR(*near.state.thunder_delay, 0.70f, 1e-5);
}

TEST(SoundUpdate, ImpactEnergyChoosesClipAndGainEveryWindow) {
  struct Case {
    std::array<float, 3> energy;
    std::optional<uint8_t> clip;
    float gain;
  };
  const Case cases[] = {
      {{3.9f, 0.0f, 0.0f}, std::nullopt, 0.0f},
      {{600.0f, 0.0f, 0.0f}, 3, 0.2f + 0.12f * 600.0f / 2200.0f},
      {{10.0f, 0.0f, 10.0f}, 2, 0.08f + 0.16f * 20.0f / 100.0f},  // equal: liquid wins
      {{5.0f, 30.0f, 1.0f}, 1, 0.08f + 0.16f * 36.0f / 116.0f},
  };
  for (const Case& c : cases) {
    Sound s;
    s.volume = 0.5f;
    s.particles = many("sand", 4);
    s.energy = c.energy;
    const std::vector<AudioRequest> r = s.frame();
    EXPECT_EQ(s.energy, (std::array<float, 3>{}));
    int plays = 0;
    for (const AudioRequest& q : r) {
      if (q.op != AudioOp::play || q.slot < SLOT_FIRST_IMPACT) continue;
      ++plays;
      ASSERT_TRUE(c.clip);
      EXPECT_EQ(q.slot, impact_slot(0, *c.clip));
      EXPECT_NEAR(q.volume, 0.4f * c.gain, 1e-6);
    }
    EXPECT_EQ(plays, c.clip ? 1 : 0);
  }
}

TEST(SoundUpdate, TwoVoicesAtMostAndEachStopsAfterItsClipsTime) {
  Sound s;
  s.particles = many("sand", 4);
  std::vector<AudioRequest> all;
  for (int window = 0; window < 3; ++window) {
    s.energy = {1000.0f, 0.0f, 0.0f};
    std::vector<AudioRequest> r = s.run(10);  // 10 frames of 1/60 s cover one 0.16 s window
    all.insert(all.end(), r.begin(), r.end());
  }
  EXPECT_EQ(count(all, AudioOp::play, impact_slot(0, 3)), 1);
  EXPECT_EQ(count(all, AudioOp::play, impact_slot(1, 3)), 1);  // the third is dropped
  // The heavy clip holds its voice for 2.25 s.
  std::vector<AudioRequest> r = s.run(100);  // 2.17 s after it started
  EXPECT_EQ(count(r, AudioOp::stop, impact_slot(0, 3)), 0);
  r = s.run(10);
  EXPECT_EQ(count(r, AudioOp::stop, impact_slot(0, 3)), 1);
  // Emptying the world stops the other at once.
  s.particles.clear();
  EXPECT_EQ(count(s.frame(), AudioOp::stop, impact_slot(1, 3)), 1);
}

}  // namespace
}  // namespace sorvane
