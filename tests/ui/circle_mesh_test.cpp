// Discs as triangles: the circle tables, the side-count table, both vertex forms, and
// how batches are cut so that no draw call passes the index limit and no disc is split.
#include "ui/circle_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sorvane {
namespace {

using Indices = std::vector<uint16_t>;

TEST(CircleTables, HoldUnitPointsFansAndRingsForEverySideCount) {
  const CircleTables t = make_circle_tables();
  EXPECT_TRUE(t.circle_points[0].empty());
  EXPECT_TRUE(t.fan_indices[0].empty());
  EXPECT_TRUE(t.ring_indices[0].empty());
  EXPECT_EQ(t.fan_indices[3], (Indices{0, 1, 2, 0, 2, 3, 0, 3, 1}));
  EXPECT_EQ(t.ring_indices[3], (Indices{0, 2, 1, 1, 2, 3, 2, 4, 3, 3, 4, 5, 4, 0, 5, 5, 0, 1}));
  for (std::size_t n = 1; n <= 32; ++n) {
    ASSERT_EQ(t.circle_points[n].size(), n);
    EXPECT_EQ(t.fan_indices[n].size(), 3 * n);
    EXPECT_EQ(t.ring_indices[n].size(), 6 * n);
    EXPECT_EQ(t.circle_points[n][0], glm::vec2(1.0f, 0.0f));
    for (glm::vec2 p : t.circle_points[n]) EXPECT_NEAR(std::hypot(p.x, p.y), 1.0f, 1e-6f);
  }
  EXPECT_NEAR(t.circle_points[4][1].x, 0.0f, 1e-6f);
  EXPECT_NEAR(t.circle_points[4][1].y, 1.0f, 1e-6f);
}

TEST(PolygonSides, FollowDetailAndRadius) {
  struct Case {
    uint8_t detail;
    int sides[4];  // radius 1.9, 2, 3, 5
  };
  const Case cases[] = {{0, {6, 6, 10, 10}}, {1, {6, 10, 10, 20}}, {2, {8, 16, 16, 32}}, {7, {6, 10, 10, 20}}};
  const float radii[4] = {1.9f, 2.0f, 3.0f, 5.0f};
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(polygon_sides(c.detail, radii[i]), c.sides[i]) << int(c.detail) << " " << radii[i];
    }
  }
  EXPECT_EQ(polygon_sides(1, 4.99f), 10);
}

ParticleSprite sprite(bool outlined) {
  ParticleSprite s;
  s.outlined = outlined ? 1u : 0u;
  s.outline_width = 0.7f;
  s.outline_alpha = 0.42f;
  s.center = {30.0f, 40.0f};
  s.radius = 6.0f;
  s.fill = {1.0f, 0.5f, 0.0f, 0.25f};
  return s;
}

TEST(AppendCirclePoint, PutsOneVertexAtTheCentreWithDiscParameters) {
  MeshBatch batch = make_mesh_batch();
  append_circle_point(batch, sprite(false), 2);
  append_circle_point(batch, sprite(true), 2);
  ASSERT_EQ(batch.vertices.size(), 2u);
  EXPECT_EQ(batch.indices, (Indices{0, 1}));
  for (int i = 0; i < 2; ++i) {
    const MeshVertex& v = batch.vertices[static_cast<std::size_t>(i)];
    EXPECT_EQ(v.x, 30.0f);
    EXPECT_EQ(v.y, 40.0f);
    EXPECT_EQ((std::vector<int>{v.r, v.g, v.b, v.a}), (std::vector<int>{255, 127, 0, 63}));
    const bool outlined = i == 1;
    EXPECT_EQ(v.normal[0], 6.0f);
    EXPECT_EQ(v.normal[1], outlined ? 0.7f : 0.0f);
    EXPECT_EQ(v.normal[2], outlined ? 0.42f : 0.0f);
    EXPECT_EQ(v.normal[3], 2.0f);
  }
}

TEST(AppendCirclePolygon, FansTheDiscAndRingsTheOutline) {
  const CircleTables tables = make_circle_tables();
  MeshBatch batch = make_mesh_batch();
  batch.vertices.resize(5);  // something already in the batch: indices must be offset
  append_circle_polygon(batch, tables, sprite(true), 1);  // radius 6, Balanced: 20 sides
  ASSERT_EQ(batch.vertices.size(), 5u + 1 + 20 + 40);
  ASSERT_EQ(batch.indices.size(), 9u * 20);
  const MeshVertex& centre = batch.vertices[5];
  EXPECT_EQ(centre.x, 30.0f);
  EXPECT_EQ(centre.y, 40.0f);
  EXPECT_EQ(centre.a, 63);
  EXPECT_EQ(batch.vertices[6].x, 36.0f);  // first ring point at angle 0
  EXPECT_EQ(batch.indices[0], 5);
  EXPECT_EQ(batch.indices[1], 6);
  // Ring vertices: inner at the disc edge, outer one outline width further, outline colour.
  const MeshVertex& inner = batch.vertices[26];
  const MeshVertex& outer = batch.vertices[27];
  EXPECT_EQ(inner.x, 36.0f);
  EXPECT_FLOAT_EQ(outer.x, 36.7f);
  EXPECT_EQ((std::vector<int>{outer.r, outer.g, outer.b, outer.a}), (std::vector<int>{173, 181, 193, 107}));
  EXPECT_EQ(batch.indices[60], 26);

  MeshBatch plain = make_mesh_batch();
  append_circle_polygon(plain, tables, sprite(false), 0);  // Fast, radius 6: 10 sides, no ring
  EXPECT_EQ(plain.vertices.size(), 11u);
  EXPECT_EQ(plain.indices.size(), 30u);
}

// Records the size of every batch handed to the window and checks its indices.
struct DrawLog {
  std::vector<std::size_t> index_counts;
};
void record(void* context, const MeshBatch& batch) {
  static_cast<DrawLog*>(context)->index_counts.push_back(batch.indices.size());
  for (uint16_t i : batch.indices) ASSERT_LT(i, batch.vertices.size());
}

std::vector<std::size_t> repeated(std::size_t count, std::size_t value) {
  return std::vector<std::size_t>(count, value);
}
std::vector<std::size_t> joined(std::initializer_list<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(AppendSpriteLayers, CutsBatchesBeforeTheIndexLimitWithoutSplittingADisc) {
  const CircleTables tables = make_circle_tables();
  SpriteLayers layers;
  layers[0].assign(1000, sprite(false));
  layers[2].assign(1000, sprite(true));
  struct Case {
    bool points;
    std::vector<std::size_t> want;
  };
  // Points: one index each. Polygons at radius 6 (20 sides) take 60 indices plain
  // and 180 outlined: 13 batches of 75 plain discs, then the last 25 plain discs (1500)
  // with the 16 outlined ones that still fit (4380), then batches of 25 outlined discs,
  // and the last 9 (1620).
  const Case cases[] = {
      {true, {2000}},
      {false, joined({repeated(13, 4500), {4380}, repeated(39, 4500), {1620}})},
  };
  for (const Case& c : cases) {
    MeshBatch batch = make_mesh_batch();
    DrawLog log;
    batch.draw = &record;
    batch.draw_context = &log;
    append_sprite_layers(batch, tables, layers, c.points, 1);
    submit_batch(batch);
    EXPECT_EQ(log.index_counts, c.want) << (c.points ? "points" : "polygons");
    EXPECT_TRUE(batch.indices.empty());
    EXPECT_TRUE(batch.vertices.empty());
    EXPECT_GE(batch.indices.capacity(), MESH_BATCH_INDICES);
  }
}

}  // namespace
}  // namespace sorvane
