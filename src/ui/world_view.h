// Everything the user sees of the simulated world, drawn once a frame right after the
// window is cleared: the world's area (a box, a disc, or the whole window on an infinite
// canvas) with its edge, the optional grid, the lightning bolts, the particles and,
// when asked for, the light-ray paths, in that order. Reads its inputs; changes only the
// particle drawing state. Main thread only.
#pragma once

#include <span>

#include "simulation/world.h"
#include "ui/camera.h"
#include "ui/mesh_batch.h"
#include "ui/particle_renderer.h"
#include "ui/particle_sprites.h"

namespace sf {
class RenderTarget;
}

namespace sorvane {

void draw_world_view(sf::RenderTarget& target, const Camera& camera,
                     std::span<const Particle> particles, std::span<const LightningBolt> bolts,
                     std::span<const RayPath> ray_paths, bool show_ray_paths,
                     const WorldBounds& bounds, bool gases_faded, bool water_faded, bool grid_mode,
                     ParticleRenderer& renderer, const ParticleDrawSettings& settings);

// The pieces drawn before and after the particles, as batch appends.
void append_world_area(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                       const WorldBounds& bounds);
void append_ray_paths(MeshBatch& batch, const Camera& camera, LogicalScreen screen,
                      std::span<const RayPath> ray_paths);

}  // namespace sorvane
