// One step of the batched state: the fixed order of the stages, the choices between their
// variants (brute force or LBVH, fused or per-colour sweeps, colouring or not), the cuts of
// the recorded work into submissions, the "[RBD] " profiling scopes, and the exchange of the
// current and previous buffers at the end.
//
// Data flow: the step driver calls rbd_state_encode_step once per substep; each stage reads
// what the stages before it wrote into the state's arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "pipeline/rbd_state.h"

namespace tarvik {

// The result of one step.
struct RbdStepOutput {
  std::vector<uint32_t> entries;  // left empty by the step
  uint64_t elapsed_seconds = 0;
  uint32_t elapsed_nanos = 0;
  uint32_t color_count = 0;       // colour capacity + 1 when the step ran
};

// Records one step on `encoder`; with `split` the work is submitted at the cuts and a fresh
// encoder takes the old one's place.
sorvane::Result<RbdStepOutput> rbd_state_step(const RbdKernels& k, const Backend& backend,
                                              RbdState& s, TimestampRecorder* timestamps,
                                              Encoder& encoder, bool split);

// Opens an encoder, records one step on it with cuts, and submits it.
sorvane::Result<RbdStepOutput> rbd_state_encode_step(const RbdKernels& k, const Backend& backend,
                                                     RbdState& s, TimestampRecorder* timestamps);

}  // namespace tarvik
