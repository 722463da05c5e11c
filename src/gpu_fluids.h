// The GPU fluid pass: fluid forces with density, or heat conduction, computed by the fluid
// kernels on a compute back end and read back per particle.
//
// `submit_gpu_fluids` packs the selected particles into `FluidParticle` records, grows the
// buffers when needed, records clear, build and the two passes of the mode plus the copy
// of the results into the staging array, and hands the work to the device without
// waiting. `read_gpu_fluid_results` waits (with a time limit) and hands back one result per
// uploaded particle. The World reaches both through `gpu_fluid_link`; a failed read-back
// makes the step print one line and `disable_gpu_fluids` drops every GPU object for the
// rest of the run. On the CPU back end the kernels run natively at submission: the same
// host code then runs in unit tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "compute/kernel_launch.h"
#include "shaders/pass_kernels.h"
#include "shaders/fluid_records.h"
#include "simulation/gpu_fluid_link.h"
#include "simulation/kind_table.h"

namespace sorvane {

enum class GpuPassState : uint8_t { idle, in_flight, absent };

// Work handed to the device and not yet read back. A submission that failed to record or
// submit keeps its error here, so the read-back reports it.
struct PendingFluidRead {
  compute::ComputePass pass;
  std::string error;
};

struct GpuFluids {
  compute::Backend backend;
  const KindTable* kinds = nullptr;
  // clear, build, density, forces, heat_exposure, heat
  std::array<compute::KernelHandle, 6> pipelines;
  // particles, heads, links, pressures, results, config: empty until the first submission
  std::vector<compute::DeviceArray> buffers;
  compute::DeviceArray staging;
  uint32_t capacity = 0;
  std::vector<sorvane_shaders::FluidParticle> records;
  std::vector<uint64_t> source_indices;
  std::optional<PendingFluidRead> pending;
  bool disabled = false;
  // Longest wait of a read-back: generous, but a hung device must not freeze the program.
  std::chrono::nanoseconds read_limit = std::chrono::seconds(10);
  LateGpuWork late;
  // Test hook: the next read-back fails with this text (after waiting for its work).
  std::string injected_failure;
};

// Builds the six pipelines; fails with "Fluid GPU shader: {}".
Result<std::unique_ptr<GpuFluids>> create_gpu_fluids(const compute::Backend& backend,
                                                     const KindTable& kinds);

// Returns the number of particles uploaded; 0 submits nothing and leaves the state as it was.
std::size_t submit_gpu_fluids(GpuFluids& f, const FluidSubmission& s);
// Results of the last submission (particle index, vector); on an error none is handed out.
Status read_gpu_fluid_results(GpuFluids& f, std::vector<FluidResult>& out);
// Drops pipelines, buffers and pending work for the rest of the run.
void disable_gpu_fluids(GpuFluids& f);
GpuPassState gpu_fluids_state(const GpuFluids& f);

// The World's link to `f`, which must outlive it.
GpuFluidLink gpu_fluid_link(GpuFluids& f);

}  // namespace sorvane
