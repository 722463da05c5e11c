// Shape constructors: they fill the kind records, check that every index names a vertex,
// and cache the boxes of the many-vertex shapes once so readers need not walk the vertices.
#include "rigid2d/shape.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/stop.h"

namespace sorvane::rigid2d {

Shape ball(float radius) { return Ball{radius}; }
Shape cuboid(float hx, float hy) { return Cuboid{{hx, hy}}; }
Shape capsule(glm::vec2 a, glm::vec2 b, float radius) { return Capsule{a, b, radius}; }
Shape capsule_y(float half_height, float radius) {
  return Capsule{{0.0f, -half_height}, {0.0f, half_height}, radius};
}
Shape segment(glm::vec2 a, glm::vec2 b) { return Segment{a, b}; }
Shape triangle(glm::vec2 a, glm::vec2 b, glm::vec2 c) { return Triangle{a, b, c}; }

namespace {

float cross(glm::vec2 o, glm::vec2 a, glm::vec2 b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

void check_index(uint32_t i, std::size_t vertex_count, const char* what) {
  if (i >= vertex_count) {
    stop(std::string(what) + " index " + std::to_string(i) + " is out of range (" +
         std::to_string(vertex_count) + " vertices)");
  }
}

}  // namespace

std::optional<Shape> convex_hull(std::span<const glm::vec2> points) {
  // Monotone chain: sort by x then y, build the lower and upper chains, keeping only strict
  // left turns so collinear points fall out.
  // A NaN or infinite point has no place on a hull, and its comparisons would break the
  // sort's ordering.
  for (glm::vec2 q : points) {
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return std::nullopt;
  }
  std::vector<glm::vec2> p(points.begin(), points.end());
  std::sort(p.begin(), p.end(), [](glm::vec2 a, glm::vec2 b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  if (p.size() < 3) return std::nullopt;
  std::vector<glm::vec2> hull(2 * p.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p[i]) <= 0.0f) --k;
    hull[k++] = p[i];
  }
  for (std::size_t i = p.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], p[i]) <= 0.0f) --k;
    hull[k++] = p[i];
  }
  hull.resize(k - 1);  // the last point repeats the first
  if (hull.size() < 3) return std::nullopt;
  return ConvexPolygon{std::move(hull)};
}

Shape polyline(std::vector<glm::vec2> vertices, std::vector<std::array<uint32_t, 2>> segments) {
  auto data = std::make_shared<PolylineData>();
  if (segments.empty()) {
    for (std::size_t i = 1; i < vertices.size(); ++i) {
      segments.push_back({static_cast<uint32_t>(i - 1), static_cast<uint32_t>(i)});
    }
  }
  for (const auto& s : segments) {
    check_index(s[0], vertices.size(), "polyline segment");
    check_index(s[1], vertices.size(), "polyline segment");
    data->aabb = aabb_add_point(data->aabb, vertices[s[0]]);
    data->aabb = aabb_add_point(data->aabb, vertices[s[1]]);
  }
  data->vertices = std::move(vertices);
  data->segments = std::move(segments);
  return Polyline{std::move(data)};
}

Shape trimesh(std::vector<glm::vec2> vertices, std::vector<std::array<uint32_t, 3>> triangles) {
  auto data = std::make_shared<TriMeshData>();
  for (const auto& t : triangles) {
    for (uint32_t i : t) {
      check_index(i, vertices.size(), "triangle mesh");
      data->aabb = aabb_add_point(data->aabb, vertices[i]);
    }
  }
  data->vertices = std::move(vertices);
  data->triangles = std::move(triangles);
  return TriMesh{std::move(data)};
}

Shape heightfield(std::vector<float> heights, glm::vec2 scale) {
  auto data = std::make_shared<HeightFieldData>();
  data->heights = std::move(heights);
  data->scale = scale;
  return HeightField{std::move(data)};
}

std::vector<glm::vec2> heightfield_points(const HeightFieldData& h) {
  std::vector<glm::vec2> out;
  out.reserve(h.heights.size());
  const std::size_t n = h.heights.size();
  for (std::size_t i = 0; i < n; ++i) {
    float t = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.5f;
    out.push_back({(t - 0.5f) * h.scale.x, h.heights[i] * h.scale.y});
  }
  return out;
}

}  // namespace sorvane::rigid2d
