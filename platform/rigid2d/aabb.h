// Axis-aligned boxes in the plane. The empty box (min = +max float, max = -max float) is
// the identity of `aabb_merge`, so boxes of nothing merge into nothing.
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

Aabb aabb_merge(const Aabb& a, const Aabb& b);
Aabb aabb_add_point(const Aabb& a, glm::vec2 p);
// Grown by `margin` on every side.
Aabb aabb_loosened(const Aabb& a, float margin);
bool aabb_contains(const Aabb& outer, const Aabb& inner);
bool aabb_intersects(const Aabb& a, const Aabb& b);
glm::vec2 aabb_center(const Aabb& b);

}  // namespace sorvane::rigid2d
