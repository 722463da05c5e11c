// Kernel sets built from a directory and GPU device of the test's own making: the device
// records every pipeline it creates and releases and can fail at a chosen kernel, which
// shows the load and release orders the sets promise.
#include "kernels/kernel_sets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace tarvik {
namespace {

// The directory handed out keeps a pointer to this object, and the spans it returns point into the
// stored vectors. A FakeDir must therefore outlive each directory made from it. Lookups read the
// map at call time, so a file erased beforehand is simply not found.
struct FakeDir {
  std::map<std::string, std::vector<std::byte>> files;
  ShaderDirectory dir() const {
    return ShaderDirectory{this, [](const void* ctx, std::string_view name)
                                     -> std::optional<std::span<const std::byte>> {
                             auto* self = static_cast<const FakeDir*>(ctx);
                             auto it = self->files.find(std::string(name));
                             if (it == self->files.end()) return std::nullopt;
                             return std::span<const std::byte>(it->second);
                           }};
  }
};

FakeDir full_dir() {
  FakeDir d;
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    const KernelPipeline& k = kernel_pipeline(static_cast<KernelId>(i));
    // Keys come from the same naming function the rest of the program uses, so a lookup matches
    // exactly. Four bytes make one whole 32-bit word, and FakeGpu ignores the code it is given, so
    // the contents need not be a real module.
    d.files[kernel_file_name(k.module_path, k.entry)] = {std::byte{0x03}, std::byte{0x02},
                                                         std::byte{0x23}, std::byte{0x07}};
  }
  return d;
}

struct FakeGpu {
  std::vector<std::string> created;
  std::vector<std::string> released;
  std::map<std::string, LayoutList> layouts;
  std::string fail_at;  // entry point whose creation fails
  // The device stores this object's address. A copied FakeGpu would still record into the one it
  // was copied from, so the tests construct it in place and never copy it.
  GpuDevice device{this, &create};
  Backend backend() const { return Backend{BackendKind::gpu, nullptr, &device}; }

  static sorvane::Result<GpuPipeline> create(void* ctx, std::span<const uint32_t>,
                                             std::string_view entry_point,
                                             const LayoutList& layouts) {
    auto* self = static_cast<FakeGpu*>(ctx);
    std::string name(entry_point);
    // Keeps only the text after the last "::", so "dynamics::mprops_update::gpu_update_mprops" is
    // recorded as "gpu_update_mprops". This relies on the entry point having at least one module
    // segment.
    name = name.substr(name.rfind("::") + 2);
    // The failure comes before anything is recorded, so `created` lists successes only. An empty
    // `fail_at` equals no kernel name and lets every creation through.
    if (name == self->fail_at) return sorvane::error("pipeline failed: " + name);
    self->created.push_back(name);
    self->layouts[name] = layouts;
    GpuPipeline p;
    // The deleter runs when the last copy of the pointer goes, so `released` shows the order in
    // which kernels are really given up. It writes into the FakeGpu, which must therefore outlive
    // every pipeline. The name is captured by value because the local ends with this call.
    p.pipeline = std::shared_ptr<const void>(new int(0), [self, name](const void* q) {
      self->released.push_back(name);
      delete static_cast<const int*>(q);
    });
    p.layouts = std::make_shared<int>(0);
    return p;
  }
};

// Turns kernel ids into the bare entry names that FakeGpu records, so a load order can be compared
// directly with its logs.
std::vector<std::string> names(std::span<const KernelId> ids) {
  std::vector<std::string> out;
  for (KernelId id : ids) out.emplace_back(kernel_pipeline(id).entry);
  return out;
}

TEST(KernelSets, CpuBuildLooksEveryModuleUpAndMakesEmptyKernels) {
  FakeDir d = full_dir();
  sorvane::Result<RbdKernels> k = rbd_kernels_new(cpu_backend(), d.dir());
  ASSERT_TRUE(k.ok());
  EXPECT_FALSE(rbd_kernel(*k, KernelId::gpu_update_mprops).pipeline);
  EXPECT_EQ(k->solver.kernels.size(), 26u);
  EXPECT_EQ(k->coloring.kernels.size(), 12u);
  EXPECT_EQ(k->lbvh.broad_phase.kernels.size(), 13u);
  EXPECT_EQ(k->narrow_phase_sort.kernels.size(), 7u);
  EXPECT_EQ(k->lbvh.sort.kernels.size(), 7u);
}

TEST(KernelSetsDeathTest, MissingModuleStopsEvenForKernelsNeverLaunched) {
  for (const char* missing : {"dynamics-solver-gpu_solver_cleanup.spv",
                              "dynamics-coloring-gpu_reset_luby.spv",
                              "dynamics-solver-gpu_warmstart_fused.spv"}) {
    // A fresh directory each round leaves exactly one module missing at a time. The CPU back end
    // is enough here, because the lookup stops the process even where no pipeline would be made.
    FakeDir d = full_dir();
    d.files.erase(missing);
    EXPECT_DEATH((void)rbd_kernels_new(cpu_backend(), d.dir()),
                 std::string("SPIR-V file not found in embedded dir: ") + missing);
  }
}

