// Shape constructors and bounding boxes: the box of a shape placed at a pose must be the
// tight box of the moved shape, and the constructors must reject what a kernel would later
// read out of range.
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigid2d/shape.h"
#include "rigid2d/shape_aabb.h"

namespace sorvane::rigid2d {
namespace {

// Builds shapes, places them at poses and compares the boxes and vertex lists with values worked
// out by hand. A shape is a variant passed by value, and copies of a mesh share its data.
// Constructors turn down bad input in two ways: convex_hull returns an empty optional when the
// points make no polygon, while polyline and trimesh end the process on an index beyond the
// vertices.
constexpr float kPi = std::numbers::pi_v<float>;

struct AabbCase {
  std::string name;
  Shape shape;
  Pose pose;
  Aabb expected;
};

TEST(ShapeAabb, TightBoxOfTheMovedShape) {
  const float s2 = std::numbers::sqrt2_v<float>;
  // Cuboids and capsules are given by half sizes. The capsule reaches 1 + 0.5 = 1.5 from its
  // centre, so lying on its side at x = 1 it spans -0.5 to 2.5. The square's corners are sqrt(2)
  // from its centre, hence s2 at an eighth turn. The mesh's quarter turn takes (0, 2) to (-2, 0),
  // and the shift by (1, 1) puts it at (-1, 1). The height field is centred in x, and its heights
  // are scaled by 2.
  const std::vector<AabbCase> cases = {
      {"ball", ball(1.0f), make_pose({2, 3}, 0.7f), {{1, 2}, {3, 4}}},
      {"cuboid quarter turn", cuboid(3.0f, 0.5f), make_pose({0, 0}, kPi / 2),
       {{-0.5f, -3}, {0.5f, 3}}},
      {"cuboid eighth turn", cuboid(1.0f, 1.0f), make_pose({1, 0}, kPi / 4),
       {{1 - s2, -s2}, {1 + s2, s2}}},
      {"capsule quarter turn", capsule_y(1.0f, 0.5f), make_pose({1, 0}, kPi / 2),
       {{-0.5f, -0.5f}, {2.5f, 0.5f}}},
      {"segment", segment({0, 0}, {4, 0}), make_pose({0, 1}, 0), {{0, 1}, {4, 1}}},
      {"triangle half turn", triangle({0, 0}, {3, 0}, {0, 3}), make_pose({0, 0}, kPi),
       {{-3, -3}, {0, 0}}},
      {"convex polygon", *convex_hull(std::vector<glm::vec2>{{0, 0}, {2, 0}, {1, 1}}),
       make_pose({-1, -1}, 0), {{-1, -1}, {1, 0}}},
      // A vertex no segment uses does not widen the box.
      {"polyline", polyline({{0, 0}, {1, 1}, {2, 0}, {100, 100}}, {{0, 1}, {1, 2}}),
       make_pose({0, 0}, 0), {{0, 0}, {2, 1}}},
      {"triangle mesh", trimesh({{0, 0}, {1, 0}, {0, 2}}, {{0, 1, 2}}), make_pose({1, 1}, kPi / 2),
       {{-1, 1}, {1, 2}}},
      {"height field", heightfield({0.0f, 1.0f, 0.5f}, {4.0f, 2.0f}), make_pose({0, 0}, 0),
       {{-2, 0}, {2, 2}}},
  };
  for (const AabbCase& c : cases) {
    SCOPED_TRACE(c.name);
    Aabb box = shape_aabb(c.shape, c.pose);
    // kPi is rounded, so the turned corners miss their exact places by a little and need a
    // tolerance.
    EXPECT_NEAR(box.min.x, c.expected.min.x, 1e-5f);
    EXPECT_NEAR(box.min.y, c.expected.min.y, 1e-5f);
    EXPECT_NEAR(box.max.x, c.expected.max.x, 1e-5f);
    EXPECT_NEAR(box.max.y, c.expected.max.y, 1e-5f);
  }
}

TEST(ShapeAabb, LocalBoxOfManyVertexShapesIsCachedAndEmptyWithoutPrimitives) {
  Shape line = polyline({{0, 0}, {1, 1}, {2, 0}, {100, 100}}, {{0, 1}, {1, 2}});
  EXPECT_EQ(shape_local_aabb(line), (Aabb{{0, 0}, {2, 1}}));

  // Vertices but no segment: nothing to collide with, so the box is the empty one.
  Shape bare = polyline({{5, 5}}, {});
  EXPECT_TRUE(aabb_is_empty(shape_local_aabb(bare)));
  // The empty box has its minimum at the largest finite float and its maximum at the negative of
  // that. Growing it by a point then gives that point's box with no special case.
  EXPECT_EQ(shape_local_aabb(bare).min.x, 3.4028235e38f);
  EXPECT_EQ(shape_local_aabb(bare).max.x, -3.4028235e38f);
  EXPECT_TRUE(aabb_is_empty(shape_local_aabb(trimesh({}, {}))));
}

TEST(ShapeConstructors, PolylineJoinsConsecutiveVerticesByDefault) {
  Shape line = polyline({{0, 0}, {1, 0}, {1, 1}});
  // Three vertices give two segments; the last vertex is not joined back to the first.
  const auto& segs = std::get<Polyline>(line).data->segments;
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0], (std::array<uint32_t, 2>{0, 1}));
  EXPECT_EQ(segs[1], (std::array<uint32_t, 2>{1, 2}));
}

