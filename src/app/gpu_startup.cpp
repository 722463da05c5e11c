// GPU context creation and the rigid bodies' handle of it.
#include "app/gpu_startup.h"

#include <cstdio>

#include "app/launch_options.h"
#include "gpu_context.h"
#include "kernels/vulkan_device.h"

namespace sorvane {

namespace {

// Settles on CPU or GPU by first putting everything in the CPU state and then raising it step by
// step as the GPU proves usable. The rigid bodies' handle, flag and back end change together in
// set_rigid_body_gpu, so they cannot disagree. The error scope pair remembers a message position
// on opening and hands it back on closing.
void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

Result<std::shared_ptr<gpu::GpuContext>> make_gpu_context(const GpuStartPolicy& policy) {
  gpu::GpuContextOptions options;
  options.policy = policy.adapter;
  options.validation = policy.validation;
  options.limit_cap = GPU_LIMIT_CAP;
  options.label = "sorvane physics";
  Result<std::unique_ptr<gpu::GpuContext>> vulkan = gpu::create_gpu_context(options);
  if (vulkan.ok()) return std::shared_ptr<gpu::GpuContext>(std::move(*vulkan));
  // Direct3D 12 is the other backend the program would try; there is none on Linux.
  return error("Vulkan: " + vulkan.error() + "; Dx12: not available on this platform");
}

void choose_compute_device(AppState& app, const std::vector<std::string>& args,
                           const char* cpu_env, const GpuStartPolicy& policy) {
  // Reset before any decision, so both early returns below leave a complete CPU setup.
  set_rigid_body_gpu(app, nullptr);
  app.gpu.reset();
  app.performance.gpu_physics = false;
  app.performance.gpu_physics_available = false;
  if (cpu_mode_requested(args, cpu_env)) {
    app.performance.status = "CPU physics mode";
    return;
  }
  Result<std::shared_ptr<gpu::GpuContext>> made = make_gpu_context(policy);
  if (!made.ok()) {
    print_line("GPU unavailable; using CPU: " + made.error());
    app.performance.status = "GPU unavailable; CPU fallback";
    return;
  }
  app.gpu = std::move(*made);
  app.performance.status = gpu::device_name(*app.gpu);
  // Must be set before set_rigid_body_gpu, which builds the back end from it.
  app.rbd_device = policy.rigid_body_device != nullptr ? policy.rigid_body_device(*app.gpu)
                                                       : tarvik::vulkan_gpu_device(*app.gpu);
  // A context below the limits is still kept in app.gpu with its name as status; only the rigid
  // bodies stay on the CPU.
  const bool fits = policy.waive_rigid_body_limits ||
                    gpu::limits_at_least(app.gpu->limits, RIGID_BODY_GPU_LIMITS);
  app.performance.gpu_physics = fits;
  app.performance.gpu_physics_available = fits;
  if (fits) set_rigid_body_gpu(app, app.gpu);
}

void set_rigid_body_gpu(AppState& app, std::shared_ptr<gpu::GpuContext> context) {
  app.rbd_gpu = std::move(context);
  app.rbd_on_gpu = app.rbd_gpu != nullptr;
  app.backend = app.rbd_gpu ? tarvik::gpu_backend(*app.rbd_gpu, app.rbd_device)
                            : tarvik::cpu_backend();
}

RigidBodyErrorScope open_rigid_body_error_scope(const AppState& app) {
  RigidBodyErrorScope s;
  if (!app.rbd_gpu) return s;
  // The scope shares ownership, so the context outlives a switch of the rigid bodies made before
  // closing.
  s.context = app.rbd_gpu;
  s.first_message = gpu::push_error_scope(*s.context).first_message;
  return s;
}

std::optional<std::string> close_rigid_body_error_scope(const RigidBodyErrorScope& scope) {
  if (!scope.context) return std::nullopt;
  return gpu::pop_error_scope(*scope.context, gpu::ErrorScope{scope.first_message});
}

}  // namespace sorvane
