// The narrow phase on the CPU back end: the launch sequence of one step over small scenes
// (closed-form route, deferred route, composites, capacity), the planning kernel, and the
// polygonal contact run directly over hand-made deferred items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include <glm/glm.hpp>

#include "kernel_harness.h"

namespace tarvik_test {
namespace {

const char* kModule = "broad_phase::narrow_phase";
constexpr uint32_t kSentinel = 0xA5A5A5A5u;

uint32_t groups_for(uint32_t n) { return (n + 63) / 64; }

// One environment of colliders and candidate pairs, and every buffer the five launched
// kernels bind.
struct Scene {
  std::vector<GpuShape> shapes;
  std::vector<GpuPose> poses;
  std::vector<uint32_t> body;
  std::vector<GpuColliderMaterial> materials;
  std::vector<glm::vec2> vertices{glm::vec2(0.0f)};
  std::vector<uint32_t> indices{0u};
  std::vector<ColliderPair> pairs;
  uint32_t capacity = 8;
  GpuSimParams params = default_params();

  std::vector<uint32_t> pair_counter{0}, deferred_counter{kSentinel}, sort_count{0};
  GpuContactCounts counts{};
  DispatchIndirectArgs manifold_args{}, deferred_args{}, env_args{};
  std::vector<GpuDeferredPair> items;
  std::vector<GpuContactManifold> manifolds;
  std::vector<uint32_t> order;

  uint32_t add(GpuShape s, GpuPose p, uint32_t b) {
    shapes.push_back(s);
    poses.push_back(p);
    body.push_back(b);
    materials.push_back({0.5f, 0.0f, 0u, 0u});
    return uint32_t(shapes.size() - 1);
  }

  GpuStateCounts state() const {
    GpuStateCounts s{};
    s.env_count = 1;
    s.capacity = uint32_t(shapes.size());
    s.active_colliders = uint32_t(shapes.size());
    s.active_bodies = uint32_t(shapes.size());
    s.pair_capacity = capacity;
    return s;
  }

