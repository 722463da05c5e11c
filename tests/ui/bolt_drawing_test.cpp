// Bolts become glow and core lines per segment: the main path always, branches only with
// lightning detail, thinner and fainter, all fading with the bolt's life.
#include "ui/bolt_drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sorvane {
namespace {

using Polyline = std::vector<glm::vec2>;

// Line quads are four vertices: a+n, b+n, b-n, a-n.
float quad_width(const MeshBatch& batch, std::size_t quad) {
  const MeshVertex& p = batch.vertices[4 * quad];
  const MeshVertex& q = batch.vertices[4 * quad + 3];
  return std::hypot(p.x - q.x, p.y - q.y);
}

TEST(DrawLightningBolt, StrokesMainPathAndBranchesByDetail) {
  const Polyline path = {{0.0f, 0.0f}, {1.0f, 0.0f}, {2.0f, 1.0f}};
  const std::vector<Polyline> branches = {
      {{1.0f, 0.0f}, {1.2f, 0.5f}, {1.4f, 0.6f}, {1.5f, 0.9f}, {1.6f, 1.2f}},
      {{2.0f, 1.0f}, {2.2f, 1.5f}, {2.4f, 1.6f}, {2.5f, 1.9f}, {2.6f, 2.2f}},
  };
  const Camera camera{0.0f, 0.0f, 10.0f};
  const LogicalScreen screen{100.0f, 100.0f};

  MeshBatch detailed = make_mesh_batch();
  draw_lightning_bolt(detailed, camera, screen, path, branches, 0.15f, true);
  ASSERT_EQ(detailed.vertices.size(), 4u * (2 * 2 + 2 * 4 * 2));
  EXPECT_NEAR(quad_width(detailed, 0), 5.5f, 1e-4f);   // main glow at zoom 10
  EXPECT_NEAR(quad_width(detailed, 1), 2.2f, 1e-4f);   // main core
  EXPECT_NEAR(quad_width(detailed, 4), 3.96f, 1e-4f);  // branch glow
  EXPECT_NEAR(quad_width(detailed, 5), 0.4f * 3.96f, 1e-4f);
  EXPECT_EQ(detailed.vertices[0].a, 76);    // 0.3 at full life
  EXPECT_EQ(detailed.vertices[4].a, 255);   // core
  EXPECT_EQ(detailed.vertices[16].a, 55);   // 0.3 x 0.72
  EXPECT_EQ(detailed.vertices[20].a, 183);  // 0.72
  // Screen mapping: the first segment runs from the window centre to the right.
  EXPECT_FLOAT_EQ(detailed.vertices[0].x, 50.0f);
  EXPECT_FLOAT_EQ(detailed.vertices[1].x, 60.0f);

  MeshBatch plain = make_mesh_batch();
  draw_lightning_bolt(plain, camera, screen, path, branches, 0.075f, false);
  ASSERT_EQ(plain.vertices.size(), 4u * 2 * 2);
  EXPECT_EQ(plain.vertices[0].a, 38);  // half life: 0.15
  EXPECT_EQ(plain.vertices[4].a, 127);
}

TEST(DrawWorldPolyline, KeepsThicknessFloorsAtLowZoomAndNeedsTwoPoints) {
  const LogicalScreen screen{100.0f, 100.0f};
  MeshBatch batch = make_mesh_batch();
  draw_world_polyline(batch, {0.0f, 0.0f, 1.0f}, screen, Polyline{{0, 0}, {20, 0}}, 1.0f);
  ASSERT_EQ(batch.vertices.size(), 8u);
  EXPECT_NEAR(quad_width(batch, 0), 2.0f, 1e-4f);
  EXPECT_NEAR(quad_width(batch, 1), 1.0f, 1e-4f);
  batch.vertices.clear();
  batch.indices.clear();
  draw_world_polyline(batch, {0.0f, 0.0f, 1.0f}, screen, Polyline{{0, 0}}, 1.0f);
  EXPECT_TRUE(batch.vertices.empty());
}

}  // namespace
}  // namespace sorvane
