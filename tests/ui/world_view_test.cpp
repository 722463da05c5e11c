// The world view's own geometry: the world area for each canvas shape and the light-ray
// paths, whose alpha fades over the last second of life and whose width follows the zoom.
#include "ui/world_view.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

const LogicalScreen SCREEN{200.0f, 100.0f};

TEST(AppendWorldArea, FillsTheCanvasShapeAndDrawsItsEdge) {
  WorldBounds box;
  box.half_width = 5.0f;
  box.half_height = 4.0f;
  WorldBounds disc = box;
  disc.circular = true;
  WorldBounds infinite = box;
  infinite.infinite = true;
  struct Case {
    const char* what;
    WorldBounds bounds;
    std::size_t vertices;
    glm::vec2 first;  // first vertex of the fill
  };
  const Case cases[] = {
      // Box: one rectangle from the screen point of (-5, 4), then four edge bands.
      {"box", box, 4 + 16, {50.0f, 10.0f}},
      // Disc of radius 4 (the smaller half size): a 20-gon fan around the origin's screen
      // point and a 30-segment ring.
      {"disc", disc, 21 + 62, {100.0f, 50.0f}},
      {"infinite", infinite, 4, {0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    MeshBatch batch = make_mesh_batch();
    append_world_area(batch, {0.0f, 0.0f, 10.0f}, SCREEN, c.bounds);
    ASSERT_EQ(batch.vertices.size(), c.vertices) << c.what;
    EXPECT_FLOAT_EQ(batch.vertices[0].x, c.first.x) << c.what;
    EXPECT_FLOAT_EQ(batch.vertices[0].y, c.first.y) << c.what;
    EXPECT_EQ(batch.vertices[0].r, 51) << c.what;  // interior 0.20
  }
  MeshBatch disc_batch = make_mesh_batch();
  append_world_area(disc_batch, {0.0f, 0.0f, 10.0f}, SCREEN, disc);
  EXPECT_FLOAT_EQ(disc_batch.vertices[1].x, 140.0f);  // radius 40 px at rotation 0
  EXPECT_EQ(disc_batch.vertices.back().r, 127);       // edge 0.5
}

TEST(AppendRayPaths, FadeOverTheLastSecondAndScaleWithZoom) {
  struct Case {
    float zoom;
    float life;
    float width;
    uint8_t alpha;
  };
  const Case cases[] = {
      {10.0f, 2.0f, 2.5f, 204}, {10.0f, 0.5f, 2.5f, 102}, {2.0f, 1.0f, 1.8f, 204},
      {0.5f, 1.0f, 1.0f, 204},  {1.0f, -1.0f, 1.0f, 0},
  };
  for (const Case& c : cases) {
    MeshBatch batch = make_mesh_batch();
    const RayPath path{-1.0f, 0.0f, 1.0f, 0.0f, c.life};
    append_ray_paths(batch, {0.0f, 0.0f, c.zoom}, SCREEN, {&path, 1});
    ASSERT_EQ(batch.vertices.size(), 4u);
    EXPECT_NEAR(std::fabs(batch.vertices[0].y - batch.vertices[3].y), c.width, 1e-4f) << c.zoom;
    EXPECT_EQ(batch.vertices[0].a, c.alpha) << c.life;
    EXPECT_EQ(batch.vertices[0].g, 198);  // 0.78
  }
}

}  // namespace
}  // namespace sorvane
