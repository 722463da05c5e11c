// Checks every embedded kernel directory must pass, shared by the tests of each directory:
// sorted flat entries, one SPIR-V 1.5 module per kernel entry named by the file-name rule,
// agreeing with the natively compiled kernel of the same entry point, and a manifest that
// lists the modules in directory order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "compute/embedded_shader_dir.h"
#include "compute/kernel_registry.h"
#include "compute/spirv_reflection.h"

namespace sorvane::testing {

inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

inline const kl::KernelInfo* native_kernel_with_entry_point(std::string_view entry_point) {
  for (const kl::KernelInfo* k : kl::all_kernels())
    if (k->entry_point == entry_point) return k;
  return nullptr;
}

// `spirv_folder` is where the build put the modules, relative to the build tree.
inline void expect_well_formed_kernel_dir(const EmbeddedShaderDir& dir,
                                          std::string_view spirv_folder) {
  EXPECT_EQ(dir.path, "");
  std::string expected_manifest;
  int manifests = 0;
  std::string_view previous;
  for (const EmbeddedDirEntry& e : dir.entries) {
    SCOPED_TRACE(std::string(e.path));
    EXPECT_EQ(e.kind, kEmbeddedFile);
    EXPECT_EQ(e.path.find('/'), std::string_view::npos);
    EXPECT_LT(previous, e.path) << "entries must ascend in byte order";
    previous = e.path;
    if (e.path == "manifest.json") {
      ++manifests;
      continue;
    }
    ASSERT_TRUE(e.path.ends_with(".spv"));
    const std::string stem(e.path.substr(0, e.path.size() - 4));
    const std::string entry_point = replace_all(stem, "-", "::");
    expected_manifest += std::string(expected_manifest.empty() ? "" : ",\n") + "  {\n" +
                         "    \"source_path\": \"" + std::string(spirv_folder) + "/" +
                         std::string(e.path) + "\",\n" + "    \"entry_point\": \"" + entry_point +
                         "\",\n" + "    \"wgsl_entry_point\": \"" +
                         replace_all(entry_point, "::", "") + "\"\n  }";

    Result<SpirvModule> m = reflect_spirv(e.contents);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->version, 0x00010500u);
    EXPECT_NE(std::find(m->capabilities.begin(), m->capabilities.end(), 1u),
              m->capabilities.end()) << "Shader capability";
    EXPECT_NE(std::find(m->capabilities.begin(), m->capabilities.end(), 5345u),
              m->capabilities.end()) << "VulkanMemoryModel capability";
    EXPECT_EQ(m->memory_model, 3u) << "Vulkan memory model";
    EXPECT_TRUE(m->extensions.empty());
    EXPECT_FALSE(m->has_debug_info);
    ASSERT_EQ(m->entry_points.size(), 1u);
    const SpirvEntryPoint& ep = m->entry_points[0];
    EXPECT_EQ(ep.execution_model, 5u) << "GLCompute";
    EXPECT_EQ(ep.name, entry_point);
    EXPECT_EQ(ep.execution_modes, 1u);
    for (const SpirvBinding& b : m->bindings) {
      EXPECT_TRUE(b.used_by_entry) << "binding " << b.set << "." << b.binding << " is not used";
      // Read-only buffers are marked on the variable, not only on their block's members.
      if (b.storage == SpirvStorage::storage_buffer) {
        EXPECT_EQ(b.non_writable_variable, b.non_writable) << "binding " << b.set << "." << b.binding;
      }
    }
    const kl::KernelInfo* native = native_kernel_with_entry_point(entry_point);
    ASSERT_NE(native, nullptr) << "no natively compiled kernel for " << entry_point;
    EXPECT_EQ(ep.local_size[0], native->local_size.x);
    EXPECT_EQ(ep.local_size[1], native->local_size.y);
    EXPECT_EQ(ep.local_size[2], native->local_size.z);
  }
  EXPECT_EQ(manifests, 1);
  expected_manifest =
      expected_manifest.empty() ? "[]" : "[\n" + expected_manifest + "\n]";
  const EmbeddedDirEntry* manifest = lookup_file(dir, "manifest.json");
  ASSERT_NE(manifest, nullptr);
  const std::string text(reinterpret_cast<const char*>(manifest->contents.data()),
                         manifest->contents.size());
  EXPECT_EQ(text, expected_manifest);
}

}  // namespace sorvane::testing
