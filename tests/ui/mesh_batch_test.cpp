// Primitive geometry of the batch: colour bytes, thick lines, outlines drawn inside their
// rectangle, polygons and arcs.
#include "ui/mesh_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvane {
namespace {

TEST(ColorBytes, TruncateClampedChannels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Channels must be clamped before the conversion, since casting NaN or an out-of-range float to
  // an integer is undefined in C++; NaN ends as 0. 0.999 * 255 = 254.7 becomes 254.
  const ColorBytes b = color_bytes({0.999f, 1.5f, -0.2f, nan});
  EXPECT_EQ(b.r, 254);  // truncated, not rounded
  EXPECT_EQ(b.g, 255);
  EXPECT_EQ(b.b, 0);
  EXPECT_EQ(b.a, 0);
  EXPECT_EQ(color_bytes({0.5f, 1.0f, 0.0f, 0.14f}).r, 127);
  EXPECT_EQ(color_bytes({0.5f, 1.0f, 0.0f, 0.14f}).a, 35);
}

TEST(AppendLine, CentresTheThicknessOnTheSegment) {
  MeshBatch batch = make_mesh_batch();
  append_line(batch, {10.0f, 20.0f}, {30.0f, 20.0f}, 4.0f, {1, 1, 1, 1});
  ASSERT_EQ(batch.vertices.size(), 4u);
  // Two triangles share the diagonal 0-2. Half the thickness lies on each side, so y runs from 20
  // - 2 to 20 + 2.
  EXPECT_EQ(batch.indices, (std::vector<uint16_t>{0, 1, 2, 0, 2, 3}));
  float min_y = 1e9f, max_y = -1e9f;
  for (const MeshVertex& v : batch.vertices) {
    min_y = std::fmin(min_y, v.y);
    max_y = std::fmax(max_y, v.y);
  }
  EXPECT_FLOAT_EQ(min_y, 18.0f);
  EXPECT_FLOAT_EQ(max_y, 22.0f);
  append_line(batch, {5.0f, 5.0f}, {5.0f, 5.0f}, 4.0f, {1, 1, 1, 1});
  EXPECT_EQ(batch.vertices.size(), 4u);  // a point has no direction: nothing drawn
}

TEST(AppendRectOutline, CoversOnlyABandInsideTheRectangle) {
  MeshBatch batch = make_mesh_batch();
  append_rect_outline(batch, {0.0f, 0.0f}, {10.0f, 6.0f}, 2.0f, {1, 1, 1, 1});
  float area = 0.0f;
  // Each group of four vertices is a quad with q and q + 2 at opposite corners. The expected area
  // is 60 minus the 6 x 2 hole, 48; overlapping corners would push the sum above it.
  for (std::size_t q = 0; q < batch.vertices.size(); q += 4) {
    const MeshVertex& a = batch.vertices[q];
    const MeshVertex& c = batch.vertices[q + 2];
    area += std::fabs((c.x - a.x) * (c.y - a.y));
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_GE(batch.vertices[q + k].x, 0.0f);
      EXPECT_LE(batch.vertices[q + k].x, 10.0f);
    }
  }
  EXPECT_FLOAT_EQ(area, 10.0f * 6.0f - 6.0f * 2.0f);  // no corner drawn twice
}

TEST(AppendRegularPolygon, StartsAtTheRotationAngle) {
  MeshBatch batch = make_mesh_batch();
  append_regular_polygon(batch, {50.0f, 50.0f}, 20, 10.0f, 0.0f, {1, 1, 1, 1});
  // One centre and 20 ring vertices make 20 triangles of three indices. Vertex 1 lies at angle 0,
  // so its x is 50 + 10.
  ASSERT_EQ(batch.vertices.size(), 21u);
  EXPECT_EQ(batch.indices.size(), 60u);
  EXPECT_FLOAT_EQ(batch.vertices[1].x, 60.0f);
  EXPECT_FLOAT_EQ(batch.vertices[1].y, 50.0f);
  EXPECT_EQ(batch.indices.back(), 1);  // the fan closes on the first ring vertex
}

TEST(AppendArcOutline, ClosesAFullCircleBandAroundTheRadius) {
  MeshBatch batch = make_mesh_batch();
  append_arc_outline(batch, {0.0f, 0.0f}, 10.0f, 0.0f, 360.0f, 30, 2.0f, {1, 1, 1, 1});
  // 30 segments need 31 inner and outer pairs, and six indices per segment. Even vertices lie at
  // 10 - 1, odd ones at 10 + 1.
  ASSERT_EQ(batch.vertices.size(), 62u);
  EXPECT_EQ(batch.indices.size(), 180u);
  for (std::size_t i = 0; i < batch.vertices.size(); ++i) {
    const MeshVertex& v = batch.vertices[i];
    EXPECT_NEAR(std::hypot(v.x, v.y), i % 2 == 0 ? 9.0f : 11.0f, 1e-4f);
  }
  // The last pair has vertices of its own at 360 degrees, so it meets the first only within
  // rounding.
  EXPECT_NEAR(batch.vertices[60].x, batch.vertices[0].x, 1e-4f);
  EXPECT_NEAR(batch.vertices[60].y, batch.vertices[0].y, 1e-4f);
}

}  // namespace
}  // namespace sorvane
