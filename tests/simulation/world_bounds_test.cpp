// Canvas presets, minimum images, wrapped cells, the border passes and the void removal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "simulation/bonds.h"
#include "simulation/spatial_grid.h"
#include "simulation/world_borders.h"
#include "simulation/world_bounds.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

// Both stand for the coordinates a clamp or a fold by subtraction cannot handle, because every
// ordered comparison with NaN is false and infinity minus a period is still infinity.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// With the default size and the border margin of 0.44 the wrap box reaches from -31.56 to 31.56 in
// x and from -17.56 to 17.56 in y. The period is therefore 63.12 by 35.12, and the expected
// numbers of the wrap tests rest on it.
WorldBounds wrapped(float hw = 32.0f, float hh = 18.0f) {
  WorldBounds b;
  b.half_width = hw;
  b.half_height = hh;
  b.border_mode = BorderMode::wraparound;
  return b;
}

// The first index picks the size (half heights 13.5, 18 and 1152 for 0, 1 and 8 in these tests),
// the second the shape. Shape 0 widens the half height by 1.7777778, while shape 8 gives a disc
// whose two halves are equal.
TEST(WorldBounds, PresetsGiveTheTableSizesAndTheDisc) {
  WorldBounds b = from_presets(1, 0);
  // The exact product is compared first, and 32 only within float tolerance, since 1.7777778f is a
  // rounded 16/9.
  EXPECT_EQ(b.half_width, 18.0f * 1.7777778f);
  EXPECT_FLOAT_EQ(b.half_width, 32.0f);
  EXPECT_EQ(b.half_height, 18.0f);
  EXPECT_EQ(b.border_mode, BorderMode::wall);
  EXPECT_FALSE(b.infinite);
  EXPECT_FALSE(b.circular);
  WorldBounds disc = from_presets(8, 8);
  EXPECT_EQ(disc.half_width, 1152.0f);
  EXPECT_EQ(disc.half_height, 1152.0f);
  EXPECT_TRUE(disc.circular);
}

TEST(WorldBounds, WraparoundBorderWrapsIntoThePeriodBox) {
  struct Case {
    float x, expected;
  } cases[] = {{31.5f, 31.5f}, {31.56f, -31.56f}, {31.7f, -31.42f}, {-40.0f, 23.12f},
               {NaN, 0.0f},    {INF, 0.0f}};
  World w = make_world(test::test_kinds());
  for (const Case& c : cases) {
    w.particles.push_back(particle(test::STONE, c.x, 0.0f));
    w.particles.back().velocity = {3.0f, 4.0f};
  }
  apply_border(w, wrapped());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NEAR(w.particles[i].position.x, cases[i].expected, 1e-4f) << "x = " << cases[i].x;
    // The box is half open: the high edge 31.56 is the same place as -31.56 and must come out as
    // the low one, or one place would have two coordinates.
    EXPECT_GE(w.particles[i].position.x, -31.56f);
    EXPECT_LT(w.particles[i].position.x, 31.56f);
    // Wrapping is no collision, so the velocity stays even for the particles put at 0.
    EXPECT_EQ(w.particles[i].velocity, (Vec2{3.0f, 4.0f}));
  }
}

TEST(WorldBounds, MinimumImageFoldsOnlyAFiniteWraparoundCanvas) {
  WorldBounds b = wrapped();
  // 40 is more than half a period (31.56), so the shorter way round is 40 - 63.12 = -23.12. The 31
  // on the next line is still below half and must come back exactly.
  EXPECT_NEAR(minimum_image_delta({40.0f, 0.0f}, {0.0f, 0.0f}, b).x, -23.12f, 1e-4f);
  EXPECT_EQ(minimum_image_delta({31.0f, 0.0f}, {0.0f, 0.0f}, b).x, 31.0f);
  b.infinite = true;
  // The infinite flag wins over the wraparound mode, which is still set here.
  EXPECT_EQ(minimum_image_delta({40.0f, 0.0f}, {0.0f, 0.0f}, b).x, 40.0f);
  b.infinite = false;
  b.border_mode = BorderMode::wall;
  EXPECT_EQ(minimum_image_delta({40.0f, 0.0f}, {0.0f, 0.0f}, b).x, 40.0f);
}

