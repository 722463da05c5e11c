// The world view shares the particle renderer's batch: the area goes out in an opaque pass
// (it covers most of the window, and unblended writes are the cheaper fill), grid and bolts
// in a plain blended pass, the particles in their own (possibly shaded) pass, the ray paths
// in a last plain pass, so each layer is a handful of draw calls whatever the world's size.
#include "ui/world_view.h"

#include <SFML/Graphics/RenderTarget.hpp>

#include "base/numbers.h"
#include "ui/bolt_drawing.h"
#include "ui/mesh_pass.h"
#include "ui/particle_drawing.h"
#include "ui/world_grid.h"

namespace sorvane {
namespace {

constexpr Color INTERIOR_COLOR = {0.20f, 0.21f, 0.23f, 1.0f};
constexpr Color EDGE_COLOR = {0.5f, 0.53f, 0.58f, 1.0f};
constexpr float EDGE_THICKNESS = 2.0f;
constexpr int DISC_SIDES = 20;
constexpr int DISC_EDGE_SEGMENTS = 30;

}  // namespace

void append_world_area(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                       const WorldBounds& bounds) {
  if (bounds.infinite) {
    append_rect(batch, {0.0f, 0.0f}, {screen.width, screen.height}, INTERIOR_COLOR);
    return;
  }
  if (bounds.circular) {
    const float r0 = fmax_ignore_nan(fmin_ignore_nan(bounds.half_width, bounds.half_height), 0.0f);
    const glm::vec2 centre = world_to_screen(camera, screen, {0.0f, 0.0f});
    append_regular_polygon(batch, centre, DISC_SIDES, r0 * camera.zoom, 0.0f, INTERIOR_COLOR);
    append_arc_outline(batch, centre, r0 * camera.zoom, 0.0f, 360.0f, DISC_EDGE_SEGMENTS,
                       EDGE_THICKNESS, EDGE_COLOR);
    return;
  }
  const glm::vec2 top_left = world_to_screen(camera, screen, {-bounds.half_width, bounds.half_height});
  const glm::vec2 bottom_right = world_to_screen(camera, screen, {bounds.half_width, -bounds.half_height});
  append_rect(batch, top_left, bottom_right, INTERIOR_COLOR);
  append_rect_outline(batch, top_left, bottom_right, EDGE_THICKNESS, EDGE_COLOR);
}

void append_ray_paths(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                      std::span<const RayPath> ray_paths) {
  const float thickness = clamp_keep_nan(0.9f * camera.zoom, 1.0f, 2.5f);
  for (const RayPath& path : ray_paths) {
    // Full strength for most of a path's life, fading out over its last second.
    const float alpha = clamp_keep_nan(path.life, 0.0f, 1.0f) * 0.8f;
    append_line(batch, world_to_screen(camera, screen, {path.x0, path.y0}),
                world_to_screen(camera, screen, {path.x1, path.y1}), thickness,
                {1.0f, 0.78f, 0.37f, alpha});
  }
}

void draw_world_view(sf::RenderTarget& target, const Camera& camera,
                     std::span<const Particle> particles, std::span<const LightningBolt> bolts,
                     std::span<const RayPath> ray_paths, bool show_ray_paths,
                     const WorldBounds& bounds, bool gases_faded, bool water_faded, bool grid_mode,
                     ParticleRenderer& renderer, const ParticleDrawSettings& settings) {
  const LogicalScreen screen = target_screen(target);
  MeshBatch& batch = renderer.mesh;
  GlMeshPass pass;

  pass.opaque = true;
  begin_mesh_pass(pass, target, nullptr, batch);
  append_world_area(batch, camera, screen, bounds);
  end_mesh_pass(pass, batch);
  if (grid_mode || !bolts.empty()) {
    begin_mesh_pass(pass, target, nullptr, batch);
    if (grid_mode) append_grid(batch, camera, screen, bounds);
    for (const LightningBolt& bolt : bolts) {
      draw_lightning_bolt(batch, camera, screen, bolt.points, bolt.branches, bolt.life,
                          settings.lightning_detail);
    }
    end_mesh_pass(pass, batch);
  }

  draw_particles(target, renderer, camera, particles, bounds, gases_faded, water_faded, settings);

  if (show_ray_paths && !ray_paths.empty()) {
    begin_mesh_pass(pass, target, nullptr, batch);
    append_ray_paths(batch, camera, screen, ray_paths);
    end_mesh_pass(pass, batch);
  }
}

}  // namespace sorvane
