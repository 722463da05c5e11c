// Which particles become which sprites: tints, size and world culling, outlines, fades,
// render-layer order, periodic images and screen culling, over a small hand-made registry.
#include "ui/particle_sprites.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ui/draw_kinds_fixture.h"

namespace sorvane {
namespace {

// Built on the first call and shared by the tests here, so an index from index_of refers to the
// same table that collect draws from.
const ParticleRegistry& kinds() {
  static const ParticleRegistry registry = test::draw_kinds();
  return registry;
}

KindIndex index_of(std::string_view id) { return kind_index(kinds(), id); }

Particle particle(std::string_view kind, float x, float y, float temperature = 20.0f) {
  Particle p;
  p.kind = kind;
  p.position = {x, y};
  p.temperature = temperature;
  return p;
}

// Takes half sizes around the origin: box(8, 4) spans x from -8 to 8 and y from -4 to 4.
WorldBounds box(float hw, float hh, BorderMode mode = BorderMode::wall) {
  WorldBounds b;
  b.half_width = hw;
  b.half_height = hh;
  b.border_mode = mode;
  return b;
}

// The half size of 1 is kept on purpose: a particle at (9, 4.5) lies far outside it, so drawing
// that one shows the size is ignored once the flag is set.
WorldBounds infinite() {
  WorldBounds b = box(1.0f, 1.0f);
  b.infinite = true;
  return b;
}

// The collection over a 200 x 100 window, returned bucket by bucket.
struct Collected {
  SpriteLayers layers;
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& l : layers) n += l.size();
    return n;
  }
  // A wrong count is reported without stopping the test, so there must still be something to
  // return: the first sprite of the lowest filled bucket, or a default sprite when there is none.
  // The reference normally points into this object's buckets, so keep the Collected in a variable
  // while using it.
  const ParticleSprite& only() const {
    EXPECT_EQ(total(), 1u);
    for (const auto& l : layers)
      if (!l.empty()) return l.front();
    static ParticleSprite none;
    return none;
  }
};

// The camera sits on the world origin, which therefore lands in the middle of the window, at (100,
// 50) by default. At zoom 10 that window shows 10 world units to either side and 5 up and down;
// cases meant to test world bounds must stay within it, or screen culling would hide the result.
Collected collect(const std::vector<Particle>& particles, const WorldBounds& bounds, float zoom,
                  ParticleDrawSettings settings = {}, bool gases_faded = false,
                  bool water_faded = false, LogicalScreen screen = {200.0f, 100.0f}) {
  Collected c;
  collect_particle_sprites(c.layers, kinds(), Camera{0.0f, 0.0f, zoom}, screen, particles, bounds,
                           gases_faded, water_faded, settings);
  return c;
}

void expect_color(const Color& got, const Color& want, const char* what) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << what << " channel " << i;
}

// The mix is linear over the 10 degrees next to a threshold. At 5 degrees water is half ice: red
// (0 + 1) / 2 = 0.5, green (0.4 + 1) / 2 = 0.7, alpha (1 + 0.5) / 2 = 0.75. NaN must leave the
// colour as it is rather than spread into the channels.
TEST(TemperatureTint, BlendsTowardsTheTargetWithinTheWindow) {
  const Color water = {0.0f, 0.4f, 1.0f, 1.0f};
  const Color ice = {1.0f, 1.0f, 1.0f, 0.5f};
  struct Case {
    const char* what;
    std::string_view kind;
    float temperature;
    Color want;
  };
  const Case cases[] = {
      {"at the freezing threshold", "water", 0.0f, ice},
      {"far below it", "water", -50.0f, ice},
      {"at threshold + d", "water", 10.0f, water},
      {"halfway into the window", "water", 5.0f, {0.5f, 0.7f, 1.0f, 0.75f}},
      {"between both windows", "water", 50.0f, water},
      {"halfway to boiling", "water", 95.0f, {0.3f, 0.5f, 1.0f, 0.6f}},
      {"NaN temperature", "water", std::numeric_limits<float>::quiet_NaN(), water},
      {"percent 0 gives a 1-degree window", "slush", 0.5f, {0.5f, 0.5f, 0.5f, 0.75f}},
      {"edge of the 1-degree window", "slush", 1.0f, {0.0f, 0.0f, 0.0f, 1.0f}},
      {"no transitions", "rock", -500.0f, {0.5f, 0.25f, 0.75f, 1.0f}},
  };
  for (const Case& c : cases) {
    expect_color(temperature_tint(kinds(), index_of(c.kind), c.temperature), c.want, c.what);
  }
}

