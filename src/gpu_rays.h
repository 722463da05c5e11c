// The GPU light-ray pass: traces a substep's rays with the light-ray kernels on a compute
// back end and returns what the CPU tracer returns for them (targets and recorded paths).
//
// `dispatch_gpu_rays` uploads the opaque particles and the rays, grows the buffers when
// needed, records clear, build and trace plus the copies of the per-ray results (and, with
// the paths shown, the recorded segments) into the staging array, submits, waits with a
// time limit and reads back. The light-ray step reaches it through `gpu_ray_link`; after a
// failure the step prints one line, calls `drop_gpu_rays` and traces on the CPU for good.
// On the CPU back end the kernels run natively: the same host code runs in unit tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "compute/kernel_launch.h"
#include "shaders/pass_kernels.h"
#include "shaders/ray_records.h"
#include "simulation/kind_optics.h"
#include "simulation/kind_table.h"
#include "simulation/light_rays.h"

namespace sorvane {

struct GpuRayTracer {
  compute::Backend backend;
  const KindTable* kinds = nullptr;
  const OpticsTable* optics = nullptr;
  std::array<compute::KernelHandle, 3> pipelines;  // clear, build, trace
  // particles, heads, links, rays, metadata, segments, config: empty until the first trace
  std::vector<compute::DeviceArray> buffers;
  compute::DeviceArray staging;  // metadata of every ray, then the recorded rays' segments
  uint32_t particle_capacity = 0;
  uint32_t ray_capacity = 0;
  uint32_t buckets = 0;
  std::vector<sorvane_shaders::RayParticle> particle_records;
  std::vector<sorvane_shaders::Ray> ray_records;
  // Work that was submitted and did not finish in time: the tracer is not idle.
  bool pending = false;
  bool dropped = false;
  // Longest wait for a trace: generous, but a hung device must not freeze the program.
  std::chrono::nanoseconds read_limit = std::chrono::seconds(10);
  LateGpuWork late;
  // Test hook: the next dispatch fails with this text (after its work finished).
  std::string injected_failure;
};

// Builds the three pipelines; fails with "GPU ray shader: {}".
Result<std::unique_ptr<GpuRayTracer>> create_gpu_rays(const compute::Backend& backend,
                                                      const KindTable& kinds,
                                                      const OpticsTable& optics);

// Traces the first min(requests, 1000) rays; blocks until the device is done.
Status dispatch_gpu_rays(GpuRayTracer& t, std::span<const Particle> particles,
                         std::span<const RayRequest> requests, const WorldBounds& bounds,
                         bool paths_on, RayTraceResults& out);
// Releases pipelines and buffers; the tracer is absent for the rest of the run.
void drop_gpu_rays(GpuRayTracer& t);

// The light-ray step's link to `t`, which must outlive it.
RayTracerLink gpu_ray_link(GpuRayTracer& t);

}  // namespace sorvane
