// The flattened hierarchy: for many box sets, every primitive sits in exactly one leaf,
// every node's box holds its children's, the entry/exit links form a depth-first walk that
// ends at the node count, and a stackless query finds exactly the overlapping primitives.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigid2d/bvh.h"

namespace sorvane::rigid2d {
namespace {

// Deterministic boxes: a small linear congruential source, no global state.
std::vector<BvhPrimitive> random_boxes(std::size_t n, uint32_t seed) {
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  std::vector<BvhPrimitive> out;
  for (std::size_t i = 0; i < n; ++i) {
    glm::vec2 lo{next() * 100.0f, next() * 50.0f};
    glm::vec2 size{next() * 3.0f, next() * 3.0f};
    out.push_back({Aabb{lo, lo + size}, static_cast<uint32_t>(i)});
  }
  return out;
}

// Walks the subtree at k, checking links and boxes; returns the node after it.
uint32_t check_subtree(const std::vector<BvhNode>& nodes, uint32_t k,
                       const std::vector<BvhPrimitive>& prims, std::vector<int>& seen) {
  const BvhNode& n = nodes.at(k);
  if (n.entry == kBvhLeaf) {
    EXPECT_LT(n.primitive, prims.size());
    ++seen.at(n.primitive);
    EXPECT_EQ(n.aabb, prims[n.primitive].aabb);
    EXPECT_EQ(n.exit, k + 1);
    return k + 1;
  }
  EXPECT_EQ(n.entry, k + 1) << "first child follows its parent";
  EXPECT_EQ(n.primitive, kBvhLeaf);
  uint32_t right = check_subtree(nodes, n.entry, prims, seen);
  EXPECT_EQ(right, nodes[n.entry].exit);
  uint32_t end = check_subtree(nodes, right, prims, seen);
  EXPECT_EQ(n.exit, end) << "exit is the first node after the subtree";
  EXPECT_TRUE(aabb_contains(n.aabb, nodes[n.entry].aabb));
  EXPECT_TRUE(aabb_contains(n.aabb, nodes[right].aabb));
  EXPECT_EQ(n.aabb, aabb_merge(nodes[n.entry].aabb, nodes[right].aabb));
  return end;
}

struct BvhCase {
  std::string name;
  std::vector<BvhPrimitive> prims;
};

TEST(FlatBvh, CoversEveryPrimitiveOnceWithNestedBoxesAndConsistentLinks) {
  std::vector<BvhCase> cases = {
      {"one", random_boxes(1, 1)},
      {"two", random_boxes(2, 2)},
      {"three", random_boxes(3, 3)},
      {"seventeen", random_boxes(17, 4)},
      {"thousand", random_boxes(1000, 5)},
      {"identical boxes", std::vector<BvhPrimitive>(9, BvhPrimitive{Aabb{{1, 1}, {2, 2}}, 0})},
  };
  for (uint32_t i = 0; i < cases.back().prims.size(); ++i) cases.back().prims[i].index = i;
  // Primitive indices need not be positions: leaves name the index given.
  cases.push_back({"shuffled indices", random_boxes(6, 6)});
  for (uint32_t i = 0; i < 6; ++i) cases.back().prims[i].index = 5 - i;

  for (const BvhCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BvhNode> nodes = build_flat_bvh(c.prims);
    ASSERT_EQ(nodes.size(), 2 * c.prims.size() - 1);
    std::vector<BvhPrimitive> by_index(c.prims.size());
    for (const BvhPrimitive& p : c.prims) by_index[p.index] = p;
    std::vector<int> seen(c.prims.size(), 0);
    EXPECT_EQ(check_subtree(nodes, 0, by_index, seen), nodes.size());
    EXPECT_EQ(nodes[0].exit, nodes.size()) << "the walk ends after the root's subtree";
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "primitive " << i;
  }
  EXPECT_TRUE(build_flat_bvh({}).empty());
}

TEST(FlatBvh, NanCentresStillGiveOneLeafPerPrimitive) {
  // The median split orders centres; a NaN among them must not derail it.
  std::vector<BvhPrimitive> prims = random_boxes(300, 13);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < prims.size(); i += 3) prims[i].aabb.min[i % 2] = nan;
  std::vector<BvhNode> nodes = build_flat_bvh(prims);
  ASSERT_EQ(nodes.size(), 2 * prims.size() - 1);
  std::vector<int> seen(prims.size(), 0);
  for (uint32_t k = 0; k < nodes.size(); ++k) {
    if (nodes[k].entry != kBvhLeaf) continue;
    ASSERT_LT(nodes[k].primitive, prims.size());
    ++seen[nodes[k].primitive];
    EXPECT_EQ(nodes[k].exit, k + 1);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "primitive " << i;
  EXPECT_EQ(nodes[0].exit, nodes.size());
}

TEST(FlatBvh, BalancedDepth) {
  std::vector<BvhNode> nodes = build_flat_bvh(random_boxes(1024, 9));
  // Depth of every leaf from the links alone: a node's depth is its parent's + 1.
  std::vector<int> depth(nodes.size(), 0);
  int deepest = 0;
  for (uint32_t k = 0; k < nodes.size(); ++k) {
    if (nodes[k].entry == kBvhLeaf) continue;
    uint32_t left = nodes[k].entry, right = nodes[left].exit;
    depth[left] = depth[right] = depth[k] + 1;
    deepest = std::max(deepest, depth[k] + 1);
  }
  EXPECT_EQ(deepest, 10);
}

TEST(FlatBvh, StacklessQueryFindsExactlyTheOverlappingPrimitives) {
  std::vector<BvhPrimitive> prims = random_boxes(500, 11);
  std::vector<BvhNode> nodes = build_flat_bvh(prims);
  const std::vector<Aabb> queries = {
      {{10, 10}, {20, 15}}, {{-5, -5}, {-1, -1}}, {{0, 0}, {200, 200}}, {{50, 25}, {50, 25}}};
  for (const Aabb& q : queries) {
    std::vector<uint32_t> expected;
    for (const BvhPrimitive& p : prims) {
      if (aabb_intersects(p.aabb, q)) expected.push_back(p.index);
    }
    std::vector<uint32_t> found = bvh_query(nodes, q);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace sorvane::rigid2d