TEST(WorldBounds, WrapCellCountsFromTheLowCornerOfTheWrapBox) {
  WorldBounds b = wrapped();
  const float cell = 1.266f;
  CellXY n = wrap_cell_counts(b, cell);
  // 63.12 / 1.266 is about 49.86, so there are 50 columns and the last one is narrower than a
  // cell. Rounding down would leave the strip at the high edge without a column.
  EXPECT_EQ(n.x, static_cast<int32_t>(std::ceil(63.12f / cell)));
  EXPECT_EQ(wrap_cell({-31.56f, -17.56f}, b, cell).x, 0);
  EXPECT_EQ(wrap_cell({-31.56f, -17.56f}, b, cell).y, 0);
  EXPECT_EQ(wrap_cell({31.56f - 1e-3f, 0.0f}, b, cell).x, n.x - 1);
  // Beyond the box the position wraps first; NaN lands in column 0.
  EXPECT_EQ(wrap_cell({31.56f + 0.01f, 0.0f}, b, cell).x, 0);
  EXPECT_EQ(wrap_cell({NaN, 0.0f}, b, cell).x, 0);
  WorldBounds wall;
  // Without wraparound, cells count from the origin and round towards minus infinity: -1 / 1.266
  // gives -1, not 0, and 2.6 / 1.266 gives 2.
  EXPECT_EQ(wrap_cell({-1.0f, 2.6f}, wall, cell).x, -1);
  EXPECT_EQ(wrap_cell({-1.0f, 2.6f}, wall, cell).y, 2);
  // A cell number too large for int32 saturates, because converting such a float directly is
  // undefined behaviour.
  EXPECT_EQ(wrap_cell({1e30f, -1e30f}, wall, cell).x, std::numeric_limits<int32_t>::max());
}

TEST(WorldBounds, ImageOffsetsNearACornerComeInTheirFixedOrder) {
  WorldBounds b = wrapped();
  // The centre is 31.56 and 17.56 from the edges, both beyond the reach of 14.08, so only the zero
  // offset remains.
  ImageOffsets far = wrap_image_offsets(0.0f, 0.0f, b, 14.08f);
  EXPECT_EQ(far.count, 1);
  // This point is 1.56 from the left edge and 0.56 from the top one. Its images therefore lie one
  // period to the right, at x = 33.12, and one period down, at y = -18.12, and both together make
  // the fourth.
  ImageOffsets corner = wrap_image_offsets(-30.0f, 17.0f, b, 14.08f);
  ASSERT_EQ(corner.count, 4);
  const float px = 63.12f, py = 35.12f;
  // The x offset changes slowest and the zero offset comes first. The loop compares by position,
  // so another order fails even with the same four offsets.
  const Vec2 expected[4] = {{0, 0}, {0, -py}, {px, 0}, {px, -py}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(corner.offsets[i].x, expected[i].x, 1e-4f);
    EXPECT_NEAR(corner.offsets[i].y, expected[i].y, 1e-4f);
  }
  WorldBounds wall;
  EXPECT_EQ(wrap_image_offsets(-30.0f, 17.0f, wall, 14.08f).count, 1);
}

TEST(WorldBorders, WallBoxStopsOnlyTheParticlesItMovesAndCentresNaN) {
  World w = make_world(test::test_kinds());
  WorldBounds b;  // 32 x 18, wall
  w.particles = {particle(test::STONE, 1.0f, 1.0f), particle(test::STONE, 40.0f, 1.0f),
                 particle(test::STONE, -INF, 1.0f), particle(test::STONE, NaN, 2.0f)};
  for (Particle& p : w.particles) p.velocity = {5.0f, -5.0f};
  apply_border(w, b);
  EXPECT_EQ(w.particles[0].velocity, (Vec2{5.0f, -5.0f}));
  EXPECT_EQ(w.particles[1].position, (Vec2{31.56f, 1.0f}));
  EXPECT_EQ(w.particles[1].velocity, (Vec2{0.0f, 0.0f}));
  // Infinity still has a direction, so the wall clamps it to the near side, unlike the wrap, which
  // puts it at 0.
  EXPECT_EQ(w.particles[2].position.x, -31.56f);
  // A NaN coordinate would otherwise stay NaN forever; it goes to the middle like a wrap.
  EXPECT_EQ(w.particles[3].position, (Vec2{0.0f, 2.0f}));
  EXPECT_EQ(w.particles[3].velocity, (Vec2{0.0f, 0.0f}));
}

