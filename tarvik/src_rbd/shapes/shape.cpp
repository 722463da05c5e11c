// Shape conversion; see shape.h.
#include "shapes/shape.h"

#include <bit>

#include "base/stop.h"
#include "rigid2d/bvh.h"

namespace tarvik {

namespace {

namespace r2 = sorvane::rigid2d;
using tarvik_rbd_shaders2d::GpuShape;

// Keeps the integer's bit pattern rather than its numeric value, so offsets, counts and tags of
// any size survive in a float field.
float bits(uint32_t v) { return std::bit_cast<float>(v); }

// The tag sits in a.w for every kind, and b and c stay zero unless the caller fills them.
GpuShape tagged(float a0, float a1, float a2, uint32_t tag) {
  GpuShape s{};
  s.a = glm::vec4(a0, a1, a2, bits(tag));
  return s;
}

// Appends the flattened hierarchy over `boxes` (boxes first, then the node triples) and
// returns its node count.
uint32_t append_hierarchy(const std::vector<r2::Aabb>& boxes, ShapePools& pools) {
  std::vector<r2::BvhPrimitive> prims(boxes.size());
  // The primitive number is the box's position, which is also the segment's or triangle's position
  // in the caller's list.
  for (std::size_t i = 0; i < boxes.size(); ++i) prims[i] = {boxes[i], static_cast<uint32_t>(i)};
  const std::vector<r2::BvhNode> nodes = r2::build_flat_bvh(prims);
  // Two vertices per node and, below, three indices per node: callers' own data therefore starts
  // 2n vertices and 3n indices after the offsets they took.
  for (const r2::BvhNode& n : nodes) {
    pools.vertices.push_back(n.aabb.min);
    pools.vertices.push_back(n.aabb.max);
  }
  for (const r2::BvhNode& n : nodes) {
    pools.indices.push_back(n.entry);
    pools.indices.push_back(n.exit);
    pools.indices.push_back(n.primitive);
  }
  return static_cast<uint32_t>(nodes.size());
}

r2::Aabb box_of(std::initializer_list<glm::vec2> pts) {
  r2::Aabb b;
  for (glm::vec2 p : pts) b = r2::aabb_add_point(b, p);
  return b;
}

}  // namespace

// Pools are only appended to, so offsets in records made earlier stay valid. Ball, cuboid and
// capsule leave them untouched.
std::optional<GpuShape> gpu_shape_from_collider(const r2::Shape& shape, ShapePools& pools) {
  switch (r2::shape_kind(shape)) {
    case r2::ShapeKind::ball:
      return tagged(std::get<r2::Ball>(shape).radius, 0.0f, 0.0f, tarvik_rbd_shaders2d::SHAPE_BALL);
    case r2::ShapeKind::cuboid: {
      const glm::vec2 h = std::get<r2::Cuboid>(shape).half_extents;
      return tagged(h.x, h.y, 0.0f, tarvik_rbd_shaders2d::SHAPE_CUBOID);
    }
    case r2::ShapeKind::capsule: {
      const r2::Capsule& c = std::get<r2::Capsule>(shape);
      GpuShape s = tagged(c.a.x, c.a.y, 0.0f, tarvik_rbd_shaders2d::SHAPE_CAPSULE);
      // The radius takes b.w, since a.w already holds the tag.
      s.b = glm::vec4(c.b.x, c.b.y, 0.0f, c.radius);
      return s;
    }
    case r2::ShapeKind::convex_polygon: {
      const auto& pts = std::get<r2::ConvexPolygon>(shape).points;
      // Must be read before the insert. The record holds a half-open range: 5 points added to a
      // pool of 10 give 10 and 15.
      const auto start = static_cast<uint32_t>(pools.vertices.size());
      pools.vertices.insert(pools.vertices.end(), pts.begin(), pts.end());
      GpuShape s{};
      s.a = glm::vec4(bits(start), bits(start + static_cast<uint32_t>(pts.size())), 0.0f,
                      bits(tarvik_rbd_shaders2d::SHAPE_CONVEX_POLYGON));
      return s;
    }
    case r2::ShapeKind::polyline: {
      const r2::PolylineData& d = *std::get<r2::Polyline>(shape).data;
      const auto vstart = static_cast<uint32_t>(pools.vertices.size());
      const auto istart = static_cast<uint32_t>(pools.indices.size());
      std::vector<r2::Aabb> boxes;
      for (const auto& seg : d.segments) {
        // Checked before the indices are used to read vertices, and before this shape adds
        // anything to the pools.
        if (seg[0] >= d.vertices.size() || seg[1] >= d.vertices.size())
          sorvane::stop("polyline segment index out of range");
        boxes.push_back(box_of({d.vertices[seg[0]], d.vertices[seg[1]]}));
      }
      // The hierarchy has to go in before the vertices and segments, because the record stores
      // only the common start and n. With vstart 10 and 3 nodes, boxes fill 10 to 15 and the
      // polyline's vertices begin at 16.
      const uint32_t n = append_hierarchy(boxes, pools);
      pools.vertices.insert(pools.vertices.end(), d.vertices.begin(), d.vertices.end());
      // These indices stay relative to the shape's own vertices: index v lies at vstart + 2n + v
      // in the pool.
      for (const auto& seg : d.segments) pools.indices.insert(pools.indices.end(), seg.begin(), seg.end());
      r2::Aabb box;
      // Merged from the segment boxes, so a vertex that no segment uses does not enlarge it.
      for (const r2::Aabb& b : boxes) box = r2::aabb_merge(box, b);
      GpuShape s{};
      s.a = glm::vec4(bits(vstart), bits(istart), bits(n), bits(tarvik_rbd_shaders2d::SHAPE_POLYLINE));
      s.b = glm::vec4(box.min.x, box.min.y, 0.0f, 0.0f);
      s.c = glm::vec4(box.max.x, box.max.y, 0.0f, 0.0f);
      return s;
    }
    case r2::ShapeKind::trimesh: {
      const r2::TriMeshData& d = *std::get<r2::TriMesh>(shape).data;
      const auto vstart = static_cast<uint32_t>(pools.vertices.size());
      const auto istart = static_cast<uint32_t>(pools.indices.size());
      std::vector<r2::Aabb> boxes;
      for (const auto& t : d.triangles) {
        for (uint32_t v : t)
          if (v >= d.vertices.size()) sorvane::stop("triangle vertex index out of range");
        boxes.push_back(box_of({d.vertices[t[0]], d.vertices[t[1]], d.vertices[t[2]]}));
      }
      // Same layout as the polyline: node boxes then vertices in one pool, node triples then
      // triangle indices in the other.
      const uint32_t n = append_hierarchy(boxes, pools);
      pools.vertices.insert(pools.vertices.end(), d.vertices.begin(), d.vertices.end());
      for (const auto& t : d.triangles) pools.indices.insert(pools.indices.end(), t.begin(), t.end());
      r2::Aabb box;
      for (const r2::Aabb& b : boxes) box = r2::aabb_merge(box, b);
      GpuShape s{};
      s.a = glm::vec4(bits(vstart), bits(istart), bits(n), bits(tarvik_rbd_shaders2d::SHAPE_TRIMESH));
      // Unlike the polyline, the mesh also records its triangle count in b.w and, below, its
      // vertex count in c.w.
      s.b = glm::vec4(box.min.x, box.min.y, 0.0f, bits(static_cast<uint32_t>(d.triangles.size())));
      s.c = glm::vec4(box.max.x, box.max.y, 0.0f, bits(static_cast<uint32_t>(d.vertices.size())));
      return s;
    }
    case r2::ShapeKind::heightfield:
      sorvane::stop("not yet implemented");
    default:
      // The caller gets no record for the remaining kinds and the pools are unchanged, whereas a
      // height field ends the program.
      return std::nullopt;
  }
}

}  // namespace tarvik