// Zoom 5 falls between the limits and so checks the growth itself. Zoom 20 gives the same 1.4 that
// the disc test below expects at zoom 10, so the upper limit is already reached there.
TEST(ParticleOutlineWidth, GrowsWithZoomBetweenItsLimits) {
  EXPECT_FLOAT_EQ(particle_outline_width(1.0f), 0.5f);
  EXPECT_FLOAT_EQ(particle_outline_width(5.0f), 0.7f);
  EXPECT_FLOAT_EQ(particle_outline_width(20.0f), 1.4f);
}

// Traced at zoom 10: x is 100 + 2 * 10 = 120, y is 50 - 1 * 10 = 40, and the radius of 1.5 world
// units becomes 15 px. The temperature of 5 puts water halfway to ice, so the fill also shows that
// the tint reaches the sprite.
TEST(CollectParticleSprites, MapsAParticleToItsScreenDisc) {
  ParticleDrawSettings settings;
  settings.render_detail = 2;
  Collected c = collect({particle("water", 2.0f, 1.0f, 5.0f)}, box(8.0f, 4.0f), 10.0f, settings);
  const ParticleSprite& s = c.only();
  EXPECT_FLOAT_EQ(s.center.x, 120.0f);
  EXPECT_FLOAT_EQ(s.center.y, 40.0f);  // world y up, screen y down
  EXPECT_FLOAT_EQ(s.radius, 15.0f);
  EXPECT_EQ(s.outlined, 1u);
  EXPECT_FLOAT_EQ(s.outline_width, 1.4f);
  EXPECT_FLOAT_EQ(s.outline_alpha, 0.42f);
  expect_color(s.fill, {0.5f, 0.7f, 1.0f, 0.75f}, "tinted fill");
}

// At zoom 1 the rock's radius is exactly the minimum of 1.5 px and it stays, so the limit is
// inclusive. Both particles share one position, which leaves size as the reason the pebble goes.
TEST(CollectParticleSprites, CullsBySizeOnlyBelowTheMinimumRadius) {
  const std::vector<Particle> ps = {particle("rock", 0, 0), particle("pebble", 0, 0)};
  ParticleDrawSettings settings;
  settings.min_render_radius = 1.5f;
  Collected culled = collect(ps, box(8, 4), 1.0f, settings);
  ASSERT_EQ(culled.total(), 1u);
  EXPECT_FLOAT_EQ(culled.only().radius, 1.5f);
  // With no minimum the pebble comes back, which rules out the world and the screen as what
  // removed it.
  settings.min_render_radius = 0.0f;
  EXPECT_EQ(collect(ps, box(8, 4), 1.0f, settings).total(), 2u);
}

TEST(CollectParticleSprites, FastDetailDropsOutlinesBelowTwoPixels) {
  struct Case {
    uint8_t detail;
    float radius_px;
    bool outlines_on;
    uint32_t outlined;
  };
  const Case cases[] = {
      {0, 1.9f, true, 0}, {0, 2.0f, true, 1}, {1, 1.9f, true, 1},
      {1, 2.0f, true, 1}, {2, 1.9f, true, 1}, {1, 5.0f, false, 0},
  };
  for (const Case& c : cases) {
    ParticleDrawSettings settings;
    settings.render_detail = c.detail;
    settings.particle_outlines = c.outlines_on;
    // Works back from the wanted pixel radius to a zoom through the rock's world radius of 1.5:
    // 1.9 px needs a zoom of about 1.267. A different rock size in the fixture would shift these
    // cases off the 2 px limit.
    Collected got = collect({particle("rock", 0, 0)}, box(8, 4), c.radius_px / 1.5f, settings);
    EXPECT_EQ(got.only().outlined, c.outlined)
        << "detail " << int(c.detail) << " radius " << c.radius_px;
  }
}

