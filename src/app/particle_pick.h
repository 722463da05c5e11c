// Which particle the info panel describes: the one nearest the pointer's world point,
// among those within about 0.66 units of it. Pure; the frame's drawing asks it once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "simulation/particle.h"

namespace sorvane {

// Squared pick reach, 0.66^2 in f32 arithmetic.
inline constexpr float PARTICLE_PICK_REACH_SQUARED = 0.43559995f;

// The index of the nearest particle within the reach; of equally near ones the later in
// the list. None when no particle centre is that close.
std::optional<std::size_t> pick_particle(std::span<const Particle> particles, Vec2 point);

}  // namespace sorvane
