// The kernel table against what the build really produced: every row's module is in the
// embedded directory as SPIR-V, the complete set loads from it on the CPU back end, and the
// natively compiled kernel declares each of the row's bindings with the row's kind.
#include <gtest/gtest.h>

#include <string>

#include "compute/kernel_registry.h"
#include "kernels/kernel.h"
#include "kernels/kernel_sets.h"
#include "kernels/kernel_table.h"

namespace tarvik {
namespace {

TEST(EmbeddedKernels, EveryRowIsAnEmbeddedSpirvModuleAndTheSetLoads) {
  const ShaderDirectory& dir = embedded_shader_dir();
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    const KernelPipeline& k = kernel_pipeline(static_cast<KernelId>(i));
    const std::string file = kernel_file_name(k.module_path, k.entry);
    auto bytes = dir.lookup(dir.context, file);
    ASSERT_TRUE(bytes.has_value()) << file;
    EXPECT_TRUE(spirv_words(*bytes).has_value()) << file;
  }
  sorvane::Result<RbdKernels> set = rbd_kernels_new(cpu_backend(), dir);
  ASSERT_TRUE(set.ok());
}

TEST(EmbeddedKernels, NativeKernelsDeclareTheTablesBindings) {
  using sorvane::kl::BindingKind;
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    const KernelPipeline& k = kernel_pipeline(static_cast<KernelId>(i));
    const std::string name = std::string(k.module_path) + "::" + std::string(k.entry);
    const sorvane::kl::KernelInfo* info = sorvane::kl::find_kernel(name);
    ASSERT_NE(info, nullptr) << name;
    for (const LayoutEntry& e : k.entries) {
      const BindingKind want = e.kind == tarvik::BindingKind::Uniform ? BindingKind::uniform
                               : e.kind == tarvik::BindingKind::StorageReadOnly
                                   ? BindingKind::storage_read_only
                                   : BindingKind::storage;
      bool declared = false;
      for (const auto& b : info->module->bindings)
        declared |= b.set == e.group && b.binding == e.binding && b.kind == want;
      // The one binding a layout lists that its module does not declare.
      const bool unread = k.entry == "gpu_narrow_phase_pfm_pfm" && e.group == 0 && e.binding == 5;
      EXPECT_TRUE(declared || unread) << name << " " << e.group << "/" << e.binding;
    }
  }
}

}  // namespace
}  // namespace tarvik
