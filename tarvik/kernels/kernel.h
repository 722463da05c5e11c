// One loaded kernel, and how it is loaded: the module is found in the embedded kernel
// directory by the kernel's file name; on the GPU back end it becomes a compute pipeline
// with explicit bind-group layouts, on the CPU back end an empty kernel (the CPU runs the
// natively compiled body, which needs no pipeline). A missing module stops the program on
// either back end: the directory is fixed at build time, so that is a build fault.
//
// Data flow: kernel sets call kernel_from_embedded_spirv once per kernel; launches read
// the kernel's pipeline handles.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_table.h"

namespace tarvik {

// Copying shares both handles; both are empty on the CPU back end. Releasing a kernel
// drops the pipeline before the layout list.
struct Kernel {
  std::shared_ptr<const void> pipeline;
  std::shared_ptr<const void> layouts;
  Kernel() = default;
  Kernel(const Kernel&) = default;
  Kernel(Kernel&&) = default;
  Kernel& operator=(const Kernel&) = default;
  Kernel& operator=(Kernel&&) = default;
  ~Kernel() {
    pipeline.reset();
    layouts.reset();
  }
};

// A read-only directory of compiled modules, looked up by file name. The program uses the
// embedded one; tests may hand in their own.
struct ShaderDirectory {
  const void* context = nullptr;
  std::optional<std::span<const std::byte>> (*lookup)(const void* context,
                                                      std::string_view name) = nullptr;
};

// The directory built into the executable.
const ShaderDirectory& embedded_shader_dir();

// Loads `id` from `dir`; stops with "SPIR-V file not found in embedded dir: <file>" when
// the module is missing.
sorvane::Result<Kernel> kernel_from_embedded_spirv(const Backend& backend,
                                                   const ShaderDirectory& dir, KernelId id);

// Creates the kernel from module bytes: nothing on the CPU back end; shader module and
// pipeline on the GPU back end.
sorvane::Result<Kernel> kernel_pipeline_create(const Backend& backend,
                                               std::span<const std::byte> module,
                                               std::string_view entry_point,
                                               std::span<const LayoutEntry> entries);

// The module as 32-bit words when it is SPIR-V (at least 4 bytes, first little-endian word
// 0x07230203), copied so that unaligned embedded bytes are fine; nothing for shader text.
std::optional<std::vector<uint32_t>> spirv_words(std::span<const std::byte> module);

}  // namespace tarvik
