// One kernel launch, written once for both back ends. A launch takes an open compute pass,
// the kernel, the dispatch in one of three forms (workgroup counts, thread counts, or
// indirect from a DispatchIndirectArgs record in an array) and the kernel's arguments, each
// with its (group, binding, kind). On the CPU back end it binds the host arrays to the
// natively compiled module and runs every workgroup on the worker pool before it returns;
// on the GPU back end it records the dispatch into the pass, which runs when the pass ends.
// A module's bindings are process-wide on the CPU back end, so launches are made from one
// thread at a time (the thread that steps the state); their workgroups run on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "base/result.h"
#include "compute_backend.h"
#include "device_array.h"
#include "kernel_registry.h"

namespace sorvane::gpu {
struct GpuPipeline;
struct GpuRecording;
}  // namespace sorvane::gpu

namespace sorvane::compute {

// Workgroup counts {x, y, z} as a kernel writes them for a later indirect dispatch.
struct DispatchIndirectArgs {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;
};

struct LayoutSlot {
  uint32_t group = 0;
  uint32_t binding = 0;
  kl::BindingKind kind = kl::BindingKind::storage;
};

// A loaded kernel: its native form (for the CPU back end) and, on the GPU back end, its
// compute pipeline.
struct KernelHandle {
  const kl::KernelInfo* native = nullptr;
  glm::uvec3 local_size{1, 1, 1};
  std::shared_ptr<gpu::GpuPipeline> pipeline;
};

// A compute pipeline for `entry_point` of a SPIR-V module (any alignment) with one bind-group
// layout per group of `slots` (bindings sorted within a group; unused lower groups empty).
Result<std::shared_ptr<gpu::GpuPipeline>> create_pipeline(gpu::GpuContext& c,
                                                          std::span<const std::byte> spirv,
                                                          std::string_view entry_point,
                                                          std::span<const LayoutSlot> slots);

// On the CPU back end: the native kernel only. On the GPU back end: a pipeline for
// `entry_point` of the SPIR-V module with one bind-group layout per group of `slots`.
Result<KernelHandle> load_kernel(const Backend& b, const kl::KernelInfo& native,
                                 std::span<const std::byte> spirv, std::span<const LayoutSlot> slots);

enum class DispatchForm : uint8_t { workgroups, threads, indirect };

struct DispatchSize {
  DispatchForm form = DispatchForm::workgroups;
  glm::uvec3 counts{0, 0, 0};
  const DeviceArray* indirect = nullptr;  // element 0 is a DispatchIndirectArgs
};

inline DispatchSize workgroups(uint32_t x, uint32_t y = 1, uint32_t z = 1) {
  return {DispatchForm::workgroups, {x, y, z}, nullptr};
}
inline DispatchSize threads(uint32_t x, uint32_t y = 1, uint32_t z = 1) {
  return {DispatchForm::threads, {x, y, z}, nullptr};
}
inline DispatchSize indirect(const DeviceArray& args) {
  return {DispatchForm::indirect, {0, 0, 0}, &args};
}

struct KernelArg {
  LayoutSlot slot;
  const DeviceArray* array = nullptr;
};

struct ComputePass {
  Backend backend;
  std::string label;
  std::unique_ptr<gpu::GpuRecording> recording;  // GPU back end only
  ComputePass();
  ComputePass(ComputePass&&) noexcept;
  ComputePass& operator=(ComputePass&&) noexcept;
  ~ComputePass();
};

Result<ComputePass> begin_pass(const Backend& b, std::string label);
// GPU back end: submits the recorded dispatches and waits for them. CPU back end: nothing
// is left to do (each launch has run already).
Status end_pass(ComputePass& pass);

// Copies `count` records from `src` (from element `src_first`) to `dst` (from `dst_first`):
// at once on the CPU back end, recorded in order with the launches on the GPU back end.
// Both arrays must have the pass's back end and the same element size.
void copy_array(ComputePass& pass, const DeviceArray& src, uint32_t src_first, DeviceArray& dst,
                uint32_t dst_first, uint32_t count);

// Failures that are broken invariants of the caller stop the program: a kernel without a
// pipeline on a GPU pass, an argument or indirect array of the other back end, an empty
// uniform or indirect array on the CPU back end.
Status launch(ComputePass& pass, const KernelHandle& k, const DispatchSize& size,
              std::span<const KernelArg> args);

}  // namespace sorvane::compute
