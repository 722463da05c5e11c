// Nearest-particle pick for the info panel.
#include "app/particle_pick.h"

namespace sorvane {

std::optional<std::size_t> pick_particle(std::span<const Particle> particles, Vec2 point) {
  std::optional<std::size_t> best;
  float best_d2 = PARTICLE_PICK_REACH_SQUARED;
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const Vec2 d = particles[i].position - point;
    const float d2 = d.x * d.x + d.y * d.y;
    // `<=` lets a later particle at the same distance take over.
    if (d2 <= best_d2) {
      best_d2 = d2;
      best = i;
    }
  }
  return best;
}

}  // namespace sorvane