// A fade multiplies both alphas by 0.1: fog goes from 0.5 to 0.05 and its outline from 0.42 to
// 0.042. The waterfall kind stays opaque under both flags, so the family cannot be found by
// matching the start of the name.
TEST(CollectParticleSprites, FadesGasesAndTheWaterFamilyOnly) {
  struct Case {
    std::string_view kind;
    bool gases_faded;
    bool water_faded;
    float fill_alpha;
    float outline_alpha;
  };
  const Case cases[] = {
      {"fog", true, false, 0.05f, 0.042f},       {"fog", false, false, 0.5f, 0.42f},
      {"fog", false, true, 0.5f, 0.42f},         {"water", false, true, 0.1f, 0.042f},
      {"ice", false, true, 0.05f, 0.042f},       {"vapor", false, true, 0.02f, 0.042f},
      {"waterfall", true, true, 1.0f, 0.42f},    {"rock", true, true, 1.0f, 0.42f},
  };
  for (const Case& c : cases) {
    // 50 degrees lies between water's two tint windows, so its alpha changes through the fade
    // alone.
    Collected got = collect({particle(c.kind, 0, 0, 50.0f)}, box(8, 4), 10.0f, {}, c.gases_faded,
                            c.water_faded);
    EXPECT_NEAR(got.only().fill[3], c.fill_alpha, 1e-6f) << c.kind;
    EXPECT_NEAR(got.only().outline_alpha, c.outline_alpha, 1e-6f) << c.kind;
  }
}

// The kinds are interleaved so that grouping and order are both visible. Screen x is 100 + 10 * x,
// which identifies the sprites: the glows at -4 and 2 land at 60 and 120, the rocks at 0 and 4 at
// 100 and 140.
TEST(CollectParticleSprites, BucketsByRenderLayerKeepingSliceOrder) {
  Collected c = collect({particle("glow", -4, 0), particle("moss", -2, 0), particle("rock", 0, 0),
                         particle("glow", 2, 0), particle("rock", 4, 0)},
                        box(8, 4), 10.0f);
  ASSERT_EQ(c.layers[0].size(), 2u);
  EXPECT_FLOAT_EQ(c.layers[0][0].center.x, 100.0f);
  EXPECT_FLOAT_EQ(c.layers[0][1].center.x, 140.0f);
  ASSERT_EQ(c.layers[1].size(), 1u);
  EXPECT_TRUE(c.layers[2].empty());
  ASSERT_EQ(c.layers[3].size(), 2u);  // layer 7 draws with layer 3, last
  EXPECT_FLOAT_EQ(c.layers[3][0].center.x, 60.0f);
  EXPECT_FLOAT_EQ(c.layers[3][1].center.x, 120.0f);
}

// The circle includes its rim: 3 * 3 + 4 * 4 = 25 = 5 * 5. The finite points outside their world
// still fall inside the window, (8.001, 0) at about x 180, so the world check has to reject them.
// Comparisons with NaN are false, so a check that looks for "greater than the edge" would let NaN
// through.
TEST(CollectParticleSprites, SkipsParticlesOutsideAFiniteWorldOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  WorldBounds disc = box(5, 5);
  disc.circular = true;
  struct Case {
    const char* what;
    WorldBounds bounds;
    glm::vec2 at;
    bool drawn;
  };
  const Case cases[] = {
      {"on the circle", disc, {3.0f, 4.0f}, true},
      {"just outside the circle", disc, {3.0f, 4.001f}, false},
      {"box corner", box(8, 4), {8.0f, -4.0f}, true},
      {"beyond the box", box(8, 4), {8.001f, 0.0f}, false},
      {"NaN on a finite canvas", box(8, 4), {nan, 0.0f}, false},
      {"infinity on a finite canvas", box(8, 4), {0.0f, inf}, false},
      {"far out on an infinite canvas", infinite(), {9.0f, 4.5f}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect({particle("rock", c.at.x, c.at.y)}, c.bounds, 10.0f).total(), c.drawn ? 1u : 0u)
        << c.what;
  }
}

