// Which back end runs kernels: the CPU back end (host arrays, natively compiled kernels on
// the worker pool) or the GPU back end (device buffers, SPIR-V pipelines on a GpuContext).
// Everything made for one back end belongs to it; meeting an object of the other one is a
// broken invariant of the caller and stops the program.
#pragma once

#include <cstdint>

namespace sorvane::gpu {
struct GpuContext;
}

namespace sorvane::compute {

enum class BackendKind : uint8_t { cpu, gpu };

struct Backend {
  BackendKind kind = BackendKind::cpu;
  gpu::GpuContext* gpu = nullptr;  // set exactly on the GPU back end
};

inline Backend cpu_backend() { return Backend{}; }
inline Backend gpu_backend(gpu::GpuContext& c) { return Backend{BackendKind::gpu, &c}; }

}  // namespace sorvane::compute
