// Top-down build of the flattened hierarchy. Nodes are appended in depth-first order as the
// recursion meets them, so a node's first child is always the next node and its exit is
// simply the node count once its subtree is done.
#include "rigid2d/bvh.h"

#include <algorithm>

#include "base/numbers.h"

namespace sorvane::rigid2d {

namespace {

struct Item {
  BvhPrimitive prim;
  glm::vec2 centre;  // computed once: every split level compares centres
};

struct Builder {
  std::vector<Item> items;  // reordered in place by the splits
  std::vector<BvhNode> nodes;
};

void build_range(Builder& b, std::size_t lo, std::size_t hi) {
  const std::size_t k = b.nodes.size();
  b.nodes.emplace_back();
  if (hi - lo == 1) {
    b.nodes[k].aabb = b.items[lo].prim.aabb;
    b.nodes[k].primitive = b.items[lo].prim.index;
    b.nodes[k].exit = static_cast<uint32_t>(k + 1);
    return;
  }
  Aabb centres;
  for (std::size_t i = lo; i < hi; ++i) centres = aabb_add_point(centres, b.items[i].centre);
  const int axis = (centres.max.x - centres.min.x) >= (centres.max.y - centres.min.y) ? 0 : 1;
  const std::size_t mid = lo + (hi - lo) / 2;
  std::nth_element(b.items.begin() + static_cast<std::ptrdiff_t>(lo),
                   b.items.begin() + static_cast<std::ptrdiff_t>(mid),
                   b.items.begin() + static_cast<std::ptrdiff_t>(hi),
                   // A plain `<` is no strict weak order once a NaN centre turns up, and
                   // the selection may then run outside the range; the total order gives
                   // NaN a place of its own.
                   [axis](const Item& p, const Item& q) {
                     return total_less(p.centre[axis], q.centre[axis]);
                   });
  build_range(b, lo, mid);
  const std::size_t right = b.nodes.size();
  build_range(b, mid, hi);
  BvhNode& n = b.nodes[k];
  n.aabb = aabb_merge(b.nodes[k + 1].aabb, b.nodes[right].aabb);
  n.entry = static_cast<uint32_t>(k + 1);
  n.exit = static_cast<uint32_t>(b.nodes.size());
}

}  // namespace

std::vector<BvhNode> build_flat_bvh(std::span<const BvhPrimitive> primitives) {
  Builder b;
  if (primitives.empty()) return {};
  b.items.reserve(primitives.size());
  for (const BvhPrimitive& p : primitives) b.items.push_back({p, aabb_center(p.aabb)});
  b.nodes.reserve(2 * primitives.size() - 1);
  build_range(b, 0, b.items.size());
  return std::move(b.nodes);
}

std::vector<uint32_t> bvh_query(std::span<const BvhNode> nodes, const Aabb& query) {
  std::vector<uint32_t> out;
  const uint32_t n = static_cast<uint32_t>(nodes.size());
  uint32_t k = 0;
  while (k < n) {
    const BvhNode& node = nodes[k];
    if (!aabb_intersects(node.aabb, query)) {
      k = node.exit;
    } else if (node.entry == kBvhLeaf) {
      out.push_back(node.primitive);
      k = node.exit;
    } else {
      k = node.entry;
    }
  }
  return out;
}

}  // namespace sorvane::rigid2d
