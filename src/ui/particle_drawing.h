// Draws particles as discs once a frame (and again for the faint previews of a pending
// paste): sprites are collected and bucketed by render layer, then emitted as points for
// the circle material or as polygons, in batches of at most 4500 indices per draw call.
// The first call with GPU rendering on builds the material; if that fails, one line
// goes to stderr and polygons are used for the rest of the run. Main thread only.
#pragma once

#include <span>

#include "simulation/particle.h"
#include "simulation/world_bounds.h"
#include "ui/camera.h"
#include "ui/particle_renderer.h"
#include "ui/particle_sprites.h"

namespace sf {
class RenderTarget;
}

namespace sorvane {

// Draws under the target's current view, which the caller has set to logical pixels.
void draw_particles(sf::RenderTarget& target, ParticleRenderer& renderer, const Camera& camera,
                    std::span<const Particle> particles, const WorldBounds& bounds,
                    bool gases_faded, bool water_faded, const ParticleDrawSettings& settings);

// True when this call's discs go through the circle material; builds it on first need.
bool use_circle_material(sf::RenderTarget& target, ParticleRenderer& renderer,
                         const ParticleDrawSettings& settings);

}  // namespace sorvane
