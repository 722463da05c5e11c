// Mass properties of shapes checked against hand-worked closed forms, and, for the shapes
// whose formulas are easiest to get subtly wrong (capsule caps, off-centre polygons), against
// a brute-force integration over a fine grid of sample points.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "rigid2d/collider.h"
#include "rigid2d/mass_properties.h"
#include "rigid2d/shape.h"
#include "rigid2d/shape_aabb.h"

namespace sorvane::rigid2d {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

struct MassCase {
  std::string name;
  Shape shape;
  float density;
  float mass;
  glm::vec2 com;
  float inertia;  // about the centre of mass
};

TEST(ShapeMassProperties, ClosedFormsAtADensity) {
  const std::vector<MassCase> cases = {
      // m = d pi r^2, I = m r^2 / 2
      {"ball", ball(2.0f), 2.0f, 8.0f * kPi, {0, 0}, 16.0f * kPi},
      // m = d 4 hx hy, I = m (hx^2 + hy^2) / 3
      {"cuboid", cuboid(3.0f, 0.5f), 2.0f, 12.0f, {0, 0}, 37.0f},
      // right triangle with legs 3: area 4.5, centroid (1, 1), I = m (a^2 + b^2) / 18
      {"triangle", triangle({0, 0}, {3, 0}, {0, 3}), 2.0f, 9.0f, {1, 1}, 9.0f},
      // the same triangle wound clockwise still has positive mass
      {"clockwise triangle", triangle({0, 0}, {0, 3}, {3, 0}), 2.0f, 9.0f, {1, 1}, 9.0f},
      // 2 x 2 square away from the origin: I = m (w^2 + h^2) / 12
      {"convex polygon", *convex_hull(std::vector<glm::vec2>{{1, 1}, {3, 1}, {3, 3}, {1, 3}}),
       2.0f, 8.0f, {2, 2}, 16.0f / 3.0f},
      // two triangles of opposite winding making the square [0, 2]^2
      {"triangle mesh", trimesh({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{0, 1, 2}, {0, 3, 2}}), 2.0f,
       8.0f, {1, 1}, 16.0f / 3.0f},
      // rectangle 2 x 1 plus a disc of radius 0.5 split across both ends
      {"capsule", capsule_y(1.0f, 0.5f), 1.0f, 2.0f + kPi / 4.0f, {0, 0}, 2.0502396f},
      {"segment", segment({0, 0}, {4, 0}), 2.0f, 0.0f, {0, 0}, 0.0f},
      {"polyline", polyline({{0, 0}, {1, 1}, {2, 0}}), 2.0f, 0.0f, {0, 0}, 0.0f},
      {"height field", heightfield({0.0f, 1.0f, 0.5f}, {4.0f, 1.0f}), 2.0f, 0.0f, {0, 0}, 0.0f},
  };
  for (const MassCase& c : cases) {
    SCOPED_TRACE(c.name);
    MassProperties mp = shape_mass_properties(c.shape, c.density);
    EXPECT_NEAR(mass_of(mp), c.mass, 1e-4f * (1.0f + c.mass));
    EXPECT_NEAR(inertia_of(mp), c.inertia, 1e-4f * (1.0f + c.inertia));
    EXPECT_NEAR(mp.local_com.x, c.com.x, 1e-5f);
    EXPECT_NEAR(mp.local_com.y, c.com.y, 1e-5f);
    if (c.mass == 0.0f) {
      EXPECT_TRUE(mass_properties_is_zero(mp));
    }
  }
}

// Point-in-shape tests for the grid integration.
bool inside_capsule(const Capsule& c, glm::vec2 p) {
  glm::vec2 ab = c.b - c.a;
  float t = glm::clamp(glm::dot(p - c.a, ab) / glm::dot(ab, ab), 0.0f, 1.0f);
  return glm::length(p - (c.a + ab * t)) <= c.radius;
}
bool inside_convex(const ConvexPolygon& poly, glm::vec2 p) {
  const auto& v = poly.points;
  for (std::size_t i = 0; i < v.size(); ++i) {
    glm::vec2 e = v[(i + 1) % v.size()] - v[i], q = p - v[i];
    if (e.x * q.y - e.y * q.x < 0.0f) return false;
  }
  return true;
}

struct Sampled {
  double mass = 0, inertia = 0;
  glm::dvec2 com{0, 0};
};

template <typename Inside>
Sampled integrate(const Aabb& box, float density, Inside inside) {
  const int n = 1200;
  glm::dvec2 size = glm::dvec2(box.max - box.min) / double(n);
  double cell = size.x * size.y * density;
  double m = 0, mx = 0, my = 0, polar = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      glm::dvec2 p = glm::dvec2(box.min) + glm::dvec2(i + 0.5, j + 0.5) * size;
      if (!inside(glm::vec2(p))) continue;
      m += cell;
      mx += cell * p.x;
      my += cell * p.y;
      polar += cell * glm::dot(p, p);
    }
  }
  Sampled s;
  s.mass = m;
  s.com = {mx / m, my / m};
  s.inertia = polar - m * glm::dot(s.com, s.com);
  return s;
}

