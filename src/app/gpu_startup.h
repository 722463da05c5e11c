// The GPU side of start-up: CPU or GPU, the one GPU context the program makes, whether the
// rigid bodies may use it, and which handle of it they run on.
//
// Data flow: app_main asks choose_compute_device once, after the first frame; it leaves
// `gpu` (the context, shared by every GPU user through its handles), the status text, the
// GPU physics switches and `rbd_gpu` with the back end the rigid-body calls take. The
// rigid-body start (app_setup) and the GPU/CPU switch change only `rbd_gpu`, through
// set_rigid_body_gpu, never the context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/gpu_start_policy.h"
#include "base/result.h"

namespace sorvane {

// The context on the first backend that gives one: Vulkan, then Direct3D 12 (never on this
// platform). The error joins every backend's reason with "; ", each as "<backend>: <text>".
Result<std::shared_ptr<gpu::GpuContext>> make_gpu_context(const GpuStartPolicy& policy);

// CPU mode (option or environment), or the GPU context with the status and switches that
// follow from it; prints "GPU unavailable; using CPU: <reasons>" when there is none.
void choose_compute_device(AppState& app, const std::vector<std::string>& args,
                           const char* cpu_env, const GpuStartPolicy& policy);

// The rigid bodies run on `context` from now on (none: on the CPU back end). Only the
// handle changes; the caller rebuilds the rigid-body world for it.
void set_rigid_body_gpu(AppState& app, std::shared_ptr<gpu::GpuContext> context);

// Validation errors the rigid-body device reports between open and close; inert when the
// rigid bodies are on the CPU.
struct RigidBodyErrorScope {
  std::shared_ptr<gpu::GpuContext> context;
  std::size_t first_message = 0;
};
RigidBodyErrorScope open_rigid_body_error_scope(const AppState& app);
std::optional<std::string> close_rigid_body_error_scope(const RigidBodyErrorScope& scope);

}  // namespace sorvane
