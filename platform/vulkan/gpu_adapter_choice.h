// Choosing the GPU adapter and the limits its device is asked for, as pure functions over
// descriptions of the adapters, so the choice is the same whatever driver reports them.
//
// Data flow: the context creation describes every physical device (name, type, whether it
// can run our kernels, its limits), asks choose_adapter for one under the caller's policy,
// and requests the device with capped_limits of it. The caller then tests the granted
// limits against what its own GPU work needs (limits_at_least).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace sorvane::gpu {

enum class AdapterType : uint8_t { other, integrated, discrete, virtual_gpu, cpu };

// The three limits the program relies on, in bytes.
struct GpuLimits {
  uint64_t max_storage_buffer_binding_size = 0;
  uint64_t max_buffer_size = 0;
  uint64_t max_compute_workgroup_storage_size = 0;
};

struct AdapterDescription {
  std::string name;
  AdapterType type = AdapterType::other;
  // It has a compute queue and the features our kernels need (tightly packed records and
  // the memory model of their atomics).
  bool runs_kernels = false;
  GpuLimits limits;
};

struct AdapterPolicy {
  // Software rasterisers (CPU-type adapters) are slower than the CPU back end, so the
  // program refuses them; tests of the GPU paths allow them.
  bool allow_software = false;
};

inline constexpr const char* SOFTWARE_ONLY_TEXT = "Only a software GPU adapter is available";

// The index of the adapter to use: the most capable type first (discrete, integrated,
// virtual, other, and software only when allowed), the first listed among equals. Errors:
// no adapter at all, only software adapters (SOFTWARE_ONLY_TEXT) when they are refused,
// or adapters that cannot run the kernels.
Result<std::size_t> choose_adapter(std::span<const AdapterDescription> adapters,
                                   const AdapterPolicy& policy);

// Each of the adapter's limits, lowered to the cap where it offers more.
GpuLimits capped_limits(const GpuLimits& adapter, const GpuLimits& cap);

// Every limit of `have` is at least the one in `need`.
bool limits_at_least(const GpuLimits& have, const GpuLimits& need);

}  // namespace sorvane::gpu