void expect_matches_sampling(const MassProperties& mp, const Sampled& s) {
  EXPECT_NEAR(mass_of(mp), s.mass, 2e-3 * s.mass);
  EXPECT_NEAR(inertia_of(mp), s.inertia, 2e-3 * s.inertia);
  EXPECT_NEAR(mp.local_com.x, s.com.x, 2e-3);
  EXPECT_NEAR(mp.local_com.y, s.com.y, 2e-3);
}

TEST(ShapeMassProperties, TiltedOffCentreCapsuleMatchesSampling) {
  Shape shape = capsule({1.0f, 1.0f}, {3.0f, 2.0f}, 0.4f);
  Sampled s = integrate(shape_local_aabb(shape), 1.5f,
                        [&](glm::vec2 p) { return inside_capsule(std::get<Capsule>(shape), p); });
  expect_matches_sampling(shape_mass_properties(shape, 1.5f), s);
}

TEST(ShapeMassProperties, IrregularPolygonMatchesSampling) {
  // A pentagon whose vertex mean is not its centroid, far from the origin.
  std::optional<Shape> shape = convex_hull(
      std::vector<glm::vec2>{{10, 10}, {14, 10.5f}, {15, 13}, {11.5f, 15}, {10, 12}});
  ASSERT_TRUE(shape.has_value());
  Sampled s = integrate(shape_local_aabb(*shape), 0.7f, [&](glm::vec2 p) {
    return inside_convex(std::get<ConvexPolygon>(*shape), p);
  });
  expect_matches_sampling(shape_mass_properties(*shape, 0.7f), s);
}

TEST(MassPropertiesSum, ZeroIsTheIdentityAndPartsMoveToTheCommonCentre) {
  MassProperties a = mass_properties_from({-1, 0}, 1.0f, 0.5f);
  MassProperties b = mass_properties_from({1, 0}, 3.0f, 0.5f);
  EXPECT_EQ(mass_properties_add(MassProperties{}, a), a);
  EXPECT_EQ(mass_properties_add(b, MassProperties{}), b);

  MassProperties sum = mass_properties_add(a, b);
  EXPECT_FLOAT_EQ(mass_of(sum), 4.0f);
  EXPECT_FLOAT_EQ(sum.local_com.x, 0.5f);
  EXPECT_FLOAT_EQ(sum.local_com.y, 0.0f);
  // 0.5 + 1 * 1.5^2 + 0.5 + 3 * 0.5^2
  EXPECT_FLOAT_EQ(inertia_of(sum), 4.0f);

  // A part with inertia but no mass adds its inertia without pulling the centre.
  MassProperties spin_only{{0, 0}, 0.0f, 1.0f};
  MassProperties with_spin = mass_properties_add(b, spin_only);
  EXPECT_FLOAT_EQ(mass_of(with_spin), 3.0f);
  EXPECT_FLOAT_EQ(with_spin.local_com.x, 1.0f);
  EXPECT_FLOAT_EQ(inertia_of(with_spin), 1.5f);
}

TEST(MassPropertiesSum, MovingAPartMovesOnlyItsCentre) {
  MassProperties m = mass_properties_from({1, 0}, 2.0f, 0.25f);
  MassProperties moved = mass_properties_transformed(m, make_pose({5, 0}, kPi / 2));
  EXPECT_NEAR(moved.local_com.x, 5.0f, 1e-6f);
  EXPECT_NEAR(moved.local_com.y, 1.0f, 1e-6f);
  EXPECT_EQ(moved.inv_mass, m.inv_mass);
  EXPECT_EQ(moved.inv_inertia, m.inv_inertia);
  EXPECT_TRUE(mass_properties_is_zero(mass_properties_transformed(MassProperties{}, make_pose({5, 0}, 1))));
}

TEST(ColliderMassSetting, DensityMassOrExplicitProperties) {
  const float r = 0.44f, m = 3.0f;
  Collider c = build_collider({.shape = ball(r), .mass_setting = with_mass(m)});
  MassProperties mp = collider_mass_properties(c);
  EXPECT_FLOAT_EQ(mp.inv_mass, 1.0f / m);
  EXPECT_FLOAT_EQ(mp.inv_inertia, 2.0f / (m * r * r));
  EXPECT_EQ(mp.local_com, glm::vec2(0.0f));

  // A massless shape given a mass gets the mass but no inertia.
  c = build_collider({.shape = polyline({{0, 0}, {1, 0}}), .mass_setting = with_mass(5.0f)});
  EXPECT_FLOAT_EQ(collider_mass_properties(c).inv_mass, 0.2f);
  EXPECT_EQ(collider_mass_properties(c).inv_inertia, 0.0f);

  for (ColliderMassSetting none : {with_mass(0.0f), with_density(0.0f)}) {
    c = build_collider({.shape = cuboid(1, 1), .mass_setting = none});
    EXPECT_TRUE(mass_properties_is_zero(collider_mass_properties(c)));
  }

  MassProperties given{{0.25f, -1.0f}, 0.5f, 0.125f};
  c = build_collider({.shape = ball(1), .mass_setting = with_mass_properties(given)});
  EXPECT_EQ(collider_mass_properties(c), given);

  c = build_collider({.shape = cuboid(1, 2), .mass_setting = with_density(0.5f)});
  EXPECT_FLOAT_EQ(mass_of(collider_mass_properties(c)), 4.0f);
}

}  // namespace
}  // namespace sorvane::rigid2d
