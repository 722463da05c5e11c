// Collision shapes of colliders, each in the collider's own frame. A `Shape` is one of the
// kind records below; `shape_kind` names which. Shapes made of many vertices (polylines,
// triangle meshes, height fields) hold their data behind a shared pointer: copies of a
// collider share one mesh, and that pointer is the mesh's identity for callers that convert
// each mesh once. The constructors below check indices and compute the cached boxes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <glm/vec2.hpp>

#include "rigid2d/aabb.h"

namespace sorvane::rigid2d {

struct Ball {
  float radius = 0.0f;
};
struct Cuboid {
  glm::vec2 half_extents{0.0f, 0.0f};
};
// The segment a-b inflated by the radius.
struct Capsule {
  glm::vec2 a{0.0f, 0.0f};
  glm::vec2 b{0.0f, 0.0f};
  float radius = 0.0f;
};
struct Segment {
  glm::vec2 a{0.0f, 0.0f};
  glm::vec2 b{0.0f, 0.0f};
};
struct Triangle {
  glm::vec2 a{0.0f, 0.0f};
  glm::vec2 b{0.0f, 0.0f};
  glm::vec2 c{0.0f, 0.0f};
};
// Vertices in counter-clockwise order around a convex region.
struct ConvexPolygon {
  std::vector<glm::vec2> points{};
};

struct PolylineData {
  std::vector<glm::vec2> vertices{};
  std::vector<std::array<uint32_t, 2>> segments{};
  Aabb aabb{};  // union of the segments' boxes; empty when there is no segment
};
struct Polyline {
  std::shared_ptr<const PolylineData> data{};
};

struct TriMeshData {
  std::vector<glm::vec2> vertices{};
  std::vector<std::array<uint32_t, 3>> triangles{};
  Aabb aabb{};  // union of the triangles' boxes; empty when there is no triangle
};
struct TriMesh {
  std::shared_ptr<const TriMeshData> data{};
};

// Heights sampled at evenly spaced x from -scale.x/2 to +scale.x/2, each height times
// scale.y.
struct HeightFieldData {
  std::vector<float> heights{};
  glm::vec2 scale{1.0f, 1.0f};
};
struct HeightField {
  std::shared_ptr<const HeightFieldData> data{};
};

// Alternatives in the order of `ShapeKind`.
using Shape = std::variant<Ball, Cuboid, Capsule, Segment, Triangle, ConvexPolygon, Polyline,
                           TriMesh, HeightField>;

enum class ShapeKind : uint8_t {
  ball,
  cuboid,
  capsule,
  segment,
  triangle,
  convex_polygon,
  polyline,
  trimesh,
  heightfield,
};

inline ShapeKind shape_kind(const Shape& s) { return static_cast<ShapeKind>(s.index()); }

Shape ball(float radius);
Shape cuboid(float hx, float hy);
Shape capsule(glm::vec2 a, glm::vec2 b, float radius);
// A capsule along the y axis, centred on the origin.
Shape capsule_y(float half_height, float radius);
Shape segment(glm::vec2 a, glm::vec2 b);
Shape triangle(glm::vec2 a, glm::vec2 b, glm::vec2 c);
// The convex hull of the points, counter-clockwise, collinear points dropped; nothing when
// the points span no area or any point is not finite.
std::optional<Shape> convex_hull(std::span<const glm::vec2> points);
// A polyline through `vertices`; with no `segments` given, consecutive vertices are joined.
// A segment index not below the vertex count stops the program.
Shape polyline(std::vector<glm::vec2> vertices,
               std::vector<std::array<uint32_t, 2>> segments = {});
// A triangle index not below the vertex count stops the program.
Shape trimesh(std::vector<glm::vec2> vertices, std::vector<std::array<uint32_t, 3>> triangles);
Shape heightfield(std::vector<float> heights, glm::vec2 scale);

// The height field's sample points in its own frame, left to right.
std::vector<glm::vec2> heightfield_points(const HeightFieldData& h);

}  // namespace sorvane::rigid2d