TEST(KernelSets, GpuBuildCreatesEightyOnePipelinesWithTheirLayouts) {
  FakeDir d = full_dir();
  FakeGpu gpu;
  {
    // The inner block ends the set's life while `gpu` is still there to log the releases checked
    // below.
    sorvane::Result<RbdKernels> k = rbd_kernels_new(gpu.backend(), d.dir());
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(gpu.created.size(), 81u);
    // The two radix sorts are independent pipelines.
    EXPECT_NE(group_kernel(k->narrow_phase_sort, KernelId::gpu_sort_count).pipeline,
              group_kernel(k->lbvh.sort, KernelId::gpu_sort_count).pipeline);
    // The sort kernels exist twice in the set, and a lookup by id alone gives the hierarchy's
    // copy. Code that wants the narrow phase's copy has to go through its group.
    EXPECT_EQ(rbd_kernel(*k, KernelId::gpu_sort_count).pipeline,
              group_kernel(k->lbvh.sort, KernelId::gpu_sort_count).pipeline);
    const LayoutList& l = gpu.layouts["gpu_solver_init_constraints"];
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].size(), 4u);
    EXPECT_EQ(l[1].size(), 5u);
    EXPECT_TRUE(gpu.released.empty());
  }
  // A stored set releases member by member in member order.
  ASSERT_EQ(gpu.released.size(), 81u);
  // Member order is not load order. The failure test below shows a radix sort kernel loading
  // third, yet the third release here is gpu_reset_narrow_phase.
  EXPECT_EQ(gpu.released[0], "gpu_update_mprops");
  EXPECT_EQ(gpu.released[1], "gpu_sync_collider_poses");
  EXPECT_EQ(gpu.released[2], "gpu_reset_narrow_phase");
  EXPECT_EQ(gpu.released.back(), "gpu_keep_warmstart_contacts");
}

TEST(KernelSets, FailedBuildReleasesWhatItBuiltNewestFirstAndLoadsNothingMore) {
  struct Case {
    const char* fail_at;
    std::vector<std::string> released;
  };
  // Builds the expected log backwards from the load order, which is gpu_update_mprops,
  // gpu_sync_collider_poses, the radix sort and then the narrow phase. No solver kernel appears in
  // it, so the failing one must be the first the solver loads.
  std::vector<std::string> after_solver_fail = names(narrow_phase_order());
  std::reverse(after_solver_fail.begin(), after_solver_fail.end());
  std::vector<std::string> sort = names(radix_sort_order());
  std::reverse(sort.begin(), sort.end());
  after_solver_fail.insert(after_solver_fail.end(), sort.begin(), sort.end());
  after_solver_fail.push_back("gpu_sync_collider_poses");
  after_solver_fail.push_back("gpu_update_mprops");

  const Case cases[] = {
      {"gpu_update_mprops", {}},
      {"gpu_sync_collider_poses", {"gpu_update_mprops"}},
      {"gpu_solver_sort_constraints", after_solver_fail},
  };
  FakeDir d = full_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FakeGpu gpu;
    gpu.fail_at = c.fail_at;
    // Declared after `gpu` so that it is destroyed first, since the kernels built by the retry
    // still log into `gpu` when released.
    BatchedPipeline slot;
    sorvane::Status s = ensure_kernels(slot, gpu.backend(), true, d.dir());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), std::string("pipeline failed: ") + c.fail_at);
    EXPECT_FALSE(slot.kernels.has_value());
    EXPECT_EQ(gpu.released, c.released);
    EXPECT_EQ(gpu.created.size(), c.released.size());  // nothing after the failure loaded
    // The slot stays empty, so the next step tries the whole build again.
    gpu.fail_at.clear();
    ASSERT_TRUE(ensure_kernels(slot, gpu.backend(), true, d.dir()).ok());
    EXPECT_TRUE(slot.kernels.has_value());
  }
}

TEST(KernelSets, GroupFailureReleasesEarlierKernelsNewestFirst) {
  FakeDir d = full_dir();
  FakeGpu gpu;
  // Four kernels precede this one in the sort order, so exactly four are created and the same four
  // are released in reverse.
  gpu.fail_at = "gpu_sort_scan";  // fifth of seven
  sorvane::Result<KernelGroup> g = load_kernel_group(gpu.backend(), d.dir(), radix_sort_order());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(gpu.created, (std::vector<std::string>{"gpu_init_sort_dispatch", "gpu_init_sort_batched",
                                                   "gpu_sort_count", "gpu_sort_reduce"}));
  EXPECT_EQ(gpu.released, (std::vector<std::string>{"gpu_sort_reduce", "gpu_sort_count",
                                                    "gpu_init_sort_batched",
                                                    "gpu_init_sort_dispatch"}));
}

TEST(KernelSets, EnsureKernelsBuildsOnceAndOnlyWhenAsked) {
  FakeDir d = full_dir();
  FakeGpu gpu;
  BatchedPipeline slot;
  ASSERT_TRUE(ensure_kernels(slot, gpu.backend(), false, d.dir()).ok());
  EXPECT_FALSE(slot.kernels.has_value());
  ASSERT_TRUE(ensure_kernels(slot, gpu.backend(), true, d.dir()).ok());
  // The second request finds the slot filled and builds nothing. A rebuild would bring the count
  // below to 162.
  ASSERT_TRUE(ensure_kernels(slot, gpu.backend(), true, d.dir()).ok());
  EXPECT_EQ(gpu.created.size(), 81u);
  // Emptied for a switch to the CPU: the next build makes empty kernels.
  slot.kernels.reset();
  ASSERT_TRUE(ensure_kernels(slot, cpu_backend(), true, d.dir()).ok());
  EXPECT_FALSE(rbd_kernel(*slot.kernels, KernelId::gpu_bf_find_pairs).pipeline);
}

}  // namespace
}  // namespace tarvik
