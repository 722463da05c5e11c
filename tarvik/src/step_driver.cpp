// The step driver; see pipeline.h.
#include "step_driver.h"

#include <chrono>

#include "base/stop.h"
#include "pipeline/rbd_step.h"

namespace tarvik {

// Runs one call's physics in a fixed order: sync, kernel build, substeps, counter read-back,
// timing. The first failure returns at once, leaving the previous elapsed time or that of the last
// finished substep's output in place. A world that has no state after the sync skips the work but
// still gets a time.
sorvane::Status step_rigid_bodies(BatchedPipeline& pipeline, const Backend& backend,
                                  BatchedWorld& world, TimestampRecorder* timestamps,
                                  const ShaderDirectory& dir) {
  sorvane::Status st = sync_rigid_body_state(world, backend);
  if (!st.ok()) return st;
  // The clock starts after the sync, so a rebuild is not counted, while a kernel build is.
  const auto start = std::chrono::steady_clock::now();
  if (world.state) {
    st = ensure_kernels(pipeline, backend, true, dir);
    if (!st.ok()) return st;
    if (!pipeline.kernels) sorvane::stop("the rigid-body kernel set is missing after its build");
    const uint32_t substeps = world.substeps == 0 ? 1 : world.substeps;
    for (uint32_t i = 0; i < substeps; ++i) {
      sorvane::Result<RbdStepOutput> out =
          rbd_state_encode_step(*pipeline.kernels, backend, *world.state, timestamps);
      if (!out.ok()) return std::move(out).take_error();
      world.step_output = std::move(*out);
    }
    st = read_back_and_grow(backend, *world.state);
    if (!st.ok()) return st;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Written after the loop, since each substep replaces the whole output. 1,250,000,000 ns splits
  // into 1 s and 250,000,000 ns.
  world.step_output.elapsed_seconds = static_cast<uint64_t>(ns / 1000000000);
  world.step_output.elapsed_nanos = static_cast<uint32_t>(ns % 1000000000);
  return sorvane::ok_status();
}

}  // namespace tarvik
