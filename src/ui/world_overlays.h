// The frame's own overlays on the world: the copy selection and paste rectangles (world
// corners, a faint fill and a 1.5-pixel outline) and the brush outline around the pointer
// in the selected tool's colour. The append functions are pure; the draw functions run
// one plain GL pass over the given batch (the particle renderer's, empty between calls).
#pragma once

#include <glm/vec2.hpp>

#include "ui/camera.h"
#include "ui/layout.h"
#include "ui/mesh_batch.h"

namespace sf {
class RenderTarget;
}

namespace sorvane {

inline constexpr Color SELECTION_FILL = {1.0f, 0.85f, 0.35f, 0.06f};
inline constexpr Color SELECTION_OUTLINE = {1.0f, 0.85f, 0.35f, 0.9f};
inline constexpr Color PASTE_FILL = {0.45f, 0.85f, 1.0f, 0.06f};
inline constexpr Color PASTE_OUTLINE = {0.45f, 0.85f, 1.0f, 0.9f};

// The rectangle between two world corners in any order, from its top-left screen corner,
// at least 1 pixel wide and high; filled, then outlined 1.5 pixels inside its edge.
void append_world_rect_overlay(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                               glm::vec2 corner_a, glm::vec2 corner_b, const Color& fill,
                               const Color& outline);

// A closed circle of 30 segments around a world point, radius brush_radius x zoom pixels,
// 1.5 pixels wide, in the tool's colour with alpha 0.72.
void append_brush_outline(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                          glm::vec2 point, float brush_radius, const Color& tool_color);

void draw_world_rect_overlay(sf::RenderTarget& target, MeshBatch& batch, const Camera& camera,
                             glm::vec2 corner_a, glm::vec2 corner_b, const Color& fill,
                             const Color& outline);
void draw_brush_outline(sf::RenderTarget& target, MeshBatch& batch, const Camera& camera,
                        glm::vec2 point, float brush_radius, const Color& tool_color);

}  // namespace sorvane
