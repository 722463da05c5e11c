// Selection and paste rectangles are drawn from any pair of world corners with a 1-pixel
// minimum; the brush outline rings the pointer in the tool's colour at alpha 0.72.
#include "ui/world_overlays.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

const Camera CAMERA{0.0f, 0.0f, 10.0f};
const LogicalScreen SCREEN{100.0f, 100.0f};

TEST(WorldRectOverlay, SpansTheCornersOnScreenWithAOnePixelMinimum) {
  struct Case {
    glm::vec2 a, b;
    glm::vec2 min, max;  // screen extent of the fill
  };
  const Case cases[] = {
      {{1.0f, 1.0f}, {-1.0f, -1.0f}, {40.0f, 40.0f}, {60.0f, 60.0f}},
      {{-1.0f, -1.0f}, {1.0f, 1.0f}, {40.0f, 40.0f}, {60.0f, 60.0f}},
      {{2.0f, 0.0f}, {2.0f, 0.0f}, {70.0f, 50.0f}, {71.0f, 51.0f}},
  };
  for (const Case& c : cases) {
    MeshBatch batch = make_mesh_batch();
    append_world_rect_overlay(batch, CAMERA, SCREEN, c.a, c.b, SELECTION_FILL, SELECTION_OUTLINE);
    ASSERT_GE(batch.vertices.size(), 4u);
    EXPECT_FLOAT_EQ(batch.vertices[0].x, c.min.x);
    EXPECT_FLOAT_EQ(batch.vertices[0].y, c.min.y);
    EXPECT_FLOAT_EQ(batch.vertices[2].x, c.max.x);
    EXPECT_FLOAT_EQ(batch.vertices[2].y, c.max.y);
    EXPECT_EQ(batch.vertices[0].a, 15);                    // 0.06 fill
    EXPECT_EQ(batch.vertices.back().a, 229);               // 0.9 outline
  }
}

TEST(BrushOutline, RingsThePointAtTheBrushRadius) {
  MeshBatch batch = make_mesh_batch();
  append_brush_outline(batch, CAMERA, SCREEN, {1.0f, -1.0f}, 3.5f, {0.2f, 0.4f, 0.6f, 1.0f});
  ASSERT_EQ(batch.vertices.size(), 62u);
  for (std::size_t i = 0; i < batch.vertices.size(); ++i) {
    const MeshVertex& v = batch.vertices[i];
    EXPECT_NEAR(std::hypot(v.x - 60.0f, v.y - 60.0f), i % 2 == 0 ? 34.25f : 35.75f, 1e-3f);
    EXPECT_EQ(v.a, 183);
    EXPECT_EQ(v.b, 153);
  }
}

}  // namespace
}  // namespace sorvane
