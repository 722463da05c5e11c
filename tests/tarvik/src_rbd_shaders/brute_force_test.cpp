// Brute-force broad phase: shape boxes, pair filters and margins, capacity overflow, and
// the two pair-list kernels around every pair search.
#include <gtest/gtest.h>

#include "broad_phase_scene.h"

namespace tarvik_test {
namespace {

// The small tolerance absorbs rounding in the rotated corners; the test of the box layout further
// down compares exactly.
void expect_box(const gpu::GpuAabb& box, glm::vec2 lo, glm::vec2 hi) {
  EXPECT_NEAR(box.mins.x, lo.x, 1e-6f);
  EXPECT_NEAR(box.mins.y, lo.y, 1e-6f);
  EXPECT_NEAR(box.maxs.x, hi.x, 1e-6f);
  EXPECT_NEAR(box.maxs.y, hi.y, 1e-6f);
}

TEST(BruteForceBoxes, EveryShapeTagUnderItsPose) {
  gpu::GpuShape polygon = shape_with_tag(gpu::SHAPE_CONVEX_POLYGON);
  polygon.a.x = std::bit_cast<float>(1u);  // vertex slots 1 .. 3; slot 0 lies far away
  // The range is half-open, so 4 is one past the last vertex of the polygon.
  polygon.a.y = std::bit_cast<float>(4u);
  gpu::GpuShape polyline = shape_with_tag(gpu::SHAPE_POLYLINE);
  // `b` and `c` carry the corners of the local box. The half-turn negates both, so the old maximum
  // (3, 4) becomes the new minimum (-3, -4).
  polyline.b = {-1, -2, 0, 0};
  polyline.c = {3, 4, 0, 0};
  gpu::GpuShape triangle = shape_with_tag(gpu::SHAPE_TRIANGLE);
  // Only x and y are written, since `a.w` already holds the tag.
  triangle.a.x = 0, triangle.a.y = 0;
  triangle.b.x = 1, triangle.b.y = 0;
  triangle.c.x = 0, triangle.c.y = 2;
  // A turned cuboid reaches |cos| * hx + |sin| * hy along x, which is 0.6 + 0.8 = 1.4 for the unit
  // square. The capsule's ends turn to (5, 4) and (5, 6) before the radius 0.25 is added. Unknown
  // tags yield a zero box that ignores the pose.
  struct Case {
    const char* what;
    gpu::GpuShape shape;
    gpu::GpuPose pose;
    glm::vec2 lo, hi;
  } cases[] = {
      {"ball ignores rotation", ball(0.5f), pose(0.5f, {1, 2}), {0.5f, 1.5f}, {1.5f, 2.5f}},
      {"cuboid turned by 90 degrees", cuboid(1, 0.5f), pose_cs(0, 1, {0, 0}), {-0.5f, -1}, {0.5f, 1}},
      {"cuboid turned by 45 degrees", cuboid(1, 1), pose_cs(0.6f, 0.8f, {0, 0}), {-1.4f, -1.4f}, {1.4f, 1.4f}},
      {"capsule end points turned, widened by its radius", capsule({-1, 0}, {1, 0}, 0.25f),
       pose_cs(0, 1, {5, 5}), {4.75f, 3.75f}, {5.25f, 6.25f}},
      {"convex polygon over its vertex range", polygon, pose_cs(1, 0, {1, 1}), {1, 1}, {3, 2}},
      {"polyline local box half-turned", polyline, pose_cs(-1, 0, {0, 0}), {-3, -4}, {1, 2}},
      {"triangle", triangle, pose_cs(1, 0, {10, 0}), {10, 0}, {11, 2}},
      {"unknown tag 3", shape_with_tag(3), pose_cs(1, 0, {7, 7}), {0, 0}, {0, 0}},
      {"unknown tag 4", shape_with_tag(4), pose_cs(1, 0, {7, 7}), {0, 0}, {0, 0}},
  };
  const uint32_t n = std::size(cases);
  Scene s(1, n, n);
  // The outliers on both sides of slots 1 to 3 would stretch the box if the range were off by one.
  // The three vertices span (0, 0) to (2, 1), and the pose shifts that to (1, 1) to (3, 2).
  s.vertices = {{100, 100}, {0, 0}, {2, 0}, {0, 1}, {-50, -50}};
  for (uint32_t i = 0; i < n; ++i) {
    s.shapes[i] = cases[i].shape;
    s.poses[i] = cases[i].pose;
  }
  std::vector<gpu::GpuAabb> boxes = bf_boxes(s);
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].what);
    expect_box(boxes[i], cases[i].lo, cases[i].hi);
  }
}