// The wall colliders hold solids and liquids at their own radius, less than the margin:
// the pass that runs on loading a world must not lift them off the floor and stop them.
TEST(WorldBorders, WallBoxLeavesWhatTheWallsHoldAndClampsTheRest) {
  // The margin line of the floor is -17.56. Stone at -17.6 is past it but stays, gas at the same
  // height is lifted to it, and stone at -18.5 goes to the margin line as well. On the disc of
  // radius 13.5 the stone at 13.3 is pulled in to 13.5 - 0.44 = 13.06.
  struct Case {
    test::Kind kind;
    Vec2 at;
    bool disc;
    Vec2 expected;
    const char* what;
  } cases[] = {
      {test::STONE, {0.0f, -17.6f}, false, {0.0f, -17.6f}, "stone resting on the floor"},
      {test::WATER, {31.7f, 5.0f}, false, {31.7f, 5.0f}, "water against the right wall"},
      {test::VAPOR, {0.0f, -17.6f}, false, {0.0f, -17.56f}, "gas near the floor"},
      {test::STONE, {0.0f, -18.5f}, false, {0.0f, -17.56f}, "stone below the floor"},
      {test::STONE, {0.0f, 13.3f}, true, {0.0f, 13.06f}, "stone at the disc's rim"},
  };
  for (const Case& c : cases) {
    World w = make_world(test::test_kinds());
    w.particles = {particle(c.kind, c.at.x, c.at.y)};
    w.particles[0].velocity = {1.0f, -2.0f};
    apply_border(w, c.disc ? from_presets(0, 8) : WorldBounds{});
    const Particle& p = w.particles[0];
    EXPECT_NEAR(p.position.x, c.expected.x, 1e-5f) << c.what;
    EXPECT_NEAR(p.position.y, c.expected.y, 1e-5f) << c.what;
    // A particle must lose its velocity exactly when the pass moves it, so the expected velocity
    // follows from the two positions.
    const bool moved = c.expected.x != c.at.x || c.expected.y != c.at.y;
    EXPECT_EQ(p.velocity, moved ? Vec2{} : (Vec2{1.0f, -2.0f})) << c.what;
  }
}

TEST(WorldBorders, WallDiscPullsOutsidersOntoTheRim) {
  World w = make_world(test::test_kinds());
  WorldBounds b = from_presets(0, 8);  // disc of radius 13.5
  w.particles = {particle(test::STONE, 30.0f, 0.0f), particle(test::STONE, NaN, 0.0f)};
  apply_border(w, b);
  EXPECT_NEAR(w.particles[0].position.x, 13.5f - 0.44f, 1e-5f);
  EXPECT_EQ(w.particles[1].position, (Vec2{0.0f, 0.0f}));
}

TEST(WorldBorders, VoidRemovesOutsidersAndRenumbersBonds) {
  World w = make_world(test::test_kinds());
  WorldBounds b;
  b.border_mode = BorderMode::void_border;
  // The next float above 32 is the smallest step outside. It shows that the void starts past the
  // full half width, without the margin, and that 32 itself is inside.
  const float beyond = std::nextafter(32.0f, 100.0f);
  w.particles = {particle(test::STONE, 0.0f, 0.0f), particle(test::STONE, beyond, 0.0f),
                 particle(test::STONE, 32.0f, 0.0f), particle(test::STONE, 0.0f, NaN),
                 particle(test::STONE, 0.88f, 0.0f)};
  // Particles 1 and 3 go, so 0, 2 and 4 become 0, 1 and 2. The first bond loses an end and is
  // dropped, {0, 4, 1} becomes {0, 2, 1}, and {2, 4, 0} becomes {1, 2, 0}.
  w.bonds = {{0, 1, 0}, {0, 4, 1}, {2, 4, 0}};
  rebuild_bond_tables(w);  // registers the three bonds in the tables
  ASSERT_EQ(w.bonds.size(), 3u);
  // The result counts removed particles, not bonds: the one just outside and the one with the NaN
  // coordinate.
  EXPECT_EQ(remove_outside_void(w, b), 2u);
  ASSERT_EQ(w.particles.size(), 3u);
  EXPECT_EQ(w.particles[1].position.x, 32.0f);
  ASSERT_EQ(w.bonds.size(), 2u);
  EXPECT_EQ(w.bonds[0].first, 0u);
  EXPECT_EQ(w.bonds[0].second, 2u);
  EXPECT_EQ(w.bonds[0].settle_steps, 1);
  EXPECT_EQ(w.bonds[1].first, 1u);
  EXPECT_EQ(w.bonds[1].second, 2u);
  // The bond tables follow the new numbering at once, before any later pass reads them.
  ASSERT_EQ(w.bond_counts.size(), 3u);
  EXPECT_EQ(w.bond_counts[0], 1);
  EXPECT_EQ(w.bond_counts[1], 1);
  EXPECT_EQ(w.bond_counts[2], 2);
  // The slots hold bond indices. Particle 2 is the second end of both remaining bonds, so it lists
  // 0 and 1.
  EXPECT_EQ(w.bond_slots[2][0], 0u);
  EXPECT_EQ(w.bond_slots[2][1], 1u);
}