TEST(CollectParticleSprites, DrawsPeriodicImagesNearWraparoundEdges) {
  // Half size 10: the wrap interval is [-9.56, 9.56), the period 19.12; a rock's margin is
  // its visual radius 1.5. The window shows +-20 world units on both axes.
  const WorldBounds wrap = box(10, 10, BorderMode::wraparound);
  const LogicalScreen screen{200.0f, 200.0f};
  // Undoes the screen mapping at zoom 5 around (100, 100), y flip included, and keeps the order in
  // which the sprites were added. It reads layer 0 because rocks are drawn there.
  auto centres = [&](float x, float y) {
    Collected c = collect({particle("rock", x, y)}, wrap, 5.0f, {}, false, false, screen);
    std::vector<glm::vec2> world;
    for (const ParticleSprite& s : c.layers[0])
      world.push_back({(s.center.x - 100.0f) / 5.0f, (100.0f - s.center.y) / 5.0f});
    return world;
  };
  // -9 is 0.56 from the edge at -9.56, less than the margin of 1.5, so a second disc appears at
  // 10.12.
  std::vector<glm::vec2> left = centres(-9.0f, 0.0f);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FLOAT_EQ(left[1].x, -9.0f + 19.12f);
  // Here both coordinates are within the margin, so the copies combine: two positions in x times
  // two in y.
  std::vector<glm::vec2> corner = centres(-9.0f, 9.0f);
  ASSERT_EQ(corner.size(), 4u);  // in place, below, right, right and below
  EXPECT_FLOAT_EQ(corner[1].y, 9.0f - 19.12f);
  EXPECT_FLOAT_EQ(corner[3].x, -9.0f + 19.12f);
  EXPECT_FLOAT_EQ(corner[3].y, 9.0f - 19.12f);
  EXPECT_EQ(centres(0.0f, 0.0f).size(), 1u);
  // The same point on a walled box has no images.
  EXPECT_EQ(collect({particle("rock", -9.0f, 9.0f)}, box(10, 10), 5.0f, {}, false, false, screen).total(),
            1u);
}

// At 11.6 the centre is at x 216, and 216 - 16.4 = 199.6 is still inside the 200 px window; at
// 11.65 it is 216.5 - 16.4 = 200.1 and gone. The infinite world keeps bounds culling out of the
// result.
TEST(CollectParticleSprites, KeepsDiscsWhoseOutlineReachesIntoTheWindow) {
  // Radius 15 px plus outline 1.4 px: a centre up to 16.4 px beyond an edge still shows.
  struct Case {
    glm::vec2 world;
    bool drawn;
  };
  const Case cases[] = {
      {{11.6f, 0.0f}, true},  {{11.65f, 0.0f}, false}, {{-11.6f, 0.0f}, true},
      {{-11.65f, 0.0f}, false}, {{0.0f, 6.6f}, true},   {{0.0f, -6.65f}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect({particle("rock", c.world.x, c.world.y)}, infinite(), 10.0f).total(),
              c.drawn ? 1u : 0u)
        << c.world.x << ", " << c.world.y;
  }
}

// The second call passes the rock alone into the same buckets. Without clearing, layer 0 would
// hold two rocks and layer 3 would still hold the glow.
TEST(CollectParticleSprites, EmptiesTheBucketsOfTheLastCall) {
  SpriteLayers layers;
  const std::vector<Particle> ps = {particle("rock", 0, 0), particle("glow", 0, 0)};
  collect_particle_sprites(layers, kinds(), {}, {200, 100}, ps, box(8, 4), false, false, {});
  collect_particle_sprites(layers, kinds(), {}, {200, 100}, std::span<const Particle>(ps).first(1),
                           box(8, 4), false, false, {});
  EXPECT_EQ(layers[0].size(), 1u);
  EXPECT_TRUE(layers[3].empty());
}

// The inactive rock is inside both the box and the window, so its flag is what removes it. The
// preview factor of 0.34 applies to fill and outline alike: 0.42 * 0.34 = 0.1428.
TEST(CollectParticleSprites, DrawsPreviewsFaintAndSkipsInactiveParticles) {
  Particle preview = particle("rock", 0, 0);
  Particle inactive = particle("rock", 1, 0);
  preview.preview = true;
  inactive.inactive = true;
  Collected c = collect({preview, inactive}, box(8, 4), 10.0f);
  EXPECT_NEAR(c.only().fill[3], 0.34f, 1e-6f);
  EXPECT_NEAR(c.only().outline_alpha, 0.42f * 0.34f, 1e-6f);
}

// The call runs in a child process, so stopping there does not end the test run, and the message
// is matched against the child's stderr. GoogleTest runs suites whose names end in DeathTest
// before the others.
TEST(CollectParticleSpritesDeathTest, StopsForAKindTheRegistryLacks) {
  const std::vector<Particle> ps = {particle("nope", 0, 0)};
  SpriteLayers layers;
  EXPECT_DEATH(collect_particle_sprites(layers, kinds(), {}, {200, 100}, ps, box(8, 4), false,
                                        false, {}),
               "particle kind `nope` is not in the loaded registry");
}

}  // namespace
}  // namespace sorvane
