// What each particle looks like on the screen this frame: the sprite record (disc centre,
// radius, fill, outline) and the pass that turns a particle slice into sprites sorted
// into four render-layer buckets. The pass decides culling (outside a finite world, too
// small, off screen), the periodic images of a wraparound world, the tint towards the kind
// a particle is about to become and the fading of gases, water and paste previews. It
// reads the camera, the particles, the bounds and the registry and writes only the buckets.
#pragma once

#include <glm/vec2.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "particle_data/particle_registry.h"
#include "simulation/particle.h"
#include "simulation/world_bounds.h"
#include "ui/camera.h"
#include "ui/layout.h"

namespace sorvane {

// The drawing part of the performance settings, copied by the frame loop each frame.
struct ParticleDrawSettings {
  bool gpu_rendering = true;       // discs through the circle material when it exists
  float min_render_radius = 0.0f;  // pixels; smaller discs are not drawn
  bool particle_outlines = true;
  uint8_t render_detail = 1;  // 0 Fast, 1 Balanced, 2 High
  bool lightning_detail = true;  // bolt branches are drawn
};

// One visible image of one particle, in logical screen pixels.
struct ParticleSprite {
  uint32_t outlined = 0;  // 0 or 1
  float outline_width = 0.0f;
  float outline_color[3] = {0.68f, 0.71f, 0.76f};
  float outline_alpha = 0.0f;  // meaningful when outlined
  glm::vec2 center{0.0f, 0.0f};
  float radius = 0.0f;
  Color fill{0.0f, 0.0f, 0.0f, 0.0f};
};

// Render layers 0, 1, 2, and 3 for every layer from 3 on; drawn in that order.
inline constexpr std::size_t SPRITE_LAYER_COUNT = 4;
using SpriteLayers = std::array<std::vector<ParticleSprite>, SPRITE_LAYER_COUNT>;

// clamp(0.14 * zoom, 0.5, 1.4) pixels.
float particle_outline_width(float zoom);

// The kind's colour blended towards the colour of the kind it becomes at the first phase
// transition it is within reach of: the blend starts max(|threshold|, 100) x
// max(transition_percent, 0.01) degrees before the threshold and is complete at it.
Color temperature_tint(const ParticleRegistry& registry, KindIndex kind, float temperature);

// Empties the buckets and fills them with the sprites of `particles`, in slice order
// within a bucket. Stops the program for a particle whose kind the registry lacks.
void collect_particle_sprites(SpriteLayers& layers, const ParticleRegistry& registry,
                              const Camera& camera, LogicalScreen screen,
                              std::span<const Particle> particles, const WorldBounds& bounds,
                              bool gases_faded, bool water_faded,
                              const ParticleDrawSettings& settings);

}  // namespace sorvane
