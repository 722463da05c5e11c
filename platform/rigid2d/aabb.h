// Axis-aligned boxes in the plane. The empty box (min = +max float, max = -max float) is
// the identity of `aabb_merge`, so boxes of nothing merge into nothing. The operations are
// inline: hierarchy builds and box sweeps call them in their innermost loops. Min/max
// compare plainly: boxes come from finite shape data, and a NaN coordinate is a caller's
// fault that should stay visible rather than be dropped.
#pragma once

#include <glm/vec2.hpp>

namespace sorvane::rigid2d {

inline constexpr float kMaxFloat = 3.4028235e38f;

struct Aabb {
  glm::vec2 min{kMaxFloat, kMaxFloat};
  glm::vec2 max{-kMaxFloat, -kMaxFloat};
  friend bool operator==(const Aabb&, const Aabb&) = default;
};

inline Aabb empty_aabb() { return Aabb{}; }
inline bool aabb_is_empty(const Aabb& b) { return b.min.x > b.max.x || b.min.y > b.max.y; }

inline Aabb aabb_merge(const Aabb& a, const Aabb& b) {
  return Aabb{{a.min.x < b.min.x ? a.min.x : b.min.x, a.min.y < b.min.y ? a.min.y : b.min.y},
              {a.max.x > b.max.x ? a.max.x : b.max.x, a.max.y > b.max.y ? a.max.y : b.max.y}};
}
inline Aabb aabb_add_point(const Aabb& a, glm::vec2 p) { return aabb_merge(a, Aabb{p, p}); }
// Grown by `margin` on every side.
inline Aabb aabb_loosened(const Aabb& a, float margin) {
  return Aabb{{a.min.x - margin, a.min.y - margin}, {a.max.x + margin, a.max.y + margin}};
}
inline bool aabb_contains(const Aabb& outer, const Aabb& inner) {
  return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y &&
         outer.max.x >= inner.max.x && outer.max.y >= inner.max.y;
}
inline bool aabb_intersects(const Aabb& a, const Aabb& b) {
  return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}
inline glm::vec2 aabb_center(const Aabb& b) {
  return {(b.min.x + b.max.x) * 0.5f, (b.min.y + b.max.y) * 0.5f};
}

}  // namespace sorvane::rigid2d