TEST(ShapeConstructors, CopiesOfAMeshShareOneMesh) {
  Shape a = trimesh({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}});
  Shape b = a;
  // Compares the addresses of the data, since equal contents alone would not show that the copy is
  // shared.
  EXPECT_EQ(std::get<TriMesh>(a).data.get(), std::get<TriMesh>(b).data.get());
}

TEST(ShapeConstructors, ConvexHullIsCounterClockwiseWithoutInnerOrCollinearPoints) {
  // Four of the eight points must go: one of the two (2, 2), the edge points (1, 0) and (0, 1),
  // and the inner (1, 1).
  std::optional<Shape> hull = convex_hull(std::vector<glm::vec2>{
      {2, 2}, {0, 0}, {1, 0}, {2, 0}, {1, 1}, {0, 2}, {2, 2}, {0, 1}});
  ASSERT_TRUE(hull.has_value());
  const auto& pts = std::get<ConvexPolygon>(*hull).points;
  ASSERT_EQ(pts.size(), 4u);
  float twice_area = 0.0f;
  // The cross products around the outline add up to twice the signed area, and the modulo closes
  // the loop. The 2 by 2 square gives 8; in clockwise order it would give -8.
  for (std::size_t i = 0; i < pts.size(); ++i) {
    glm::vec2 p = pts[i], q = pts[(i + 1) % pts.size()];
    twice_area += p.x * q.y - p.y * q.x;
  }
  EXPECT_FLOAT_EQ(twice_area, 8.0f);  // positive: counter-clockwise

  EXPECT_FALSE(convex_hull(std::vector<glm::vec2>{{0, 0}, {1, 1}, {2, 2}}).has_value());
  EXPECT_FALSE(convex_hull(std::vector<glm::vec2>{{0, 0}, {1, 1}}).has_value());
  EXPECT_FALSE(convex_hull(std::vector<glm::vec2>{}).has_value());
  // The other three points make a valid triangle, so one non-finite point is enough to refuse the
  // whole set. A NaN compares false with everything and would upset any ordering of the points.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(convex_hull(std::vector<glm::vec2>{{0, 0}, {2, 0}, {nan, 1}, {0, 2}}).has_value());
  EXPECT_FALSE(convex_hull(std::vector<glm::vec2>{{0, 0}, {2, 0}, {1, inf}, {0, 2}}).has_value());
}

TEST(ShapeConstructorsDeathTest, IndicesBeyondTheVerticesStop) {
  // Index 2 is the first one past two vertices, so this is the exact edge of the allowed range.
  EXPECT_DEATH(polyline({{0, 0}, {1, 0}}, {{0, 2}}), "out of range");
  EXPECT_DEATH(trimesh({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 3}}), "out of range");
}

}  // namespace
}  // namespace sorvane::rigid2d
