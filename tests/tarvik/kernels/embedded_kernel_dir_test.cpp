// Tarvik's embedded kernel directory as the build makes it from the kernel modules.
#include <gtest/gtest.h>

#include <string>

#include "compute/embedded_shader_dir.h"
#include "compute/kernel_registry.h"
#include "compute/spirv_reflection.h"
#include "kernels/embedded_kernel_dir.h"
#include "platform/compute/kernel_dir_checks.h"

namespace tarvik {
namespace {

TEST(EmbeddedKernelDir, EveryModuleIsOneKernelOfItsNativeLocalSize) {
  sorvane::testing::expect_well_formed_kernel_dir(embedded_kernel_dir(),
                                                  "kernel-dirs/tarvik/shaders-spirv");
}

TEST(EmbeddedKernelDir, HoldsAModuleForEveryNativeKernelOfTheLibrary) {
  for (const sorvane::kl::KernelInfo* k : sorvane::kl::all_kernels()) {
    // The registry also lists kernels outside this library, and they have no module in this
    // directory.
    if (!k->name.starts_with("tarvik_rbd_shaders2d::")) continue;
    // A file is named after the full entry point with dashes for the colons, so m::f is looked up
    // as m-f.spv.
    const std::string file = sorvane::testing::replace_all(k->entry_point, "::", "-") + ".spv";
    const sorvane::EmbeddedDirEntry* e = sorvane::lookup_file(embedded_kernel_dir(), file);
    // The entry is read just below, so a missing file must end the test here.
    ASSERT_NE(e, nullptr) << file;
    // Kernel workgroups are one-dimensional.
    sorvane::Result<sorvane::SpirvModule> m = sorvane::reflect_spirv(e->contents);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->entry_points.at(0).local_size[1], 1u) << file;
    EXPECT_EQ(m->entry_points.at(0).local_size[2], 1u) << file;
  }
  // The bare kernel name finds nothing: a lookup needs the module path in front.
  EXPECT_EQ(sorvane::lookup_file(embedded_kernel_dir(), "gpu_update_mprops.spv"), nullptr);
}

}  // namespace
}  // namespace tarvik
