// The contact solver. `solver_prepare` seeds the solver's velocities and poses and turns the
// step's manifolds into constraints with per-body constraint lists; `solver_solve` runs the
// solver iterations (velocity increment, constraint refresh and warm start, biased sweep,
// integration, unbiased sweep) and writes the result back into the bodies. Each sweep is
// the coloured sweep followed by a serial one over the constraints no colour bucket holds.
//
// Data flow: RbdState::step fills SolverArgs from the state (borrowing its arrays) for both
// calls; the colouring stage runs between them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "dynamics/joint.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "pipeline/rbd_state.h"
#include "utils/prefix_sum.h"

namespace tarvik {

struct SolverArgs {
  RbdState* state = nullptr;  // the arrays the solver kernels bind
  uint32_t color_count = 0;   // 0 for preparation; colour capacity + 1 for the loop
  bool warmstart_without_colors = false;
  bool fused = false;
  bool all_static = false;
};

sorvane::Status solver_prepare(const RbdKernels& k, const Backend& backend, Pass& pass,
                               const SolverArgs& args, PrefixSum& prefix_sum);

// Launches still kept in `before` (the colouring's last ones) run with the loop's, as one
// region of the pool, in its last pass.
sorvane::Status solver_solve(const RbdKernels& k, Encoder& encoder, const SolverArgs& args,
                             const JointArgs& joints, std::optional<KeptLaunches>& before);

}  // namespace tarvik