TEST(WorldBorders, InfiniteCanvasHasNoBorder) {
  World w = make_world(test::test_kinds());
  WorldBounds b;
  b.infinite = true;
  b.border_mode = BorderMode::void_border;
  w.particles = {particle(test::STONE, NaN, 0.0f), particle(test::STONE, 1e6f, 0.0f)};
  // Even a NaN position, which the void removes from a finite canvas, stays here.
  EXPECT_EQ(remove_outside_void(w, b), 0u);
  b.border_mode = BorderMode::wall;
  apply_border(w, b);
  EXPECT_EQ(w.particles[1].position.x, 1e6f);
}

TEST(SpatialGrid, PeriodicImageCellsClipAndMerge) {
  // Around 9.5 with a reach of 1 the span is 8.5 to 10.5, cells 8 to 10. Its image one period of
  // 20 lower spans -11.5 to -9.5 and is clipped at -10, which leaves cell -10 alone. The lower
  // range comes first.
  CellRanges r = periodic_image_cells(9.5f, 1.0f, 1.0f, 10.0f);
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(r.lo[0], -10);
  EXPECT_EQ(r.hi[0], -10);
  EXPECT_EQ(r.lo[1], 8);
  EXPECT_EQ(r.hi[1], 10);
  CellRanges mid = periodic_image_cells(0.0f, 1.0f, 1.0f, 10.0f);
  ASSERT_EQ(mid.count, 1);
  EXPECT_EQ(mid.lo[0], -1);
  EXPECT_EQ(mid.hi[0], 1);
  CellRanges nan = periodic_image_cells(NaN, 1.0f, 1.0f, 10.0f);
  ASSERT_EQ(nan.count, 1);
  EXPECT_EQ(nan.lo[0], 0);
}

TEST(SpatialGrid, ListsAscendInEveryCellAndEmptyCellsGo) {
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::STONE, 0.5f, 0.5f), particle(test::STONE, 5.0f, 0.5f),
                 particle(test::STONE, 0.2f, 0.1f), particle(test::STONE, NaN, 0.7f)};
  // With cells of 1.76 the particle at x = 5 falls in column 2 and the other three share cell 0,
  // where their indices must ascend.
  rebuild_grid(w, 1.76f);
  auto home = grid_cell(w.grid, CellKey{0, 0, 0});
  ASSERT_EQ(home.size(), 3u);
  EXPECT_EQ(home[0], 0u);
  EXPECT_EQ(home[1], 2u);
  EXPECT_EQ(home[2], 3u);  // NaN lands in cell 0 of its axis
  EXPECT_EQ(grid_cell_count(w.grid), 2u);
  w.particles[1].position = {0.1f, 0.1f};
  rebuild_grid(w, 1.76f);
  EXPECT_EQ(grid_cell_count(w.grid), 1u);
  EXPECT_TRUE(grid_cell(w.grid, CellKey{2, 0, 0}).empty());
}

TEST(SpatialGrid, SaturatedCellsHaveNoNeighbourPastTheLimit) {
  World w = make_world(test::test_kinds());
  // Both positions lie far beyond the int32 range, so they saturate into the same last column.
  w.particles = {particle(test::STONE, 1e30f, 0.0f), particle(test::STONE, 2e30f, 0.0f)};
  rebuild_grid(w, 1.76f);
  CellKey edge{std::numeric_limits<int32_t>::max(), 0, 0};
  EXPECT_EQ(grid_cell(w.grid, edge).size(), 2u);
  // Without the range check the +1 neighbour would be the same cell (saturating) or the
  // far end of the world (wrapping); it must be nothing.
  EXPECT_TRUE(grid_neighbour(w.grid, edge, 1, 0).empty());
  std::size_t seen = 0;
  for (int dx = -1; dx <= 1; ++dx) seen += grid_neighbour(w.grid, edge, dx, 0).size();
  // Only dx = 0 may find the two particles. A neighbour that saturated back to the same cell would
  // count them twice and give 4.
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace sorvane
