// Box arithmetic. Min/max here compare plainly: boxes come from finite shape data, and a NaN
// coordinate is a caller's fault that should stay visible rather than be dropped.
#include "rigid2d/aabb.h"

#include <algorithm>

namespace sorvane::rigid2d {

Aabb aabb_merge(const Aabb& a, const Aabb& b) {
  return Aabb{{std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y)},
              {std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y)}};
}

Aabb aabb_add_point(const Aabb& a, glm::vec2 p) { return aabb_merge(a, Aabb{p, p}); }

Aabb aabb_loosened(const Aabb& a, float margin) {
  return Aabb{a.min - glm::vec2(margin), a.max + glm::vec2(margin)};
}

bool aabb_contains(const Aabb& outer, const Aabb& inner) {
  return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y &&
         outer.max.x >= inner.max.x && outer.max.y >= inner.max.y;
}

bool aabb_intersects(const Aabb& a, const Aabb& b) {
  return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

glm::vec2 aabb_center(const Aabb& b) { return (b.min + b.max) * 0.5f; }

}  // namespace sorvane::rigid2d
