// The simulation's GPU passes at start-up: the fluid pass and the light-ray tracer built on
// the program's GPU context, once, before the World's first step.
//
// Data flow: app_main calls start_gpu_passes right after the start World exists. With a
// context each pass is built; one that fails prints its line and stays absent, so its work
// runs on the CPU for the whole run. Built passes live in the AppState; the World's fluid
// link and `ray_tracer` point into them. Without a context nothing is built, silently.
#pragma once

#include "app/app_state.h"

namespace sorvane {

void start_gpu_passes(AppState& app);

}  // namespace sorvane
