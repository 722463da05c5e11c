// The particle info panel in the window's top right corner: the kind under the pointer in
// its temperature-tinted colour with its pressure, temperature and charge, and for living
// kinds their internal state; with no particle under the pointer, the selected tool at the
// ambient temperature. Appended to a draw list in logical pixels; stateless.
#pragma once

#include "particle_data/particle_registry.h"
#include "particle_data/tool_palette.h"
#include "simulation/particle.h"
#include "ui/draw_list.h"
#include "ui/layout.h"

namespace sorvane {

// Stops the program with the registry's message when the particle's kind is not in it.
void draw_particle_info(DrawList& list, LogicalScreen screen, const Tool& selected_tool,
                        const Particle* particle, float ambient_temperature,
                        const ParticleRegistry& registry = particle_registry());

}  // namespace sorvane
