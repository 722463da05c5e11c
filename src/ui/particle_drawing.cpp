// Collection and emission are plain arithmetic (particle_sprites, circle_mesh); this file
// only decides the path, builds the material once and runs the GL pass around them.
#include "ui/particle_drawing.h"

#include <SFML/Graphics/RenderTarget.hpp>

#include <cstdio>

#include "particle_data/particle_registry.h"
#include "ui/circle_mesh.h"
#include "ui/mesh_pass.h"

namespace sorvane {

bool use_circle_material(sf::RenderTarget& target, ParticleRenderer& renderer,
                         const ParticleDrawSettings& settings) {
  if (!settings.gpu_rendering) return false;
  if (!renderer.material_tried) {
    renderer.material_tried = true;
    target.setActive(true);
    Result<CircleMaterial> built =
        build_circle_material(renderer.vertex_shader, renderer.fragment_shader);
    if (built) {
      renderer.circle_material = *built;
    } else {
      std::fprintf(stderr, "GPU particle material unavailable, using polygons: %s\n",
                   built.error().c_str());
      std::fflush(stderr);
    }
  }
  return renderer.circle_material.has_value();
}

void draw_particles(sf::RenderTarget& target, ParticleRenderer& renderer, const Camera& camera,
                    std::span<const Particle> particles, const WorldBounds& bounds,
                    bool gases_faded, bool water_faded, const ParticleDrawSettings& settings) {
  const bool material = use_circle_material(target, renderer, settings);
  const LogicalScreen screen = target_screen(target);
  collect_particle_sprites(renderer.layers, particle_registry(), camera, screen, particles, bounds,
                           gases_faded, water_faded, settings);
  // A disc larger than the context's largest point goes out as polygons with the rest of
  // its frame, rather than clipped to a square.
  const bool points =
      material && largest_disc_point(renderer.layers) * pixels_per_unit(target) <=
                      renderer.circle_material->max_point_size;
  GlMeshPass pass;
  begin_mesh_pass(pass, target, points ? &*renderer.circle_material : nullptr, renderer.mesh);
  append_sprite_layers(renderer.mesh, renderer.circles, renderer.layers, points,
                       settings.render_detail);
  end_mesh_pass(pass, renderer.mesh);
}

}  // namespace sorvane
