/*
 * Checks the kernel table and the helpers that turn its rows into file names, entry points and
 * binding layouts. The first two tests feed the helpers small hand-made inputs, and the last two
 * read the real table, first for rules every row obeys and then for particular rows. No device or
 * shader directory is needed, and the tests share no state.
 */
#include "kernels/kernel_table.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using K = BindingKind;

// Both names drop the root segment of the module path. The file name joins the rest with "-" and
// the entry point keeps "::", while underscores stay as they are. A path that is only the root
// adds no prefix at all.
TEST(KernelNames, FileAndEntryPointFollowTheModulePath) {
  struct Case {
    const char* module;
    const char* entry;
    const char* file;
    const char* entry_point;
  } cases[] = {
      {"tarvik_rbd_shaders2d::dynamics::mprops_update", "gpu_update_mprops",
       "dynamics-mprops_update-gpu_update_mprops.spv", "dynamics::mprops_update::gpu_update_mprops"},
      {"tarvik_rbd_shaders2d::utils::radix_sort::init_indirect_dispatches", "gpu_init_sort_dispatch",
       "utils-radix_sort-init_indirect_dispatches-gpu_init_sort_dispatch.spv",
       "utils::radix_sort::init_indirect_dispatches::gpu_init_sort_dispatch"},
      {"tarvik_rbd_shaders2d", "gpu_x", "gpu_x.spv", "gpu_x"},  // a bare root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel_file_name(c.module, c.entry), c.file);
    EXPECT_EQ(kernel_entry_point(c.module, c.entry), c.entry_point);
  }
}

TEST(KernelLayouts, BucketsPerGroupSortedByBinding) {
  const LayoutEntry mixed[] = {{0, 2, K::Uniform}, {1, 0, K::StorageReadOnly},
                               {0, 0, K::StorageReadWrite}, {0, 1, K::StorageReadOnly}};
  auto b = kernel_layouts(mixed);
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(b[0].size(), 3u);
  EXPECT_EQ(b[0][0].binding, 0u);
  EXPECT_EQ(b[0][1].binding, 1u);
  EXPECT_EQ(b[0][2].binding, 2u);
  EXPECT_EQ(b[1], (std::vector<LayoutEntry>{{1, 0, K::StorageReadOnly}}));

  const LayoutEntry only_group1[] = {{1, 0, K::Uniform}};
  // The position in the result is the group number, so an unused group 0 stays as an empty bucket.
  // Dropping it would move group 1 into the place of group 0.
  b = kernel_layouts(only_group1);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[0].empty());
}

TEST(KernelTable, EveryRowIsInBindingOrderUnderTheLibraryRoot) {
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    const KernelPipeline& k = kernel_pipeline(static_cast<KernelId>(i));
    SCOPED_TRACE(std::string(k.entry));
    EXPECT_TRUE(k.module_path.starts_with("tarvik_rbd_shaders2d::"));
    EXPECT_TRUE(k.entry.starts_with("gpu_"));
    ASSERT_FALSE(k.entries.empty());
    // A kept launch holds its arguments inline, in room for eighteen.
    ASSERT_LE(k.entries.size(), 18u);
    // Consecutive bindings per group, group 0 first: the argument list is the layout.
    uint32_t group = 0, next = 0;
    // A change of group must go up by exactly one and restarts the binding count. For example
    // (0,0), (0,1), (1,0) passes, while (0,0), (0,2) fails because binding 1 was expected.
    for (const LayoutEntry& e : k.entries) {
      if (e.group != group) {
        EXPECT_EQ(e.group, group + 1);
        group = e.group;
        next = 0;
      }
      EXPECT_EQ(e.binding, next++);
    }
  }
}

TEST(KernelTable, RowsThatOtherCodeDependsOn) {
  // Two-group kernels and the nine-entry layout whose binding 5 the module does not read.
  const auto& aabbs = kernel_pipeline(KernelId::gpu_bf_compute_aabbs);
  EXPECT_EQ(kernel_layouts(aabbs.entries).size(), 2u);
  EXPECT_EQ(aabbs.entries.back(), (LayoutEntry{1, 0, K::StorageReadOnly}));
  const auto& pfm = kernel_pipeline(KernelId::gpu_narrow_phase_pfm_pfm);
  EXPECT_EQ(pfm.entries.size(), 9u);
  // Binding 5 has to keep its entry although the module ignores it, because removing it would
  // break the consecutive numbering the test above demands.
  EXPECT_EQ(pfm.entries[5], (LayoutEntry{0, 5, K::StorageReadOnly}));
  const auto& init = kernel_pipeline(KernelId::gpu_solver_init_constraints);
  auto b = kernel_layouts(init.entries);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 4u);
  EXPECT_EQ(b[1].size(), 5u);
  // A counter only read atomically is still bound read-write.
  EXPECT_EQ(kernel_pipeline(KernelId::gpu_flat_list_dispatch).entries[0].kind, K::StorageReadWrite);
  EXPECT_EQ(kernel_file_name(kernel_pipeline(KernelId::gpu_solver_cleanup).module_path, "gpu_solver_cleanup"),
            "dynamics-solver-gpu_solver_cleanup.spv");
}

}  // namespace
}  // namespace tarvik
