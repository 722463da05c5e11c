// The 2-D vector type of the simulation and the two vector rules its stages share.
#pragma once

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>

namespace sorvane {

using Vec2 = glm::vec2;

inline float length_squared(Vec2 v) { return v.x * v.x + v.y * v.y; }

// Scales v down to length `limit` when it is longer; tiny vectors are left alone so a
// near-zero vector never divides by its length.
inline Vec2 limit_vector(Vec2 v, float limit) {
  float q = length_squared(v);
  if (q > limit * limit && q > 1e-6f) return v * (limit / std::sqrt(q));
  return v;
}

}  // namespace sorvane
