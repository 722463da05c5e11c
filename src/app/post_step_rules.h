// The rules of the passes that follow the substeps every frame, on the frame's own time:
// the rate gate of the phase pass, the phase pass itself (kinds changed by temperature,
// in place), temperature sanitizing, and the ageing of lightning bolts.
//
// The frame loop sequences them with the void border, the reactions and the rigid-body
// follow-up (post_step_passes.cpp); these functions touch only the World.
#pragma once

#include <cstdint>

#include "simulation/temperature_rules.h"
#include "simulation/world.h"

namespace sorvane {

// Every particle's temperature through sanitize_temperature.
void sanitize_temperatures(World& w);

// Adds the frame time to the phase timer (kept at most two intervals); true when a phase
// pass is due, in which case one interval has been taken off.
bool phase_pass_due(float& phase_accumulator, float frame_dt, uint8_t checks_per_second);

// Sanitizes temperatures, then turns every particle whose phase target differs from its
// kind into the target (reaction clock reset), listing it in `changed_particles`, which
// the call empties first; `kinds_changed` is set. True when any kind changed; the bond
// tables are then rebuilt.
bool apply_phase_changes(World& w);

// Lightning bolts lose `dt` of their remaining time; those at 0 or less go.
void age_lightning(World& w, float dt);

}  // namespace sorvane
