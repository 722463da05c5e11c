// Planar poses: a rotation kept as a unit complex number (cos, sin) and a translation.
// Every body, collider and joint frame of the rigid-body sets is one of these; a point in a
// child frame reaches the world by rotating, then translating (`transform_point`).
#pragma once

#include <cmath>

#include <glm/vec2.hpp>

namespace sorvane::rigid2d {

// Unit complex number: re = cos(angle), im = sin(angle). Kept in this form (rather than an
// angle) because that is what the device records carry and composing needs no trig.
struct Rot {
  float re = 1.0f;
  float im = 0.0f;
  friend bool operator==(const Rot&, const Rot&) = default;
};

struct Pose {
  Rot rotation{};
  glm::vec2 translation{0.0f, 0.0f};
  friend bool operator==(const Pose&, const Pose&) = default;
};

inline Rot rot_from_angle(float angle) { return Rot{std::cos(angle), std::sin(angle)}; }
inline float rot_angle(Rot r) { return std::atan2(r.im, r.re); }

inline glm::vec2 rotate(Rot r, glm::vec2 v) {
  return {r.re * v.x - r.im * v.y, r.im * v.x + r.re * v.y};
}
inline glm::vec2 inverse_rotate(Rot r, glm::vec2 v) {
  return {r.re * v.x + r.im * v.y, -r.im * v.x + r.re * v.y};
}
inline Rot operator*(Rot a, Rot b) {
  return Rot{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline Pose pose_from_translation(glm::vec2 t) { return Pose{Rot{}, t}; }
inline Pose make_pose(glm::vec2 t, float angle) { return Pose{rot_from_angle(angle), t}; }

inline glm::vec2 transform_point(const Pose& p, glm::vec2 v) {
  return rotate(p.rotation, v) + p.translation;
}
// parent * child: the child's frame expressed in the parent's parent frame.
inline Pose operator*(const Pose& parent, const Pose& child) {
  return Pose{parent.rotation * child.rotation, transform_point(parent, child.translation)};
}
inline Pose inverse(const Pose& p) {
  Rot inv{p.rotation.re, -p.rotation.im};
  return Pose{inv, -rotate(inv, p.translation)};
}

}  // namespace sorvane::rigid2d
