// The passes after the substeps, every frame that reaches the physics, on the frame's own
// time: removal at a void border, phase changes at their fixed rate, the living particles
// and the reactions (not while paused), the rigid-body follow-up of whatever those
// changed, the frame's physics time, and the ageing of bolts and ray paths.
//
// In-place kind changes rewrite the affected bodies; removals rebuild the rigid-body world
// and sync it; velocity changes alone are written over the read-back body velocities.
#pragma once

#include "app/app_state.h"

namespace sorvane {

void post_step_passes(AppState& app);

}  // namespace sorvane
