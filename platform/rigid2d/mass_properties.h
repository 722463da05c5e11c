// Mass properties of shapes, colliders and bodies: centre of mass in the owner's frame,
// inverse mass and inverse angular inertia about the centre of mass. Inverses are stored
// because that is what the solver reads; a zero inverse means "no mass" (or "no inertia"),
// never "infinite". Colliders turn their mass setting into these, bodies sum their colliders'.
#pragma once

#include <glm/vec2.hpp>

#include "rigid2d/pose.h"
#include "rigid2d/shape.h"

namespace sorvane::rigid2d {

struct MassProperties {
  glm::vec2 local_com{0.0f, 0.0f};
  float inv_mass = 0.0f;
  float inv_inertia = 0.0f;
  friend bool operator==(const MassProperties&, const MassProperties&) = default;
};

// 1/x, with 0 for 0 (a massless or inertialess part stays so).
float inv_or_zero(float x);

inline float mass_of(const MassProperties& m) { return inv_or_zero(m.inv_mass); }
inline float inertia_of(const MassProperties& m) { return inv_or_zero(m.inv_inertia); }
inline bool mass_properties_is_zero(const MassProperties& m) {
  return m.local_com.x == 0.0f && m.local_com.y == 0.0f && m.inv_mass == 0.0f &&
         m.inv_inertia == 0.0f;
}

MassProperties mass_properties_from(glm::vec2 com, float mass, float inertia);

// Solid shapes at a uniform density: ball, cuboid, capsule, triangle, convex polygon and
// triangle mesh (its triangles as a solid). Segments, polylines and height fields are lines
// and have none (all zero).
MassProperties shape_mass_properties(const Shape& shape, float density);

// The shape's mass properties rescaled to a total mass: inverse mass 1/m, the inertia scaled
// with the mass, the centre unchanged. A massless shape keeps zero inertia; m = 0 gives none.
MassProperties shape_mass_properties_with_mass(const Shape& shape, float mass);

// Sum of two parts in one frame. When either is all zero the other is the result; otherwise
// masses add, the centre is their mass-weighted mean and each inertia moves to it before
// they add.
MassProperties mass_properties_add(const MassProperties& a, const MassProperties& b);

// The same part seen from a frame in which the part's own frame sits at `pose`. In the plane
// the inertia about the centre does not depend on the rotation, so only the centre moves.
MassProperties mass_properties_transformed(const MassProperties& m, const Pose& pose);

}  // namespace sorvane::rigid2d