  void run() {
    GpuStateCounts st = state();
    items.assign(capacity, GpuDeferredPair{});
    manifolds.assign(2 * capacity, GpuContactManifold{});
    for (auto& m : manifolds) m.point_count = kSentinel;
    order.resize(capacity);
    for (uint32_t i = 0; i < capacity; ++i) order[i] = i;
    pair_counter[0] = uint32_t(pairs.size());
    if (pairs.size() < capacity) pairs.resize(capacity, ColliderPair{0, 0});

    Launch(kModule, "gpu_reset_narrow_phase").bind(0, 0, deferred_counter).run(1);
    Launch(kModule, "gpu_narrow_phase_shape_shape_deferred")
        .bind(0, 0, pairs).bind(0, 1, pair_counter).bind(0, 2, poses).bind(0, 3, shapes)
        .bind(0, 4, items).bind(0, 5, deferred_counter).uniform(0, 6, st).uniform(0, 7, params)
        .bind(1, 0, vertices).bind(1, 1, indices)
        .run(groups_for(std::min(pair_counter[0], capacity)));
    Launch(kModule, "gpu_contact_plan")
        .bind(0, 0, pair_counter).bind(0, 1, deferred_counter).bind_one(0, 2, counts)
        .bind(0, 3, sort_count).bind_one(0, 4, manifold_args).bind_one(0, 5, deferred_args)
        .bind_one(0, 6, env_args).uniform(0, 7, st)
        .run(1);
    Launch(kModule, "gpu_narrow_phase_shape_shape")
        .bind(0, 0, pairs).uniform(0, 1, counts).bind(0, 2, poses).bind(0, 3, shapes)
        .bind(0, 4, manifolds).bind(0, 5, body).bind(0, 6, materials).uniform(0, 7, params)
        .run(groups_for(counts.first));
    Launch(kModule, "gpu_narrow_phase_pfm_pfm")
        .bind(0, 0, manifolds).bind(0, 1, items).bind(0, 2, order).uniform(0, 3, counts)
        .bind(0, 4, vertices).bind(0, 6, body).bind(0, 7, materials).uniform(0, 8, params)
        .run(deferred_args.x);
  }
};

void expect_point(const GpuContactPoint& p, glm::vec2 at, float dist) {
  EXPECT_NEAR(p.point.x, at.x, 1e-5f);
  EXPECT_NEAR(p.point.y, at.y, 1e-5f);
  EXPECT_NEAR(p.dist, dist, 1e-5f);
  EXPECT_EQ(p.id, 0u);
}

TEST(NarrowPhase, BallBallContactKeepsOnlyPointsWithinPrediction) {
  struct Case {
    const char* what;
    float distance;
    uint32_t points;
    float dist;
  } cases[] = {
      {"penetrating by 0.01", 1.99f, 1, -0.01f},
      {"gap 0.01 below the prediction distance", 2.01f, 1, 0.01f},
      {"gap 0.03 beyond the prediction distance", 2.03f, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    s.add(ball(1.0f), pose(3.0f, 1.0f), 0);
    s.add(ball(1.0f), pose(3.0f + c.distance, 1.0f), 1);
    s.pairs = {{0, 1}};
    s.run();
    EXPECT_EQ(s.counts.total, 1u);
    const GpuContactManifold& m = s.manifolds[0];
    ASSERT_EQ(m.point_count, c.points);
    if (c.points == 0) continue;
    expect_point(m.points[0], {1.0f, 0.0f}, c.dist);  // on ball 1's surface, toward ball 2
    EXPECT_NEAR(m.normal.x, 1.0f, 1e-6f);
    EXPECT_NEAR(m.normal.y, 0.0f, 1e-6f);
    EXPECT_EQ(m.colliders.first, 0u);
    EXPECT_EQ(m.colliders.second, 1u);
    EXPECT_EQ(m.bodies[0], 0u);
    EXPECT_EQ(m.bodies[1], 1u);
  }
}

TEST(NarrowPhase, CoincidentBallsPushApartAlongY) {
  Scene s;
  s.add(ball(0.5f), pose(0, 0), 0);
  s.add(ball(0.25f), pose(0, 0), 1);
  s.pairs = {{0, 1}};
  s.run();
  ASSERT_EQ(s.manifolds[0].point_count, 1u);
  expect_point(s.manifolds[0].points[0], {0.0f, 0.5f}, -0.75f);
  EXPECT_EQ(s.manifolds[0].normal, glm::vec2(0.0f, 1.0f));
}

TEST(NarrowPhase, CollidersOfOneBodyGetNoContact) {
  Scene s;
  s.add(ball(1.0f), pose(0, 0), 4);
  s.add(ball(1.0f), pose(1, 0), 4);
  s.pairs = {{0, 1}};
  s.run();
  EXPECT_EQ(s.manifolds[0].point_count, 0u);
}

TEST(NarrowPhase, OverlappingSquaresGiveTwoClippedPoints) {
  Scene s;
  s.add(cuboid(0.5f, 0.5f), pose(0, 0), 0);
  s.add(cuboid(0.5f, 0.5f), pose(0.9f, 0), 1);
  s.add(cuboid(0.5f, 0.5f), pose(-5.0f, 0), 2);
  s.add(cuboid(0.5f, 0.5f), pose(-3.9f, 0), 3);  // 0.1 apart: beyond the prediction distance
  s.pairs = {{0, 1}, {2, 3}};
  s.run();
  const GpuContactManifold& m = s.manifolds[0];
  ASSERT_EQ(m.point_count, 2u);
  expect_point(m.points[0], {0.5f, -0.5f}, -0.1f);
  expect_point(m.points[1], {0.5f, 0.5f}, -0.1f);
  EXPECT_NEAR(m.normal.x, 1.0f, 1e-6f);
  EXPECT_EQ(s.manifolds[1].point_count, 0u);
}

TEST(NarrowPhase, RotatedBoxRestingOnFloorTouchesWithItsCorner) {
  Scene s;
  s.add(cuboid(5.0f, 0.5f), pose(0, 0), 0);
  // A unit square turned 45 degrees, its lowest corner 0.05 into the floor's top face.
  float h = 0.5f * std::sqrt(2.0f);
  s.add(cuboid(0.5f, 0.5f), pose(1.0f, 0.5f + h - 0.05f, 0.7853982f), 1);
  s.pairs = {{0, 1}};
  s.run();
  const GpuContactManifold& m = s.manifolds[0];
  ASSERT_GE(m.point_count, 1u);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-5f);
  float deepest = m.points[0].dist;
  if (m.point_count == 2) deepest = std::min(deepest, m.points[1].dist);
  EXPECT_NEAR(deepest, -0.05f, 1e-4f);
}

TEST(NarrowPhase, BallAgainstCuboidFromEitherSide) {
  // Unit cuboid (h = 1) at the origin, ball of radius 0.3 whose centre is inside at (0.9, 0.2):
  // the projection leaves along x.
  struct Case {
    const char* what;
    bool ball_first;
    glm::vec2 normal, point;
  } cases[] = {
      {"cuboid first", false, {1.0f, 0.0f}, {1.0f, 0.2f}},
      {"ball first", true, {-1.0f, 0.0f}, {-0.3f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    if (c.ball_first) {
      s.add(ball(0.3f), pose(0.9f, 0.2f), 0);
      s.add(cuboid(1.0f, 1.0f), pose(0, 0), 1);
    } else {
      s.add(cuboid(1.0f, 1.0f), pose(0, 0), 0);
      s.add(ball(0.3f), pose(0.9f, 0.2f), 1);
    }
    s.pairs = {{0, 1}};
    s.run();
    const GpuContactManifold& m = s.manifolds[0];
    ASSERT_EQ(m.point_count, 1u);
    EXPECT_NEAR(m.normal.x, c.normal.x, 1e-6f);
    EXPECT_NEAR(m.normal.y, c.normal.y, 1e-6f);
    expect_point(m.points[0], c.point, -0.4f);
  }
}

TEST(NarrowPhase, BallCentredOnACapsuleAxisLeavesAlongTheSegmentNormal) {
  Scene s;
  s.add(capsule({-1.0f, 0.0f}, {1.0f, 0.0f}, 0.25f), pose(0, 0), 0);
  s.add(ball(0.5f), pose(0.0f, 0.0f), 1);  // exactly on the segment
  s.pairs = {{0, 1}};
  s.run();
  const GpuContactManifold& m = s.manifolds[0];
  ASSERT_EQ(m.point_count, 1u);
  // The centre counts as inside: the projection leaves along (ab.y, -ab.x) to (0, -0.25),
  // and the normal is reversed toward it.
  EXPECT_NEAR(m.normal.x, 0.0f, 1e-6f);
  EXPECT_NEAR(m.normal.y, -1.0f, 1e-6f);
  expect_point(m.points[0], {0.0f, -0.25f}, -0.75f);
}

TEST(NarrowPhase, CombinesMaterialsByTheLargerRule) {
  struct Case {
    const char* what;
    GpuColliderMaterial a, b;
    float friction, restitution;
  } cases[] = {
      {"product and maximum: maximum", {0.2f, 0.1f, 2, 3}, {0.6f, 0.4f, 3, 2}, 0.6f, 0.4f},
      {"average and unknown rule 7: average", {0.2f, 0.1f, 0, 7}, {0.6f, 0.5f, 7, 0}, 0.4f, 0.3f},
      {"minimum takes the absolute value", {-0.5f, 0.9f, 1, 4}, {0.3f, 0.3f, 0, 0}, 0.5f, 1.0f},
      {"minimum ignores a NaN", {NAN, 0.0f, 1, 2}, {0.3f, 0.7f, 1, 0}, 0.3f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    s.add(ball(1.0f), pose(0, 0), 0);
    s.add(ball(1.0f), pose(1.9f, 0), 1);
    s.materials = {c.a, c.b};
    s.pairs = {{0, 1}};
    s.run();
    ASSERT_EQ(s.manifolds[0].point_count, 1u);
    EXPECT_FLOAT_EQ(s.manifolds[0].friction, c.friction);
    EXPECT_FLOAT_EQ(s.manifolds[0].restitution, c.restitution);
  }
}

// The native form works on pairs four at a time, two balls of two bodies side by side and
// every other pair on its own; a launch's tail of fewer than four goes pair by pair. So each
// manifold of a long launch must hold, to the bit, what a launch of its pair alone writes:
// pairs just inside and just outside the prediction distance, turned colliders, coincident
// centres (the normal's special case), a NaN position, colliders of one body, and cuboids
// beside balls in various lanes.
TEST(NarrowPhase, ManifoldsOfManyPairsMatchEachPairAloneToTheBit) {
  Scene all;
  std::mt19937 rng(35);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<uint32_t> kinds;  // 0 two balls, 1 coincident balls, 2 one body, 3 NaN, 4 cuboid first,
                                // 5 cuboid second, 6 two cuboids
  for (uint32_t j = 0; j < 71; ++j) kinds.push_back(j % 9 == 4 ? 1 + (j / 9) % 6 : 0);
  for (uint32_t j = 0; j < kinds.size(); ++j) {
    const uint32_t kind = kinds[j];
    const float r1 = 0.3f + 0.3f * unit(rng);
    const float r2 = 0.3f + 0.3f * unit(rng);
    const float along = 6.2831853f * unit(rng);
    // Gaps of -0.05 .. 0.05 about the default prediction distance (0.02).
    const float gap = kind == 1 ? -(r1 + r2) : -0.05f + 0.1f * unit(rng);
    const glm::vec2 at(10.0f * unit(rng) - 5.0f, 10.0f * unit(rng) - 5.0f);
    glm::vec2 other = at + (r1 + r2 + gap) * glm::vec2(std::cos(along), std::sin(along));
    if (kind == 1) other = at;
    if (kind == 3) other.x = NAN;
    const GpuShape s1 = kind == 4 || kind == 6 ? cuboid(r1, r2) : ball(r1);
    const GpuShape s2 = kind == 5 || kind == 6 ? cuboid(r2, r1) : ball(r2);
    const uint32_t c1 = all.add(s1, pose(at.x, at.y, along * 1.7f), 2 * j);
    const uint32_t c2 = all.add(s2, pose(other.x, other.y, along * 0.3f), kind == 2 ? 2 * j : 2 * j + 1);
    all.materials[c1] = {unit(rng), unit(rng), j % 5, (j + 2) % 5};
    all.materials[c2] = {unit(rng) - 0.5f, unit(rng), (j + 1) % 5, j % 5};
    all.pairs.push_back({c1, c2});
  }
  all.capacity = uint32_t(all.pairs.size());
  all.run();
  ASSERT_EQ(all.counts.first, all.capacity);
  uint32_t touching = 0;
  for (uint32_t j = 0; j < all.capacity; ++j) {
    SCOPED_TRACE("pair " + std::to_string(j) + " of kind " + std::to_string(kinds[j]));
    Scene alone = all;
    alone.pairs = {all.pairs[j]};
    alone.capacity = 1;
    alone.run();
    touching += all.manifolds[j].point_count != 0u ? 1u : 0u;
    EXPECT_EQ(std::memcmp(&all.manifolds[j], &alone.manifolds[0], sizeof(GpuContactManifold)), 0);
  }
  // Both outcomes of the prediction test are well represented.
  EXPECT_GT(touching, all.capacity / 4);
  EXPECT_LT(touching, all.capacity * 3 / 4);
}

TEST(NarrowPhase, ContactPlanClampsCountsAndWritesDispatchArguments) {
  struct Case {
    const char* what;
    uint32_t pairs, deferred, capacity;
    GpuContactCounts counts;
    DispatchIndirectArgs manifold, deferred_args, env;
  } cases[] = {
      {"nothing found", 0, 0, 100, {0, 0, 0}, {0, 1, 1}, {0, 1, 1}, {0, 3, 1}},
      {"64 pairs fill one workgroup", 64, 0, 100, {64, 64, 0}, {1, 1, 1}, {0, 1, 1}, {7, 3, 1}},
      {"65 pairs need two", 65, 1, 100, {66, 65, 1}, {2, 1, 1}, {1, 1, 1}, {7, 3, 1}},
      {"both counters past the capacity", 150, 170, 100, {200, 100, 100}, {4, 1, 1}, {2, 1, 1}, {7, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> pairs{c.pairs}, deferred{c.deferred}, sort_count{kSentinel};
    GpuContactCounts counts{};
    DispatchIndirectArgs args[3]{};
    GpuStateCounts st{};
    st.env_count = 3;
    st.pair_capacity = c.capacity;
    st.deferred_sort_groups = 7;
    Launch(kModule, "gpu_contact_plan")
        .bind(0, 0, pairs).bind(0, 1, deferred).bind_one(0, 2, counts).bind(0, 3, sort_count)
        .bind_one(0, 4, args[0]).bind_one(0, 5, args[1]).bind_one(0, 6, args[2]).uniform(0, 7, st)
        .run(1);
    EXPECT_EQ(counts.total, c.counts.total);
    EXPECT_EQ(counts.first, c.counts.first);
    EXPECT_EQ(counts.second, c.counts.second);
    EXPECT_EQ(sort_count[0], c.counts.second);
    const DispatchIndirectArgs* want[3] = {&c.manifold, &c.deferred_args, &c.env};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(args[k].x, want[k]->x) << "argument set " << k;
      EXPECT_EQ(args[k].y, want[k]->y) << "argument set " << k;
      EXPECT_EQ(args[k].z, want[k]->z) << "argument set " << k;
    }
    EXPECT_EQ(pairs[0], c.pairs);  // counters stay readable for the host
    EXPECT_EQ(deferred[0], c.deferred);
  }
}

// A square of half extent h centred at the origin, as polygon vertices.
uint32_t add_square_vertices(Scene& s, float h) {
  uint32_t first = uint32_t(s.vertices.size());
  s.vertices.insert(s.vertices.end(), {{-h, -h}, {h, -h}, {h, h}, {-h, h}});
  return first;
}

TEST(NarrowPhase, BallAgainstPolygonGoesTheDeferredRoute) {
  Scene s;
  uint32_t v = add_square_vertices(s, 1.0f);
  s.add(ball(0.5f), pose(0.0f, 1.49f), 0);
  s.add(convex_polygon(v, v + 4), pose(0, 0), 1);
  s.pairs = {{0, 1}};
  s.run();
  ASSERT_EQ(s.counts.first, 1u);
  ASSERT_EQ(s.counts.second, 1u);
  EXPECT_EQ(s.manifolds[0].point_count, 0u);  // the pair's own slot stays empty
  const GpuDeferredPair& item = s.items[0];
  EXPECT_EQ(item.border_radius1, 0.5f);  // the ball became a point core with its radius
  EXPECT_EQ(item.border_radius2, 0.0f);
  EXPECT_EQ(item.pair_index, 0u);
  const GpuContactManifold& m = s.manifolds[1];
  ASSERT_EQ(m.point_count, 2u);  // a point core clipped against an edge: two equal points
  EXPECT_EQ(m.colliders.first, 0u);
  EXPECT_NEAR(m.normal.y, -1.0f, 1e-5f);
  for (int k = 0; k < 2; ++k) expect_point(m.points[k], {0.0f, -0.5f}, -0.01f);
}

TEST(NarrowPhase, PolygonAgainstMeshPutsTheMeshFirst) {
  Scene s;
  uint32_t sq = add_square_vertices(s, 0.5f);
  // A one-triangle mesh: one leaf node box, then the vertices; indices: the node, then the
  // triangle.
  uint32_t vbase = uint32_t(s.vertices.size());
  s.vertices.insert(s.vertices.end(), {{-2, -2}, {2, 0}, {-2, 0}, {0, -2}, {2, 0}});
  uint32_t ibase = uint32_t(s.indices.size());
  s.indices.insert(s.indices.end(), {0xFFFFFFFFu, 1u, 0u, 0u, 1u, 2u});
  GpuShape mesh{};
  uint32_t words[3] = {vbase, ibase, 1u};
  std::memcpy(&mesh.a, words, sizeof words);
  mesh.a.w = tag_bits(SHAPE_TRIMESH);
  mesh.b = {-2, -2, 0, 0};
  mesh.c = {2, 0, 0, 0};
  s.add(convex_polygon(sq, sq + 4), pose(0.25f, 0.45f), 0);
  s.add(mesh, pose(0, 0), 1);
  s.pairs = {{0, 1}};
  s.run();
  ASSERT_EQ(s.counts.second, 1u);
  const GpuDeferredPair& item = s.items[0];
  EXPECT_EQ(item.colliders.first, 1u);
  EXPECT_EQ(item.colliders.second, 0u);
  EXPECT_NEAR(item.pose12.translation.x, 0.25f, 1e-6f);  // the polygon in the mesh's frame
  EXPECT_NEAR(item.pose12.translation.y, 0.45f, 1e-6f);
  const GpuContactManifold& m = s.manifolds[1];
  ASSERT_EQ(m.point_count, 2u);
  EXPECT_EQ(m.colliders.first, 1u);
  EXPECT_NEAR(m.normal.x, 0.0f, 1e-5f);
  EXPECT_NEAR(m.normal.y, 1.0f, 1e-5f);
  EXPECT_NEAR(m.points[0].dist, -0.05f, 1e-5f);
  EXPECT_NEAR(m.points[1].dist, -0.05f, 1e-5f);
  EXPECT_NEAR(std::abs(m.points[0].point.x - m.points[1].point.x), 1.0f, 1e-5f);
}

// A polyline of two segments along y = 0 (x from -2 to 0, and 0 to 2): a root over two
// inner nodes, each over one leaf, so that a query box can skip a segment.
GpuShape add_polyline(Scene& s) {
  uint32_t vbase = uint32_t(s.vertices.size());
  s.vertices.insert(s.vertices.end(), {{-2, 0}, {2, 0}, {-2, 0}, {0, 0}, {-2, 0}, {0, 0},
                                       {0, 0}, {2, 0}, {0, 0}, {2, 0},  // node boxes
                                       {-2, 0}, {0, 0}, {2, 0}});       // vertices
  uint32_t ibase = uint32_t(s.indices.size());
  const uint32_t leaf = 0xFFFFFFFFu;
  s.indices.insert(s.indices.end(), {1u, 5u, 0u, 2u, 3u, 0u, leaf, 3u, 0u, 4u, 5u, 0u, leaf, 5u, 1u,
                                     0u, 1u, 1u, 2u});
  GpuShape line{};
  uint32_t words[3] = {vbase, ibase, 5u};
  std::memcpy(&line.a, words, sizeof words);
  line.a.w = tag_bits(SHAPE_POLYLINE);
  line.b = {-2, 0, 0, 0};
  line.c = {2, 0, 0, 0};
  return line;
}

TEST(NarrowPhase, BallOnPolylineTouchesWithinTheSegmentBorder) {
  struct Case {
    const char* what;
    float height;
    uint32_t items;  // the right segment only: the left one's node box is out of reach
    float dist;
  } cases[] = {
      {"surface 0.41 above the segment", 0.91f, 1, 0.01f},
      {"surface 0.43 above the segment", 0.93f, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    s.add(add_polyline(s), pose(0, 0), 0);
    s.add(ball(0.5f), pose(1.0f, c.height), 1);
    s.pairs = {{0, 1}};
    s.run();
    ASSERT_EQ(s.counts.second, c.items);
    if (c.items == 0) continue;
    EXPECT_EQ(s.items[0].border_radius1, 0.4f);
    const GpuContactManifold& m = s.manifolds[1];
    ASSERT_EQ(m.point_count, 2u);
    EXPECT_NEAR(m.normal.y, 1.0f, 1e-5f);
    for (int k = 0; k < 2; ++k) expect_point(m.points[k], {1.0f, 0.4f}, c.dist);
  }
}

TEST(NarrowPhase, DeferredItemsPastTheCapacityAreCountedButNotWritten) {
  // One candidate pair, but a ball wide enough to reach both segments of the polyline:
  // two deferred items for one slot.
  Scene s;
  s.capacity = 1;
  s.add(add_polyline(s), pose(0, 0), 0);
  s.add(ball(1.5f), pose(0.0f, 1.0f), 1);
  s.pairs = {{0, 1}};
  s.run();
  EXPECT_EQ(s.deferred_counter[0], 2u);  // the host reads the full count back
  EXPECT_EQ(s.counts.second, 1u);
  EXPECT_EQ(s.counts.total, 2u);
  EXPECT_EQ(s.items[0].colliders.first, 0u);
  EXPECT_EQ(s.manifolds[1].point_count, 2u);
}

// The polygonal contact run directly on deferred items.
struct PfmRun {
  std::vector<GpuDeferredPair> items;
  std::vector<GpuContactManifold> manifolds;
  std::vector<glm::vec2> vertices{glm::vec2(0.0f)};

  void run() {
    uint32_t n = uint32_t(items.size());
    std::vector<uint32_t> order(n), body(2 * n);
    std::vector<GpuColliderMaterial> materials(2 * n, GpuColliderMaterial{0.5f, 0.0f, 0, 0});
    for (uint32_t j = 0; j < n; ++j) {
      order[j] = j;
      items[j].colliders = {2 * j, 2 * j + 1};
      body[2 * j] = 2 * j;
      body[2 * j + 1] = 2 * j + 1;
    }
    manifolds.assign(n, GpuContactManifold{});
    GpuContactCounts counts{n, 0, n};
    GpuSimParams params = default_params();
    Launch(kModule, "gpu_narrow_phase_pfm_pfm")
        .bind(0, 0, manifolds).bind(0, 1, items).bind(0, 2, order).uniform(0, 3, counts)
        .bind(0, 4, vertices).bind(0, 6, body).bind(0, 7, materials).uniform(0, 8, params)
        .run(1);
  }
};

GpuDeferredPair item(GpuShape c1, float r1, GpuShape c2, float r2, GpuPose p12) {
  GpuDeferredPair d{};
  d.shape1 = c1;
  d.shape2 = c2;
  d.border_radius1 = r1;
  d.border_radius2 = r2;
  d.pose12 = p12;
  return d;
}

TEST(PolygonalContact, SegmentAndPointCores) {
  GpuShape segment = capsule({-1, 0}, {1, 0}, 0.0f);
  GpuShape point = capsule({0, 0}, {0, 0}, 0.0f);
  struct Case {
    const char* what;
    float r1, r2, height;
    uint32_t points;
    glm::vec2 at;
    float dist;
  } cases[] = {
      {"ball 0.51 from a bare segment", 0.0f, 0.5f, 0.51f, 2, {0.3f, 0.0f}, 0.01f},
      {"ball 0.7 from a bare segment", 0.0f, 0.5f, 0.7f, 0, {}, 0.0f},
      {"ball 0.9 from a polyline segment", 0.4f, 0.5f, 0.9f, 2, {0.3f, 0.4f}, 0.0f},
      {"ball penetrating a bare segment", 0.0f, 0.5f, 0.3f, 2, {0.3f, 0.0f}, -0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PfmRun r;
    r.items = {item(segment, c.r1, point, c.r2, pose(0.3f, c.height))};
    r.run();
    const GpuContactManifold& m = r.manifolds[0];
    ASSERT_EQ(m.point_count, c.points);
    if (c.points == 0) continue;
    EXPECT_NEAR(m.normal.y, 1.0f, 1e-5f);
    for (int k = 0; k < 2; ++k) expect_point(m.points[k], c.at, c.dist);
  }
}

TEST(PolygonalContact, OverlappingPolygonsFindThePenetrationDepth) {
  PfmRun r;
  r.vertices = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
  GpuShape sq = convex_polygon(0, 4);
  struct Case {
    const char* what;
    GpuPose p12;
    glm::vec2 normal;
    float depth;
  } cases[] = {
      {"side by side, 0.1 deep", pose(0.9f, 0.1f), {1, 0}, -0.1f},
      {"stacked, 0.2 deep", pose(-0.1f, -0.8f), {0, -1}, -0.2f},
      {"deep overlap", pose(0.3f, 0.05f), {1, 0}, -0.7f},
  };
  for (const Case& c : cases) r.items.push_back(item(sq, 0.0f, sq, 0.0f, c.p12));
  r.run();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].what);
    const GpuContactManifold& m = r.manifolds[k];
    ASSERT_EQ(m.point_count, 2u);
    EXPECT_NEAR(m.normal.x, cases[k].normal.x, 1e-5f);
    EXPECT_NEAR(m.normal.y, cases[k].normal.y, 1e-5f);
    EXPECT_NEAR(m.points[0].dist, cases[k].depth, 1e-5f);
    EXPECT_NEAR(m.points[1].dist, cases[k].depth, 1e-5f);
  }
}

TEST(PolygonalContact, CoresTouchingAtOneVertexEachMeetAtDistanceZero) {
  // Both support points along the start direction are the shared vertex, so the search
  // starts from a zero difference and turns a direction around that vertex.
  PfmRun r;
  GpuShape left{{0, 0, 0, tag_bits(SHAPE_TRIANGLE)}, {-1, 1, 0, 0}, {-1, -1, 0, 0}};
  GpuShape right{{0, 0, 0, tag_bits(SHAPE_TRIANGLE)}, {1, -1, 0, 0}, {1, 1, 0, 0}};
  r.items = {item(left, 0.0f, right, 0.0f, pose(0, 0))};
  r.run();
  const GpuContactManifold& m = r.manifolds[0];
  ASSERT_GE(m.point_count, 1u);
  EXPECT_NEAR(glm::length(m.normal), 1.0f, 1e-5f);
  float nearest = m.points[0].dist;
  if (m.point_count == 2) nearest = std::min(nearest, m.points[1].dist);
  EXPECT_NEAR(nearest, 0.0f, 1e-5f);
}

TEST(PolygonalContact, SeparatedTrianglesBeyondPredictionGiveNothing) {
  PfmRun r;
  GpuShape tri{{0, 0, 0, tag_bits(SHAPE_TRIANGLE)}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  r.items = {item(tri, 0.0f, tri, 0.0f, pose(0.0f, 1.05f)),
             item(tri, 0.0f, tri, 0.0f, pose(0.0f, 1.01f))};
  r.run();
  EXPECT_EQ(r.manifolds[0].point_count, 0u);
  ASSERT_GE(r.manifolds[1].point_count, 1u);
  EXPECT_NEAR(r.manifolds[1].points[0].dist, 0.01f, 1e-5f);
}

}  // namespace
}  // namespace tarvik_test
