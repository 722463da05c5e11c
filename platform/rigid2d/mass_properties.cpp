// Closed-form mass properties of the solid shapes, and the sum and move of parts. Polygons
// (triangles, convex polygons, triangle meshes) are cut into triangles; each triangle's
// polar moment about one of its corners r, with edges e1 and e2 from r, is
// A (e1.e1 + e1.e2 + e2.e2) / 6, and the parallel-axis rule moves it to the common centre.
#include "rigid2d/mass_properties.h"

#include <cmath>
#include <numbers>

#include <glm/geometric.hpp>

namespace sorvane::rigid2d {

float inv_or_zero(float x) { return x != 0.0f ? 1.0f / x : 0.0f; }

MassProperties mass_properties_from(glm::vec2 com, float mass, float inertia) {
  return MassProperties{com, inv_or_zero(mass), inv_or_zero(inertia)};
}

namespace {

// Area-weighted sums over triangles, accumulated in doubles: meshes with many small
// triangles far from the origin lose too much in floats.
struct AreaSums {
  double area = 0.0;
  double cx = 0.0, cy = 0.0;   // area x centroid
  double polar_origin = 0.0;   // polar moment about the origin
};

// Adds triangle (r, p, q) as a solid of positive area whatever its winding.
void add_triangle(AreaSums& s, glm::vec2 r, glm::vec2 p, glm::vec2 q) {
  glm::dvec2 rd(r), e1 = glm::dvec2(p) - rd, e2 = glm::dvec2(q) - rd;
  double a = 0.5 * (e1.x * e2.y - e1.y * e2.x);
  double polar_r = a * (glm::dot(e1, e1) + glm::dot(e1, e2) + glm::dot(e2, e2)) / 6.0;
  if (a < 0.0) {
    a = -a;
    polar_r = -polar_r;
  }
  glm::dvec2 c = rd + (e1 + e2) / 3.0;
  // About r, then to the centroid, then to the origin.
  double polar_c = polar_r - a * glm::dot(c - rd, c - rd);
  s.area += a;
  s.cx += a * c.x;
  s.cy += a * c.y;
  s.polar_origin += polar_c + a * glm::dot(c, c);
}

MassProperties from_area_sums(const AreaSums& s, float density) {
  if (s.area <= 0.0) return MassProperties{};
  glm::dvec2 com(s.cx / s.area, s.cy / s.area);
  double polar_com = s.polar_origin - s.area * glm::dot(com, com);
  return mass_properties_from(glm::vec2(com), static_cast<float>(s.area * density),
                              static_cast<float>(polar_com * density));
}

MassProperties capsule_mass_properties(const Capsule& c, float density) {
  const float pi = std::numbers::pi_v<float>;
  float r = c.radius;
  float len = glm::length(c.b - c.a);
  // A rectangle len x 2r and two half discs at its ends. Each half disc's centroid lies
  // 4r/(3 pi) beyond its flat side; moving its moment from there to the capsule's centre
  // leaves m_half (r^2/2 + len^2/4 + len 4r/(3 pi)).
  float m_rect = density * len * 2.0f * r;
  float m_disc = density * pi * r * r;
  float i_rect = m_rect * (len * len + 4.0f * r * r) / 12.0f;
  float i_caps = m_disc * (r * r / 2.0f + len * len / 4.0f + len * 4.0f * r / (3.0f * pi));
  return mass_properties_from((c.a + c.b) * 0.5f, m_rect + m_disc, i_rect + i_caps);
}

}  // namespace

MassProperties shape_mass_properties(const Shape& shape, float density) {
  switch (shape_kind(shape)) {
    case ShapeKind::ball: {
      float r = std::get<Ball>(shape).radius;
      float m = density * std::numbers::pi_v<float> * r * r;
      return mass_properties_from({0.0f, 0.0f}, m, m * r * r / 2.0f);
    }
    case ShapeKind::cuboid: {
      glm::vec2 h = std::get<Cuboid>(shape).half_extents;
      float m = density * 4.0f * h.x * h.y;
      return mass_properties_from({0.0f, 0.0f}, m, m * (h.x * h.x + h.y * h.y) / 3.0f);
    }
    case ShapeKind::capsule:
      return capsule_mass_properties(std::get<Capsule>(shape), density);
    case ShapeKind::triangle: {
      const Triangle& t = std::get<Triangle>(shape);
      AreaSums s;
      add_triangle(s, t.a, t.b, t.c);
      return from_area_sums(s, density);
    }
    case ShapeKind::convex_polygon: {
      // Fan from the mean of the points, which lies inside a convex polygon, so every
      // triangle has the same winding and none is needlessly thin.
      const auto& pts = std::get<ConvexPolygon>(shape).points;
      if (pts.size() < 3) return MassProperties{};
      glm::vec2 mid(0.0f);
      for (glm::vec2 p : pts) mid += p;
      mid /= static_cast<float>(pts.size());
      AreaSums s;
      for (std::size_t i = 0; i < pts.size(); ++i) {
        add_triangle(s, mid, pts[i], pts[(i + 1) % pts.size()]);
      }
      return from_area_sums(s, density);
    }
    case ShapeKind::trimesh: {
      const TriMeshData& d = *std::get<TriMesh>(shape).data;
      AreaSums s;
      for (const auto& t : d.triangles) {
        add_triangle(s, d.vertices[t[0]], d.vertices[t[1]], d.vertices[t[2]]);
      }
      return from_area_sums(s, density);
    }
    case ShapeKind::segment:
    case ShapeKind::polyline:
    case ShapeKind::heightfield:
      return MassProperties{};
  }
  return MassProperties{};
}

MassProperties shape_mass_properties_with_mass(const Shape& shape, float mass) {
  if (mass == 0.0f) return MassProperties{};
  MassProperties unit = shape_mass_properties(shape, 1.0f);
  float unit_mass = mass_of(unit);
  return MassProperties{unit.local_com, 1.0f / mass, unit.inv_inertia * unit_mass / mass};
}

MassProperties mass_properties_add(const MassProperties& a, const MassProperties& b) {
  if (mass_properties_is_zero(a)) return b;
  if (mass_properties_is_zero(b)) return a;
  float ma = mass_of(a), mb = mass_of(b);
  float m = ma + mb;
  // With no mass to weigh by, the centre sits between the two.
  glm::vec2 com = m > 0.0f ? (a.local_com * ma + b.local_com * mb) / m
                           : (a.local_com + b.local_com) * 0.5f;
  glm::vec2 da = a.local_com - com, db = b.local_com - com;
  float inertia = inertia_of(a) + ma * glm::dot(da, da) + inertia_of(b) + mb * glm::dot(db, db);
  return MassProperties{com, inv_or_zero(m), inv_or_zero(inertia)};
}

MassProperties mass_properties_transformed(const MassProperties& m, const Pose& pose) {
  // "Nothing" stays nothing wherever it is put, so sums keep skipping it.
  if (mass_properties_is_zero(m)) return m;
  MassProperties out = m;
  out.local_com = transform_point(pose, m.local_com);
  return out;
}

}  // namespace sorvane::rigid2d
