// Overlays convert their world points to the screen here and draw in one plain pass each,
// sharing the particle renderer's batch, which is empty between drawing calls.
#include "ui/world_overlays.h"

#include <SFML/Graphics/RenderTarget.hpp>

#include <cmath>

#include "ui/mesh_pass.h"

namespace sorvane {
namespace {

// Width in screen pixels, shared by both overlays and never multiplied by the zoom, so the lines
// stay equally thin at every zoom level.
constexpr float OVERLAY_LINE = 1.5f;
constexpr int BRUSH_SEGMENTS = 30;
constexpr float BRUSH_ALPHA = 0.72f;

}  // namespace

void append_world_rect_overlay(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                               glm::vec2 corner_a, glm::vec2 corner_b, const Color& fill,
                               const Color& outline) {
  // Both corners go to the screen before they are compared, so the ordering and the minimum size
  // below work in pixels, not world units.
  const glm::vec2 a = world_to_screen(camera, screen, corner_a);
  const glm::vec2 b = world_to_screen(camera, screen, corner_b);
  // Taking the smaller x and the smaller y separately lets the corners come in any order. Screen
  // corners (120, 80) and (100, 95) give top_left (100, 80) and size (20, 15), although neither
  // input is that corner.
  const glm::vec2 top_left{std::fmin(a.x, b.x), std::fmin(a.y, b.y)};
  // Two equal corners would give a size of zero; the floor of 1 pixel keeps such a rectangle
  // visible, growing right and down from top_left.
  const glm::vec2 size{std::fmax(std::fabs(a.x - b.x), 1.0f), std::fmax(std::fabs(a.y - b.y), 1.0f)};
  // The fill is appended before the outline, so the outline lies on top of it.
  append_rect(batch, top_left, top_left + size, fill);
  append_rect_outline(batch, top_left, top_left + size, OVERLAY_LINE, outline);
}

void append_brush_outline(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                          glm::vec2 point, float brush_radius, const Color& tool_color) {
  // The tool colour's own alpha is dropped; only its first three components are used.
  const Color color = {tool_color[0], tool_color[1], tool_color[2], BRUSH_ALPHA};
  // The radius is in world units and scales with the zoom: a radius of 3 at zoom 8 draws a circle
  // of 24 pixels.
  append_arc_outline(batch, world_to_screen(camera, screen, point), brush_radius * camera.zoom,
                     0.0f, 360.0f, BRUSH_SEGMENTS, OVERLAY_LINE, color);
}

void draw_world_rect_overlay(sf::RenderTarget& target, MeshBatch& batch, const Camera& camera,
                             glm::vec2 corner_a, glm::vec2 corner_b, const Color& fill,
                             const Color& outline) {
  GlMeshPass pass;
  begin_mesh_pass(pass, target, nullptr, batch);
  append_world_rect_overlay(batch, camera, target_screen(target), corner_a, corner_b, fill, outline);
  end_mesh_pass(pass, batch);
}

void draw_brush_outline(sf::RenderTarget& target, MeshBatch& batch, const Camera& camera,
                        glm::vec2 point, float brush_radius, const Color& tool_color) {
  GlMeshPass pass;
  begin_mesh_pass(pass, target, nullptr, batch);
  append_brush_outline(batch, camera, target_screen(target), point, brush_radius, tool_color);
  end_mesh_pass(pass, batch);
}

}  // namespace sorvane
