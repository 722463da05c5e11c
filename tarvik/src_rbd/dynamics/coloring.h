// Graph colouring of the contact constraints and the warm-start transfer: last step's
// impulses carried to matching contacts, colours seeded from last step's body pairs, a fixed
// number of colouring iterations, a mark on every constraint still sharing its colour with
// a neighbour (kept out of the buckets; the solver sweeps it serially), then the
// constraints grouped by colour and environment into runs of one sorted index array for
// the solver's per-colour sweeps.
//
// On the CPU back end the passes stop once one colours nothing, and the mark is left out
// when a scanned repair already found no conflict; the result is the same. Host steps
// between the launches make that choice as they run, so the stage's launches can be kept
// in one region of the pool with those around it. Its buckets get only their ends here:
// the solver's bucket order places their constraints.
//
// Data flow: RbdState::step runs coloring_stage after solver preparation, in the same pass,
// unless every body is static. The completion flag it leaves is read back after the step.
#pragma once

#include "base/result.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "pipeline/rbd_state.h"

namespace tarvik {

sorvane::Status coloring_stage(const RbdKernels& k, const Backend& backend, Pass& pass,
                               RbdState& s);

}  // namespace tarvik
