// Builds the fluid pass and the ray tracer on the program's GPU context (see the header).
#include "app/gpu_passes_startup.h"

#include <cstdio>
#include <string>

#include "compute/compute_backend.h"
#include "simulation/kind_optics.h"
#include "simulation/kind_table.h"

namespace sorvane {

namespace {
// Starts each GPU pass afresh and hands out a link to it, treating fluids and rays separately so
// that one failing leaves the other usable.
void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }
}  // namespace

void start_gpu_passes(AppState& app) {
  app.gpu_fluids.reset();
  app.gpu_rays.reset();
  // Links are emptied along with the passes they point into, so the early return below leaves none
  // to a destroyed pass.
  app.world.gpu_fluids = GpuFluidLink{};
  app.ray_tracer = RayTracerLink{};
  if (!app.gpu) return;
  const compute::Backend backend = compute::gpu_backend(*app.gpu);

  Result<std::unique_ptr<GpuFluids>> fluids = create_gpu_fluids(backend, registry_kind_table());
  if (fluids.ok()) {
    app.gpu_fluids = std::move(*fluids);
    // Taken after the move, from the pass that app now owns.
    app.world.gpu_fluids = gpu_fluid_link(*app.gpu_fluids);
  } else {
    print_line("GPU fluids unavailable; using CPU: " + fluids.error());
  }

  Result<std::unique_ptr<GpuRayTracer>> rays =
      create_gpu_rays(backend, registry_kind_table(), registry_optics_table());
  if (rays.ok()) {
    app.gpu_rays = std::move(*rays);
    app.ray_tracer = gpu_ray_link(*app.gpu_rays);
  } else {
    print_line("GPU ray tracing unavailable; using CPU: " + rays.error());
  }
}

}  // namespace sorvane
