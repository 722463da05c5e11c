// What the GPU comparison tests share: one software Vulkan context for the test program,
// Tarvik's kernels loaded for it from the embedded SPIR-V (once each, with the binding
// layout the module declares for its entry), and a fixture that skips without the driver
// and fails on any validation message.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/stop.h"
#include "compute/kernel_launch.h"
#include "compute/spirv_reflection.h"
#include "gpu_context.h"
#include "kernels/embedded_kernel_dir.h"

namespace tarvik_test {

inline sorvane::gpu::GpuContext* gpu_context() {
  static std::unique_ptr<sorvane::gpu::GpuContext> context = [] {
    auto c = sorvane::gpu::create_software_gpu_context_for_tests();
    return c.ok() ? std::move(*c) : nullptr;
  }();
  return context.get();
}

inline sorvane::kl::BindingKind binding_kind(const sorvane::SpirvBinding& b) {
  if (b.storage == sorvane::SpirvStorage::uniform) return sorvane::kl::BindingKind::uniform;
  return b.non_writable ? sorvane::kl::BindingKind::storage_read_only
                        : sorvane::kl::BindingKind::storage;
}

struct GpuKernel {
  sorvane::compute::KernelHandle handle;
  sorvane::SpirvModule module;
};

// Loads a kernel for the GPU once; `path` is "<module>::<entry>" below the library root.
inline const GpuKernel& gpu_kernel(const std::string& path) {
  namespace compute = sorvane::compute;
  static std::map<std::string, GpuKernel> loaded;
  auto it = loaded.find(path);
  if (it != loaded.end()) return it->second;
  std::string file = path;
  for (std::size_t p = 0; (p = file.find("::", p)) != std::string::npos;) file.replace(p, 2, "-");
  const sorvane::EmbeddedDirEntry* e =
      sorvane::lookup_file(tarvik::embedded_kernel_dir(), file + ".spv");
  if (e == nullptr) sorvane::stop("no module for " + path);
  sorvane::Result<sorvane::SpirvModule> m = sorvane::reflect_spirv(e->contents);
  if (!m.ok()) sorvane::stop(m.error());
  std::vector<compute::LayoutSlot> slots;
  for (const sorvane::SpirvBinding& b : m->bindings)
    if (b.used_by_entry) slots.push_back({b.set, b.binding, binding_kind(b)});
  sorvane::Result<compute::KernelHandle> k = compute::load_kernel(
      compute::gpu_backend(*gpu_context()), sorvane::kl::kernel("tarvik_rbd_shaders2d::" + path),
      e->contents, slots);
  if (!k.ok()) sorvane::stop(k.error());
  return loaded.emplace(path, GpuKernel{std::move(*k), std::move(*m)}).first->second;
}

// Skips without the software driver; any validation message during a test fails it.
class GpuKernelTest : public testing::Test {
 protected:
  void SetUp() override {
    if (gpu_context() == nullptr) GTEST_SKIP() << "no software Vulkan driver";
    messages_before_ = gpu_context()->validation_messages.load();
  }
  void TearDown() override {
    if (gpu_context() != nullptr) {
      EXPECT_EQ(gpu_context()->validation_messages.load(), messages_before_) << "validation messages";
    }
  }
  int messages_before_ = 0;
};

}  // namespace tarvik_test
