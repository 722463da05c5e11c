// Stroke sizes and alphas come from the bolt geometry's own stroke rules, so the drawing
// and the numbers the rest of the program uses for bolts cannot drift apart.
#include "ui/bolt_drawing.h"

#include "ui/lightning.h"

namespace sorvane {
namespace {

void stroke_polyline(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                     std::span<const glm::vec2> points, const LightningStroke& stroke) {
  if (points.size() < 2) return;
  const Color glow = {1.0f, 1.0f, 1.0f, stroke.glow_alpha};
  const Color core = {1.0f, 1.0f, 1.0f, stroke.core_alpha};
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    glm::vec2 a = world_to_screen(camera, screen, points[i]);
    glm::vec2 b = world_to_screen(camera, screen, points[i + 1]);
    append_line(batch, a, b, stroke.glow_thickness, glow);
    append_line(batch, a, b, stroke.core_thickness, core);
  }
}

}  // namespace

void draw_world_polyline(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                         std::span<const glm::vec2> points, float intensity) {
  stroke_polyline(batch, camera, screen, points, lightning_main_stroke(camera.zoom, intensity));
}

void draw_lightning_bolt(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                         std::span<const glm::vec2> path,
                         std::span<const std::vector<glm::vec2>> branches, float life,
                         bool lightning_detail) {
  const float intensity = lightning_intensity(life);
  draw_world_polyline(batch, camera, screen, path, intensity);
  if (!lightning_detail) return;
  const LightningStroke stroke = lightning_branch_stroke(camera.zoom, intensity);
  for (const auto& branch : branches) stroke_polyline(batch, camera, screen, branch, stroke);
}

}  // namespace sorvane
