// Moving the rigid bodies between the GPU and the CPU back end while the program runs,
// when the user's choice (`gpu_physics`, from the settings panel or a loaded scenario) and
// the back end in use disagree. Every particle survives with the position and velocity its
// body had just before the switch.
//
// Data flow: the frame loop calls it every frame after the settings; on a change it reads
// the bodies back into the particles on the old back end, takes the new handle (the shared
// GPU context or none), builds a new rigid-body world from the particles, drops the kernel
// set so the next step loads the new back end's, syncs, and restarts the physics clock.
#pragma once

#include "app/app_state.h"

namespace sorvane {

// Whether the rigid bodies should run on the GPU now: the user asks for it and the start-up
// found a GPU they can use.
bool rigid_bodies_want_gpu(const AppState& app);

// Switches when rigid_bodies_want_gpu differs from the back end in use; true when it did.
// A failed read-back or sync stops the program ("GPU/CPU switch synchronization",
// "GPU/CPU switch finalize").
bool apply_gpu_physics_switch(AppState& app);

}  // namespace sorvane
