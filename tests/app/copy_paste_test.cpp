// Copying a selection with its bonds, placing the paste anchor in each kind of world, and
// inserting a clipboard, also into a nearly full world.
#include "app/copy_paste.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

Particle stone_at(float x, float y) {
  Particle p;
  p.kind = "stone";
  p.position = {x, y};
  p.temperature = 20.0f;
  return p;
}

TEST(CopyPaste, SelectionCopiesActiveParticlesOnItsEdgesAndTheBondsInside) {
  World w = make_world();
  w.particles = {stone_at(0, 0), stone_at(1, 0), stone_at(2, 0), stone_at(3, 0), stone_at(1, 1)};
  w.particles[1].held = true;
  w.particles[1].preview = true;
  w.particles[4].inactive = true;
  w.bonds = {{0, 1, 3}, {1, 2, 0}, {2, 3, 1}, {1, 4, 0}};
  // Corners dragged from lower right to upper left; x 0 and 2 lie on the edges.
  for (auto [a, b] : {std::pair<Vec2, Vec2>{{2.0f, -1.0f}, {0.0f, 1.0f}},
                      std::pair<Vec2, Vec2>{{0.0f, 1.0f}, {2.0f, -1.0f}}}) {
    std::optional<Clipboard> clip = copy_selection(w, a, b);
    ASSERT_TRUE(clip.has_value());
    ASSERT_EQ(clip->particles.size(), 3u);
    EXPECT_EQ(clip->particles[0].position, Vec2(-1.0f, 0.0f)) << "relative to the centre";
    EXPECT_EQ(clip->particles[2].position, Vec2(1.0f, 0.0f));
    EXPECT_FALSE(clip->particles[1].held || clip->particles[1].preview) << "a fresh particle";
    EXPECT_EQ(clip->half_extent, Vec2(1.0f, 1.0f));
    // Bonds with an end outside (or inactive) stay behind.
    ASSERT_EQ(clip->bonds.size(), 2u);
    EXPECT_EQ(clip->bonds[0].first, 0u);
    EXPECT_EQ(clip->bonds[0].second, 1u);
    EXPECT_EQ(clip->bonds[0].settle_steps, 3u);
    EXPECT_EQ(clip->bonds[1].first, 1u);
    EXPECT_EQ(clip->bonds[1].second, 2u);
  }
  EXPECT_FALSE(copy_selection(w, {10.0f, 10.0f}, {12.0f, 12.0f}).has_value());
}

TEST(CopyPaste, AnchorKeepsTheSelectionInsideAFiniteWorld) {
  WorldBounds box;  // half 32 x 18, walls
  WorldBounds wrap = box;
  wrap.border_mode = BorderMode::wraparound;
  WorldBounds disc = box;
  disc.circular = true;
  WorldBounds open = box;
  open.infinite = true;
  struct Case {
    const char* what;
    WorldBounds bounds;
    Vec2 p, extent, anchor;
  };
  const Case cases[] = {
      {"inside", box, {3.0f, 4.0f}, {2.0f, 1.0f}, {3.0f, 4.0f}},
      {"near the right wall", box, {31.0f, 0.0f}, {2.0f, 1.0f}, {32.0f - 0.44f - 2.0f, 0.0f}},
      {"near the floor", box, {0.0f, -18.0f}, {2.0f, 1.0f}, {0.0f, -18.0f + 0.44f + 1.0f}},
      {"taller than the world", box, {5.0f, 5.0f}, {2.0f, 30.0f}, {5.0f, 0.0f}},
      {"wraparound", wrap, {31.9f, -17.9f}, {5.0f, 5.0f}, {31.9f, -17.9f}},
      {"infinite", open, {500.0f, 0.0f}, {5.0f, 5.0f}, {500.0f, 0.0f}},
      {"disc", disc, {30.0f, 0.0f}, {3.0f, 4.0f}, {13.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const Vec2 a = place_paste_anchor(c.bounds, c.p, c.extent);
    EXPECT_NEAR(a.x, c.anchor.x, 1e-5f) << c.what;
    EXPECT_NEAR(a.y, c.anchor.y, 1e-5f) << c.what;
  }
}

TEST(CopyPaste, InsertPlacesParticlesAndKeepsTheirBonds) {
  Clipboard clip;
  clip.particles = {stone_at(-0.5f, 0.0f), stone_at(0.5f, 0.0f), stone_at(40.0f, 0.0f)};
  clip.particles[0].held = true;
  clip.bonds = {{0, 1, 2}};
  struct Case {
    const char* what;
    BorderMode border;
    float far_x;  // where the particle 40 units right of the anchor lands
  };
  const Case cases[] = {
      {"wall", BorderMode::wall, 32.0f - 0.44f},
      // Wrapped into [-31.56, 31.56): 40 - 63.12.
      {"wraparound", BorderMode::wraparound, 40.0f - (64.0f - 0.88f)},
  };
  for (const Case& c : cases) {
    World w = make_world();
    w.particles = {stone_at(-10.0f, 0.0f)};
    WorldBounds b;
    b.border_mode = c.border;
    ASSERT_EQ(insert_paste(w, b, clip, {0.0f, 0.0f}, 100000), 3u) << c.what;
    ASSERT_EQ(w.particles.size(), 4u);
    EXPECT_EQ(w.particles[1].position, Vec2(-0.5f, 0.0f));
    EXPECT_FALSE(w.particles[1].held);
    EXPECT_NEAR(w.particles[3].position.x, c.far_x, 1e-4f) << c.what;
    // The copied bond is renumbered past the particles already there.
    bool copied_bond = false;
    for (const Bond& bond : w.bonds) copied_bond = copied_bond || (bond.first == 1 && bond.second == 2);
    EXPECT_TRUE(copied_bond) << c.what;
    EXPECT_EQ(w.bond_counts.size(), w.particles.size()) << "bond tables follow the insert";
  }
}

TEST(CopyPaste, InsertIntoANearlyFullWorldTakesTheFirstThatFit) {
  // A large clipboard: a bonded chain of 50 stones, 0.88 apart.
  Clipboard clip;
  for (int i = 0; i < 50; ++i) clip.particles.push_back(stone_at(0.88f * static_cast<float>(i), 0.0f));
  for (uint64_t i = 0; i + 1 < 50; ++i) clip.bonds.push_back(Bond{i, i + 1, 1});
  struct Case {
    std::size_t present, limit, inserted;
  };
  // The real limit is 100,000; a small one shows the same rule with a small world.
  const Case cases[] = {{990, 1000, 10}, {1000, 1000, 0}, {1200, 1000, 0}, {0, 1000, 50}};
  for (const Case& c : cases) {
    World w = make_world();
    WorldBounds open;
    open.infinite = true;
    for (std::size_t i = 0; i < c.present; ++i) {
      w.particles.push_back(stone_at(-1000.0f - 2.0f * static_cast<float>(i), 500.0f));
    }
    EXPECT_EQ(insert_paste(w, open, clip, {0.0f, 0.0f}, c.limit), c.inserted) << c.present;
    EXPECT_EQ(w.particles.size(), c.present + c.inserted);
    for (const Bond& b : w.bonds) {
      EXPECT_GE(b.first, c.present);
      EXPECT_LT(b.second, c.present + c.inserted) << "bonds among the inserted only";
    }
    if (c.inserted == 10) {
      EXPECT_EQ(w.bonds.size(), 9u);
    }
  }
}

}  // namespace
}  // namespace sorvane
