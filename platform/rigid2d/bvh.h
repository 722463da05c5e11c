// Bounding-volume hierarchy over boxes, built top-down and flattened depth-first into an
// array that a query walks without a stack. Node k, in depth-first order with the root at 0:
//   entry: the node to visit next when a query overlaps k's box (k's first child, k + 1);
//          kBvhLeaf when k is a leaf;
//   exit:  the node to visit when the query misses k's box, or after leaf k: the first node
//          after k's subtree; the node count when none follows;
//   primitive: the leaf's primitive index (kBvhLeaf for inner nodes).
// Every leaf holds one primitive, every primitive is in exactly one leaf, and each node's
// box is the union of its children's. Inner nodes have two children: k + 1 and the exit of
// k + 1. Splits take the median of the primitives' centres along the wider side of the
// centres' box, so the depth stays near log2 of the primitive count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rigid2d/aabb.h"

namespace sorvane::rigid2d {

inline constexpr uint32_t kBvhLeaf = 0xFFFFFFFFu;

struct BvhPrimitive {
  Aabb aabb{};
  uint32_t index = 0;
};

struct BvhNode {
  Aabb aabb{};
  uint32_t entry = kBvhLeaf;
  uint32_t exit = 0;
  uint32_t primitive = kBvhLeaf;
};

// No primitives give no nodes; n primitives give 2n - 1 nodes.
std::vector<BvhNode> build_flat_bvh(std::span<const BvhPrimitive> primitives);

// Primitive indices of the leaves whose boxes overlap `query`, in depth-first order.
std::vector<uint32_t> bvh_query(std::span<const BvhNode> nodes, const Aabb& query);

}  // namespace sorvane::rigid2d