TEST(BruteForceBoxes, InterleavedCollidersGoToBlockedBoxes) {
  // Two environments, capacity 3, two active colliders each: collider i of environment e
  // is read at i * 2 + e and written at e * 3 + i; the spare box of each block is untouched.
  Scene s(2, 3, 2);
  // The third, inactive collider is posed as well, so a kernel running over the whole capacity
  // would write a visible box for it.
  for (uint32_t e = 0; e < 2; ++e)
    for (uint32_t i = 0; i < 3; ++i) s.poses[s.slot(e, i)] = pose_cs(1, 0, {10.0f * e + i, 0});
  std::vector<gpu::GpuAabb> boxes = bf_boxes(s);
  for (uint32_t e = 0; e < 2; ++e) {
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(boxes[e * 3 + i].mins.x, 10.0f * e + i - 0.5f);
    // Still the initial zero; a written box would end at 2.5 in environment 0 and at 12.5 in
    // environment 1.
    EXPECT_EQ(boxes[e * 3 + 2].maxs.x, 0.0f);
  }
}

// Two balls of radius 0.5, the second `gap` to the right of touching the first.
Scene two_balls(float gap) {
  Scene s(1, 2, 2);
  // Touching means a centre distance of 1, the sum of the radii, so a negative gap overlaps the
  // balls.
  s.poses[1] = pose_cs(1, 0, {1.0f + gap, 0});
  return s;
}

