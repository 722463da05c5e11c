// The grid keeps at least 8 pixels per cell at every zoom, covers what is visible of the
// world (cut to a finite box, each line cut to a disc's chord) and marks the axes.
#include "ui/world_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/numbers.h"

namespace sorvane {
namespace {

WorldBounds bounds_of(float hw, float hh, bool infinite = false, bool circular = false) {
  WorldBounds b;
  b.half_width = hw;
  b.half_height = hh;
  b.infinite = infinite;
  b.circular = circular;
  return b;
}

std::vector<GridLine> all_lines(const GridLayout& g, bool vertical) {
  std::vector<GridLine> lines;
  const int64_t first = vertical ? g.first_column : g.first_row;
  const int64_t last = vertical ? g.last_column : g.last_row;
  for (int64_t i = first; i <= last; ++i) {
    auto line = vertical ? vertical_grid_line(g, i) : horizontal_grid_line(g, i);
    if (line) lines.push_back(*line);
  }
  return lines;
}

TEST(GridSpacing, DoublesUntilACellIsEightPixels) {
  struct Case {
    float zoom;
    float spacing;
  };
  const Case cases[] = {{1.0f, 14.08f}, {2.0f, 7.04f}, {4.5f, 3.52f}, {8.0f / 1.76f, 1.76f}, {40.0f, 1.76f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(grid_spacing(c.zoom), c.spacing) << c.zoom;
}

TEST(GridLayout, CoversTheWholeWindowOnAnInfiniteCanvas) {
  // 200 x 100 pixels at zoom 10 show [-10, 10] x [-5, 5]; the spacing is 1.76.
  const GridLayout g = grid_layout({0.0f, 0.0f, 10.0f}, {200.0f, 100.0f}, bounds_of(1, 1, true));
  ASSERT_FALSE(g.empty);
  const std::vector<GridLine> vertical = all_lines(g, true);
  ASSERT_EQ(vertical.size(), 15u);  // columns -7 .. 7
  EXPECT_LT(vertical.front().a.x, -10.0f);
  EXPECT_GT(vertical.back().a.x, 10.0f);
  int axes = 0;
  for (const GridLine& l : vertical) {
    EXPECT_FLOAT_EQ(l.a.y, -5.0f);
    EXPECT_FLOAT_EQ(l.b.y, 5.0f);
    if (l.axis) {
      ++axes;
      EXPECT_EQ(l.a.x, 0.0f);
    }
  }
  EXPECT_EQ(axes, 1);
  EXPECT_EQ(all_lines(g, false).size(), 9u);  // rows -4 .. 4
}

TEST(GridLayout, ReachesOneLineBeyondAFiniteBoxAlongEachAxis) {
  const GridLayout g = grid_layout({0.0f, 0.0f, 10.0f}, {200.0f, 100.0f}, bounds_of(4, 3));
  ASSERT_FALSE(g.empty);
  const std::vector<GridLine> vertical = all_lines(g, true);
  EXPECT_FLOAT_EQ(vertical.front().a.x, -4 * 1.76f);  // outside the box, which ends at -4
  for (const GridLine& l : vertical) {
    EXPECT_FLOAT_EQ(l.a.y, -3.0f);  // but only as tall as the box
    EXPECT_FLOAT_EQ(l.b.y, 3.0f);
  }
}

TEST(GridLayout, CutsLinesToTheChordsOfACircularWorld) {
  // Radius 3.52 = 2 spacings: the columns at +-3.52 have empty chords and are skipped.
  const float r0 = 3.52f;
  const GridLayout g = grid_layout({0.0f, 0.0f, 10.0f}, {200.0f, 100.0f}, bounds_of(r0, r0, false, true));
  ASSERT_FALSE(g.empty);
  const std::vector<GridLine> vertical = all_lines(g, true);
  ASSERT_EQ(vertical.size(), 3u);  // x = -1.76, 0, 1.76
  for (bool v : {true, false}) {
    for (const GridLine& l : all_lines(g, v)) {
      for (glm::vec2 p : {l.a, l.b}) EXPECT_LE(std::hypot(p.x, p.y), r0 * (1 + 1e-6f));
    }
  }
  // A chord is further cut to the visible rectangle: y stops at the window's +-5... and
  // here the disc's own top, sqrt(r0^2 - 1.76^2), comes first.
  EXPECT_FLOAT_EQ(vertical[0].b.y, std::sqrt(r0 * r0 - 1.76f * 1.76f));
}

TEST(GridLayout, IsEmptyWhenTheFiniteWorldIsOffScreen) {
  EXPECT_TRUE(grid_layout({100.0f, 0.0f, 10.0f}, {200.0f, 100.0f}, bounds_of(4, 3)).empty);
  EXPECT_TRUE(grid_layout({0.0f, 0.0f, 10.0f}, {0.0f, 100.0f}, bounds_of(4, 3, true)).empty);
  MeshBatch batch = make_mesh_batch();
  append_grid(batch, {100.0f, 0.0f, 10.0f}, {200.0f, 100.0f}, bounds_of(4, 3));
  EXPECT_TRUE(batch.indices.empty());
}

TEST(AppendGrid, DrawsAxesBrighterAndThicker) {
  // Zoom 40 (spacing 1.76) around the origin on an infinite canvas: lines x = -1.76, 0, 1.76.
  MeshBatch batch = make_mesh_batch();
  append_grid(batch, {0.0f, 0.0f, 40.0f}, {100.0f, 10.0f}, bounds_of(1, 1, true));
  // Vertical lines come first: three quads of four vertices each. The first and third
  // corners of a quad lie across its width.
  ASSERT_GE(batch.vertices.size(), 12u);
  auto width = [&](std::size_t quad) {
    return std::fabs(batch.vertices[4 * quad].x - batch.vertices[4 * quad + 3].x);
  };
  const int columns = to_i32(std::floor(-1.25f / 1.76f)) - 1;  // first column index
  const std::size_t axis_quad = static_cast<std::size_t>(-columns);
  EXPECT_FLOAT_EQ(width(axis_quad), 1.5f);
  EXPECT_FLOAT_EQ(width(axis_quad - 1), 1.0f);
  EXPECT_EQ(batch.vertices[4 * axis_quad].a, 61);   // 0.24 alpha
  EXPECT_EQ(batch.vertices[4 * axis_quad - 4].a, 35);  // 0.14 alpha
}

}  // namespace
}  // namespace sorvane
