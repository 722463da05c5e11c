// The embedded directory: lookup by path, and the directory the build makes from the test
// kernel module.
#include <gtest/gtest.h>

#include <cstring>

#include "compute/embedded_shader_dir.h"
#include "compute/kernel_registry.h"
#include "compute/spirv_reflection.h"
#include "platform/compute/kernel_dir_checks.h"

namespace sorvane_tests {
const sorvane::EmbeddedShaderDir& kernel_test_dir();
}

namespace sorvane {
namespace {

std::span<const std::byte> text_bytes(const char* s) {
  return {reinterpret_cast<const std::byte*>(s), std::strlen(s)};
}

TEST(EmbeddedShaderDir, LookupComparesPathsByComponentAndSkipsDirectories) {
  static const EmbeddedDirEntry inner_entries[] = {
      {kEmbeddedFile, "sub/deep.spv", text_bytes("deep"), nullptr},
  };
  static const EmbeddedShaderDir inner{"sub", inner_entries};
  static const EmbeddedDirEntry entries[] = {
      {kEmbeddedFile, "a.spv", text_bytes("a"), nullptr},
      {kEmbeddedFile, "manifest.json", text_bytes("[]"), nullptr},
      {2, "sub", {}, &inner},
  };
  const EmbeddedShaderDir root{"", entries};
  struct Case {
    const char* path;
    const char* contents;  // nullptr: no file
  } cases[] = {
      {"a.spv", "a"},
      {"manifest.json", "[]"},
      {"sub/deep.spv", "deep"},       // found depth first in the sub-directory
      {"sub//deep.spv", "deep"},      // same components
      {"sub", nullptr},               // a directory is not a file
      {"deep.spv", nullptr},          // the path is relative to the root
      {"A.spv", nullptr},             // bytes, not case-folded
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedDirEntry* e = lookup_file(root, c.path);
    if (c.contents == nullptr) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(e->contents.data()),
                                 e->contents.size()),
                c.contents);
    }
  }
}

TEST(EmbeddedShaderDir, TestKernelDirectoryIsWellFormed) {
  const EmbeddedShaderDir& dir = sorvane_tests::kernel_test_dir();
  // Every kernel of the module has its file, and nothing else is there.
  std::size_t modules = 0;
  for (const kl::KernelInfo* k : kl::all_kernels()) {
    if (k->module->name != "sorvane_tests::kernel_test") continue;
    ++modules;
    EXPECT_NE(lookup_file(dir, "kernel_test-" + k->entry + ".spv"), nullptr) << k->entry;
  }
  EXPECT_GE(modules, 10u);
  EXPECT_EQ(dir.entries.size(), modules + 1);
  testing::expect_well_formed_kernel_dir(dir, "kernel-dirs/kernel_test/shaders-spirv");
}

TEST(SpirvReflection, ReadsBindingsAndLayoutsOfAnEntry) {
  const EmbeddedDirEntry* e =
      lookup_file(sorvane_tests::kernel_test_dir(), "kernel_test-write_ids.spv");
  ASSERT_NE(e, nullptr);
  Result<SpirvModule> m = reflect_spirv(e->contents);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->entry_points.size(), 1u);
  EXPECT_EQ(m->entry_points[0].local_size[0], 4u);
  EXPECT_EQ(m->entry_points[0].local_size[1], 2u);
  // write_ids uses only the ids buffer: an array of uvec4 at 0/3.
  ASSERT_EQ(m->bindings.size(), 1u);
  const SpirvBinding& b = m->bindings[0];
  EXPECT_EQ(b.set, 0u);
  EXPECT_EQ(b.binding, 3u);
  EXPECT_EQ(b.storage, SpirvStorage::storage_buffer);
  EXPECT_TRUE(b.used_by_entry);
  EXPECT_FALSE(b.non_writable);
  EXPECT_EQ(b.element_stride, 16u);

  const EmbeddedDirEntry* u =
      lookup_file(sorvane_tests::kernel_test_dir(), "kernel_test-mark_below_count.spv");
  ASSERT_NE(u, nullptr);
  Result<SpirvModule> mu = reflect_spirv(u->contents);
  ASSERT_TRUE(mu.ok());
  ASSERT_EQ(mu->bindings.size(), 3u);  // params, words, counters
  EXPECT_EQ(mu->bindings[0].storage, SpirvStorage::uniform);
  EXPECT_EQ(mu->bindings[0].element.member_offsets, (std::vector<uint32_t>{0, 4, 8}));

  // sum_slot0_words reads slot 0.0 as a read-only word array.
  const EmbeddedDirEntry* r =
      lookup_file(sorvane_tests::kernel_test_dir(), "kernel_test-sum_slot0_words.spv");
  ASSERT_NE(r, nullptr);
  Result<SpirvModule> mr = reflect_spirv(r->contents);
  ASSERT_TRUE(mr.ok());
  ASSERT_EQ(mr->bindings.size(), 2u);
  EXPECT_EQ(mr->bindings[0].storage, SpirvStorage::storage_buffer);
  EXPECT_TRUE(mr->bindings[0].non_writable_variable);
  EXPECT_FALSE(mr->bindings[1].non_writable);

  EXPECT_FALSE(reflect_spirv(text_bytes("#version 460 text, not SPIR-V")).ok());
}

}  // namespace
}  // namespace sorvane