TEST(BruteForcePairs, FiltersAndMargins) {
  using G = gpu::GpuCollisionGroups;
  // The group test matches the first mask of one collider with the second mask of the other. In
  // the one-way cases 0b01 & 0b10 is 0 while 0b10 & 0b10 is not, so the pair passes only if both
  // colliders have the last field set to 1. The gap of 0.03 would pair if both boxes were widened
  // by the full 0.02.
  struct Case {
    const char* what;
    float gap, prediction;
    G g0, g1;
    gpu::GpuColliderParent p0, p1;
    bool paired;
  } cases[] = {
      {"overlapping", -0.1f, 0.02f, {1, 1, 0}, {1, 1, 0}, {0, 0}, {1, 0}, true},
      {"gap below the margin", 0.01f, 0.02f, {1, 1, 0}, {1, 1, 0}, {0, 0}, {1, 0}, true},
      {"gap above the margin", 0.03f, 0.02f, {1, 1, 0}, {1, 1, 0}, {0, 0}, {1, 0}, false},
      {"touching with no margin", 0.0f, 0.0f, {1, 1, 0}, {1, 1, 0}, {0, 0}, {1, 0}, true},
      {"same body", -0.1f, 0.02f, {1, 1, 0}, {1, 1, 0}, {4, 0}, {4, 0}, false},
      {"same exclusion id", -0.1f, 0.02f, {1, 1, 0}, {1, 1, 0}, {0, 9}, {1, 9}, false},
      {"different exclusion ids", -0.1f, 0.02f, {1, 1, 0}, {1, 1, 0}, {0, 9}, {1, 8}, true},
      {"one way only", -0.1f, 0.02f, {0b01, 0b10, 0}, {0b10, 0b10, 0}, {0, 0}, {1, 0}, false},
      {"one way, either way on both", -0.1f, 0.02f, {0b01, 0b10, 1}, {0b10, 0b10, 1}, {0, 0}, {1, 0}, true},
      {"one way, either way on one", -0.1f, 0.02f, {0b01, 0b10, 1}, {0b10, 0b10, 0}, {0, 0}, {1, 0}, false},
      {"no groups", -0.1f, 0.02f, {0, 0, 1}, {0, 0, 1}, {0, 0}, {1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s = two_balls(c.gap);
    s.params.prediction_distance = c.prediction;
    s.groups = {c.g0, c.g1};
    s.parents = {c.p0, c.p1};
    // The room for four exceeds the single possible pair, so a pair reported in both orders would
    // show as a counter of 2.
    PairOutput out = bf_pairs(s, 4);
    EXPECT_EQ(out.counter, c.paired ? 1u : 0u);
    if (c.paired) {
      EXPECT_EQ(out.set(), (PairSet{{0u, 1u}}));
    }
  }
}

TEST(BruteForcePairs, EachPairOnceWithGlobalIndicesSmallerFirst) {
  // Environment 1 of two: three overlapping balls give (0,1), (0,2), (1,2) in local
  // indices, i.e. global (1,3), (1,5), (3,5); environment 0 holds one far-apart pair.
  Scene s(2, 4, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    s.poses[s.slot(1, i)] = pose_cs(1, 0, {0.1f * i, 0});
    s.poses[s.slot(0, i)] = pose_cs(1, 0, {5.0f * i, 0});
  }
  // Moves local ball 1 to within 0.5 of ball 2 at x = 10, which gives the global pair (1 * 2, 2 *
  // 2) = (2, 4). Ball 0 stays alone at the origin.
  s.poses[s.slot(0, 1)] = pose_cs(1, 0, {10.5f, 0});
  PairOutput out = bf_pairs(s, 16);
  EXPECT_EQ(out.set(), (PairSet{{1, 3}, {1, 5}, {3, 5}, {2, 4}}));
  // A counter equal to the size of the set rules out duplicates, which the set alone would hide.
  EXPECT_EQ(out.counter, 4u);

  // The single candidate is the collider against itself, which must not count as a pair.
  Scene single(1, 1, 1);
  EXPECT_EQ(bf_pairs(single, 16).counter, 0u);
}

TEST(BruteForcePairs, CounterKeepsCountingPastTheCapacity) {
  // Five overlapping pairs, room for two: two distinct found pairs are stored, the counter
  // reads 5, and the narrow phase's dispatch covers only the stored two.
  // Six balls of radius 0.5 spaced 0.9 along x: only neighbours overlap.
  Scene s(1, 6, 6);
  // Neighbours are 0.9 apart, under the diameter of 1, while the next ones are 1.8 apart, beyond
  // the margin too.
  for (uint32_t i = 0; i < 6; ++i) s.poses[i] = pose_cs(1, 0, {0.9f * i, 0});
  PairOutput all = bf_pairs(s, 16);
  ASSERT_EQ(all.counter, 5u);

  PairOutput out = bf_pairs(s, 2);
  EXPECT_EQ(out.counter, 5u);
  PairSet stored = out.set();
  EXPECT_EQ(stored.size(), 2u);
  // Which two pairs win the free places depends on the order of the invocations, so the test asks
  // only that they belong to the full set.
  for (const auto& p : stored) EXPECT_TRUE(all.set().count(p));

  std::vector<uint32_t> counter = {out.counter};
  std::vector<gpu::DispatchIndirectArgs> args(1);
  gpu::GpuStateCounts counts = state_counts(1, 6, 6, 6, 2);
  launch("broad_phase::lbvh::gpu_flat_list_dispatch",
         {storage(0, counter), storage(1, args), uniform(2, counts)}, {1, 1, 1});
  EXPECT_EQ(args[0].x, 1u);
  EXPECT_EQ(args[0].y, 1u);
  EXPECT_EQ(args[0].z, 1u);
  // The dispatch kernel clamps its own copy of the count; the counter must stay at 5 so that the
  // overflow remains visible to later readers.
  EXPECT_EQ(counter[0], 5u);
}

TEST(PairListKernels, DispatchCoversTheStoredPairsAndResetZeroesEveryWord) {
  // Groups are the stored pairs divided by 64, rounded up: 65 needs 2, and 1000 is first clamped
  // to the capacity of 100, which also needs 2.
  struct Case {
    uint32_t counter, capacity, groups;
  } cases[] = {{0, 100, 0}, {64, 100, 1}, {65, 100, 2}, {1000, 100, 2}};
  for (const Case& c : cases) {
    std::vector<uint32_t> counter = {c.counter};
    // The nines make sure that the expected 0 for an empty list was really written.
    std::vector<gpu::DispatchIndirectArgs> args(1, gpu::DispatchIndirectArgs{9, 9, 9});
    gpu::GpuStateCounts counts = state_counts(1, 1, 1, 1, c.capacity);
    launch("broad_phase::lbvh::gpu_flat_list_dispatch",
           {storage(0, counter), storage(1, args), uniform(2, counts)}, {1, 1, 1});
    EXPECT_EQ(args[0].x, c.groups) << "counter " << c.counter;
  }
  std::vector<uint32_t> words(70, 0xFFu);
  launch("broad_phase::lbvh::gpu_lbvh_reset_collision_pairs", {storage(0, words)},
         groups_for_threads("broad_phase::lbvh::gpu_lbvh_reset_collision_pairs", 70));
  EXPECT_EQ(words, std::vector<uint32_t>(70, 0u));
}

}  // namespace
}  // namespace tarvik_test
