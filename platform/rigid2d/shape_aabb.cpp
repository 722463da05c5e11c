// Shape boxes: closed forms for balls, cuboids and capsules; the moved vertices for
// everything made of vertices.
#include "rigid2d/shape_aabb.h"

#include <cmath>
#include <span>

namespace sorvane::rigid2d {

namespace {

// Computes the axis-aligned box of a shape placed at a pose, or in its own frame. Vertex-based
// shapes move each point by the pose and grow a box that starts empty, so a shape without points
// yields the empty box.
Aabb points_aabb(std::span<const glm::vec2> pts, const Pose& pose) {
  Aabb box;
  for (glm::vec2 p : pts) box = aabb_add_point(box, transform_point(pose, p));
  return box;
}

}  // namespace

Aabb shape_aabb(const Shape& shape, const Pose& pose) {
  switch (shape_kind(shape)) {
    case ShapeKind::ball: {
      float r = std::get<Ball>(shape).radius;
      return Aabb{pose.translation - glm::vec2(r), pose.translation + glm::vec2(r)};
    }
    case ShapeKind::cuboid: {
      glm::vec2 h = std::get<Cuboid>(shape).half_extents;
      const Rot& q = pose.rotation;
      // The absolute rotation matrix times the half extents: h = (2, 1) under a quarter turn (re
      // 0, im 1) gives e = (1, 2).
      glm::vec2 e{std::abs(q.re) * h.x + std::abs(q.im) * h.y,
                  std::abs(q.im) * h.x + std::abs(q.re) * h.y};
      return Aabb{pose.translation - e, pose.translation + e};
    }
    case ShapeKind::capsule: {
      const Capsule& c = std::get<Capsule>(shape);
      glm::vec2 ends[2] = {c.a, c.b};
      // A disc looks the same at any rotation, so only the ends are moved and the radius is added
      // afterwards.
      return aabb_loosened(points_aabb(ends, pose), c.radius);
    }
    case ShapeKind::segment: {
      const Segment& s = std::get<Segment>(shape);
      glm::vec2 ends[2] = {s.a, s.b};
      return points_aabb(ends, pose);
    }
    case ShapeKind::triangle: {
      const Triangle& t = std::get<Triangle>(shape);
      glm::vec2 corners[3] = {t.a, t.b, t.c};
      return points_aabb(corners, pose);
    }
    case ShapeKind::convex_polygon:
      return points_aabb(std::get<ConvexPolygon>(shape).points, pose);
    case ShapeKind::polyline: {
      // Only vertices used by a segment count: the box is that of the segments.
      const PolylineData& d = *std::get<Polyline>(shape).data;
      Aabb box;
      for (const auto& s : d.segments) {
        // Moving the vertices, not the cached local box, keeps the result tight under rotation.
        box = aabb_add_point(box, transform_point(pose, d.vertices[s[0]]));
        box = aabb_add_point(box, transform_point(pose, d.vertices[s[1]]));
      }
      return box;
    }
    case ShapeKind::trimesh: {
      const TriMeshData& d = *std::get<TriMesh>(shape).data;
      Aabb box;
      for (const auto& t : d.triangles) {
        for (uint32_t i : t) box = aabb_add_point(box, transform_point(pose, d.vertices[i]));
      }
      return box;
    }
    case ShapeKind::heightfield:
      // The temporary vector outlives the call, so the span over it stays valid.
      return points_aabb(heightfield_points(*std::get<HeightField>(shape).data), pose);
  }
  return Aabb{};
}

Aabb shape_local_aabb(const Shape& shape) {
  switch (shape_kind(shape)) {
    case ShapeKind::polyline:
      // The box cached by the constructor already covers just the indexed vertices, which saves a
      // walk.
      return std::get<Polyline>(shape).data->aabb;
    case ShapeKind::trimesh:
      return std::get<TriMesh>(shape).data->aabb;
    default:
      // The default pose is the identity, so this box is in the shape's own frame.
      return shape_aabb(shape, Pose{});
  }
}

}  // namespace sorvane::rigid2d
