// The first stage of every step: world-space mass properties from the body poses, and the
// colliders placed at their bodies' poses. Everything later in the step reads these.
#pragma once

#include "base/result.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "pipeline/rbd_state.h"

namespace tarvik {

// Both launches go into `pass` over C x E slots.
sorvane::Status update_mprops_stage(const RbdKernels& k, Pass& pass, RbdState& s);

}  // namespace tarvik
