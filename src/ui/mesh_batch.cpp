// Primitives become triangles here; colours become bytes once per primitive.
#include "ui/mesh_batch.h"

#include <cmath>
#include <numbers>

#include "base/numbers.h"

namespace sorvane {
namespace {

// Turns lines, rectangles, polygons and arcs into one shared triangle list and hands that list on
// whenever it fills up. Each append function settles its geometry, makes room for all of its
// indices, and only then reads the base index its vertices start at. That order matters, because
// making room may submit and empty the batch, which would leave an earlier base pointing at
// vertices that are gone. Lines and rectangles meet in one quad helper, while polygons and arcs
// write their own fans and strips.
uint8_t channel_byte(float c) { return static_cast<uint8_t>(to_u32(clamp_keep_nan(c * 255.0f, 0.0f, 255.0f))); }

uint16_t next_index(const MeshBatch& batch) { return static_cast<uint16_t>(batch.vertices.size()); }

// Corners in order around the quad: triangles (0, 1, 2) and (0, 2, 3).
void append_quad(MeshBatch& batch, glm::vec2 p0, glm::vec2 p1, glm::vec2 p2, glm::vec2 p3,
                 ColorBytes c) {
  // With 4494 indices held, six more reach exactly 4500 and stay; with 4497 the batch is submitted
  // first and b below becomes 0.
  make_room(batch, 6);
  uint16_t b = next_index(batch);
  for (glm::vec2 p : {p0, p1, p2, p3}) batch.vertices.push_back(mesh_vertex(p, c));
  for (int k : {0, 1, 2, 0, 2, 3}) batch.indices.push_back(static_cast<uint16_t>(b + k));
}

void append_band(MeshBatch& batch, glm::vec2 min, glm::vec2 max, ColorBytes c) {
  // Written as negated comparisons so that a NaN edge is dropped along with empty and inverted
  // rectangles.
  if (!(max.x > min.x) || !(max.y > min.y)) return;
  append_quad(batch, min, {max.x, min.y}, max, {min.x, max.y}, c);
}

constexpr float DEG = std::numbers::pi_v<float> / 180.0f;

}  // namespace

ColorBytes color_bytes(const Color& c) {
  return {channel_byte(c[0]), channel_byte(c[1]), channel_byte(c[2]), channel_byte(c[3])};
}

MeshBatch make_mesh_batch() {
  MeshBatch batch;
  // The index limit serves for vertices too, since no primitive here adds more vertices than
  // indices: a quad adds 4 against 6, a triangle 4 against 9.
  batch.vertices.reserve(MESH_BATCH_INDICES);
  batch.indices.reserve(MESH_BATCH_INDICES);
  return batch;
}

void submit_batch(MeshBatch& batch) {
  if (batch.indices.empty()) {
    batch.vertices.clear();
    return;
  }
  // The callback reads the lists in place, so it must finish with them before returning; they are
  // emptied next.
  if (batch.draw) batch.draw(batch.draw_context, batch);
  batch.vertices.clear();
  batch.indices.clear();
}

void make_room(MeshBatch& batch, std::size_t index_count) {
  if (batch.indices.size() + index_count > MESH_BATCH_INDICES) submit_batch(batch);
}

void append_line(MeshBatch& batch, glm::vec2 a, glm::vec2 b, float thickness, const Color& color) {
  glm::vec2 d = b - a;
  float len = std::sqrt(d.x * d.x + d.y * d.y);
  if (!(len > 0.0f)) return;
  // Dividing by the length here makes n half a thickness long: from (0, 0) to (10, 0) at thickness
  // 4, h is 0.2 and n is (0, 2).
  float h = 0.5f * thickness / len;
  glm::vec2 n{-d.y * h, d.x * h};
  append_quad(batch, a + n, b + n, b - n, a - n, color_bytes(color));
}

void append_rect(MeshBatch& batch, glm::vec2 min, glm::vec2 max, const Color& color) {
  append_band(batch, min, max, color_bytes(color));
}

void append_rect_outline(MeshBatch& batch, glm::vec2 min, glm::vec2 max, float thickness,
                         const Color& color) {
  ColorBytes c = color_bytes(color);
  // Capped at half the shorter side: a 100 by 20 rectangle with thickness 30 gets t = 10, so top
  // and bottom meet and the side bands, now of zero height, are dropped.
  float t = std::fmin(thickness, 0.5f * std::fmin(max.x - min.x, max.y - min.y));
  // A thickness of zero or less fills the whole rectangle instead of drawing nothing.
  if (!(t > 0.0f)) {
    append_band(batch, min, max, c);
    return;
  }
  append_band(batch, min, {max.x, min.y + t}, c);                    // top
  append_band(batch, {min.x, max.y - t}, max, c);                    // bottom
  append_band(batch, {min.x, min.y + t}, {min.x + t, max.y - t}, c);  // left
  append_band(batch, {max.x - t, min.y + t}, {max.x, max.y - t}, c);  // right
}

void append_regular_polygon(MeshBatch& batch, glm::vec2 center, int sides, float radius,
                            float rotation_degrees, const Color& color) {
  if (sides < 3) return;
  const std::size_t n = static_cast<std::size_t>(sides);
  make_room(batch, 3 * n);
  ColorBytes c = color_bytes(color);
  uint16_t b = next_index(batch);
  batch.vertices.push_back(mesh_vertex(center, c));
  for (std::size_t k = 0; k < n; ++k) {
    float a = (rotation_degrees + 360.0f * static_cast<float>(k) / static_cast<float>(n)) * DEG;
    batch.vertices.push_back(mesh_vertex(center + radius * glm::vec2(std::cos(a), std::sin(a)), c));
  }
  for (std::size_t k = 1; k <= n; ++k) {
    // The rim is vertices 1 to n around centre 0, so the last triangle wraps to 1: four sides end
    // with (0, 4, 1).
    std::size_t next = k == n ? 1 : k + 1;
    for (std::size_t i : {std::size_t{0}, k, next}) batch.indices.push_back(static_cast<uint16_t>(b + i));
  }
}

void append_arc_outline(MeshBatch& batch, glm::vec2 center, float radius, float rotation_degrees,
                        float degrees, int segments, float thickness, const Color& color) {
  if (segments < 1) return;
  const std::size_t n = static_cast<std::size_t>(segments);
  make_room(batch, 6 * n);
  ColorBytes c = color_bytes(color);
  // A band thicker than the circle's diameter would turn inside out at the centre; radius 3 with
  // thickness 10 runs from 0 to 8.
  float inner = std::fmax(radius - 0.5f * thickness, 0.0f);
  float outer = radius + 0.5f * thickness;
  uint16_t b = next_index(batch);
  // One pair more than there are segments, so a full circle repeats its first pair at the end and
  // needs no wrap below.
  for (std::size_t k = 0; k <= n; ++k) {
    float a = (rotation_degrees + degrees * static_cast<float>(k) / static_cast<float>(n)) * DEG;
    glm::vec2 dir{std::cos(a), std::sin(a)};
    batch.vertices.push_back(mesh_vertex(center + inner * dir, c));
    batch.vertices.push_back(mesh_vertex(center + outer * dir, c));
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = 2 * k;
    // Inner points are even and outer ones odd, so the first segment is (0, 2, 1) and (1, 2, 3).
    for (std::size_t j : {i, i + 2, i + 1, i + 1, i + 2, i + 3})
      batch.indices.push_back(static_cast<uint16_t>(b + j));
  }
}

}  // namespace sorvane
