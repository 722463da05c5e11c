// The batch every world drawing goes through: a vertex list and a 16-bit index list of
// triangles, filled by the append functions below in logical screen pixels and handed to
// the window as one draw call when the next primitive would pass the index limit, or when
// the drawing code submits what is left. Appending is pure arithmetic; only the `draw`
// callback, set by the drawing code for the length of one pass, touches the window.
#pragma once

#include <glm/vec2.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "particle_data/particle_definition.h"

namespace sorvane {

// One vertex in the window framework's 2-D layout: position, texture coordinate, colour
// bytes and a fourth attribute of four floats called `normal`, which the circle material
// reads as (radius, outline width, outline alpha, render detail).
struct MeshVertex {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float u = 0.0f, v = 0.0f;
  uint8_t r = 0, g = 0, b = 0, a = 0;
  float normal[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
static_assert(sizeof(MeshVertex) == 40);

struct ColorBytes {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};
// trunc(clamp(c * 255, 0, 255)) per channel; NaN becomes 0.
ColorBytes color_bytes(const Color& c);

// A vertex at `p` in colour `c`, with no texture coordinate and a zero `normal`.
inline MeshVertex mesh_vertex(glm::vec2 p, ColorBytes c) {
  MeshVertex v;
  v.x = p.x;
  v.y = p.y;
  v.r = c.r;
  v.g = c.g;
  v.b = c.b;
  v.a = c.a;
  return v;
}

// The window is configured for 5000 indices per draw call; a batch stays below 4500 so
// a primitive of any size we emit always fits after a submit.
inline constexpr std::size_t MESH_BATCH_INDICES = 4500;

struct MeshBatch;
using MeshDraw = void (*)(void* context, const MeshBatch& batch);

struct MeshBatch {
  std::vector<MeshVertex> vertices;
  std::vector<uint16_t> indices;
  MeshDraw draw = nullptr;  // unset: a submitted batch is dropped
  void* draw_context = nullptr;
};

// Both lists reserved for 4500 entries, so a steady frame never allocates.
MeshBatch make_mesh_batch();

// Hands a non-empty batch to `draw`, then empties both lists (capacity kept).
void submit_batch(MeshBatch& batch);
// Submits first when `index_count` more indices would pass the limit.
void make_room(MeshBatch& batch, std::size_t index_count);

// Primitives in logical pixels, each made room for as a whole.
// A thick line centred on the segment a-b; a zero-length segment draws nothing.
void append_line(MeshBatch& batch, glm::vec2 a, glm::vec2 b, float thickness, const Color& color);
void append_rect(MeshBatch& batch, glm::vec2 min, glm::vec2 max, const Color& color);
// An outline drawn inside the rectangle, its four bands not overlapping at the corners.
void append_rect_outline(MeshBatch& batch, glm::vec2 min, glm::vec2 max, float thickness,
                         const Color& color);
// Vertex k at angle rotation + 360 k / sides degrees (screen angles: clockwise, y down).
void append_regular_polygon(MeshBatch& batch, glm::vec2 center, int sides, float radius,
                            float rotation_degrees, const Color& color);
// A band of `thickness` centred on the circle of `radius`, over `degrees` from `rotation`.
void append_arc_outline(MeshBatch& batch, glm::vec2 center, float radius, float rotation_degrees,
                        float degrees, int segments, float thickness, const Color& color);

}  // namespace sorvane
