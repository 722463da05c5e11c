// The kernel sets of the rigid-body step and the complete set `RbdKernels`, each loaded in
// a fixed order. A set is built whole or not at all: when a kernel fails to load, the ones
// loaded before it are released newest first and that kernel's error is returned.
//
// Data flow: BatchedPipeline::ensure_kernels builds one RbdKernels on the first step for
// the back end in use; launches take their kernels from it by KernelId.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "kernels/kernel.h"
#include "kernels/kernel_table.h"

namespace tarvik {

// Kernels of one family, in the family's load order.
struct KernelGroup {
  std::span<const KernelId> order;
  std::vector<Kernel> kernels;
  KernelGroup() = default;
  KernelGroup(KernelGroup&&) = default;
  KernelGroup& operator=(KernelGroup&&);
  ~KernelGroup();
};

// The kernel of `id` in the group; a kernel the group does not hold stops the program.
const Kernel& group_kernel(const KernelGroup& g, KernelId id);

// Load orders of the families.
std::span<const KernelId> narrow_phase_order();
std::span<const KernelId> radix_sort_order();
std::span<const KernelId> solver_order();
std::span<const KernelId> joint_order();
std::span<const KernelId> warmstart_order();
std::span<const KernelId> prefix_sum_order();
std::span<const KernelId> broad_phase_order();
std::span<const KernelId> coloring_order();

// Loads `order` one kernel after the other.
sorvane::Result<KernelGroup> load_kernel_group(const Backend& backend, const ShaderDirectory& dir,
                                               std::span<const KernelId> order);

// The broad-phase kernels with a radix sort of their own; building them never returns an
// error: a failure stops the program.
struct LbvhKernels {
  KernelGroup broad_phase;
  KernelGroup sort;
  LbvhKernels() = default;
  LbvhKernels(LbvhKernels&&) = default;
  LbvhKernels& operator=(LbvhKernels&&);
  ~LbvhKernels();
};

LbvhKernels lbvh_kernels_new(const Backend& backend, const ShaderDirectory& dir);

// Every kernel the step launches, in member order; released in that order too.
struct RbdKernels {
  Kernel update_mprops;
  Kernel sync_collider_poses;
  KernelGroup narrow_phase;
  KernelGroup narrow_phase_sort;  // loaded with the narrow phase, never launched
  KernelGroup solver;
  KernelGroup joints;
  KernelGroup prefix_sum;
  LbvhKernels lbvh;
  KernelGroup coloring;
  KernelGroup warmstart;
  RbdKernels() = default;
  RbdKernels(RbdKernels&&) = default;
  RbdKernels& operator=(RbdKernels&&);
  ~RbdKernels();
};

sorvane::Result<RbdKernels> rbd_kernels_new(const Backend& backend, const ShaderDirectory& dir);

// The kernel a launch of `id` uses; radix-sort kernels come from the LBVH member, the one
// the step sorts with.
const Kernel& rbd_kernel(const RbdKernels& k, KernelId id);

// The kernel slot beside the front end: empty until the first step, emptied whenever the
// back end is replaced.
struct BatchedPipeline {
  std::optional<RbdKernels> kernels;
};

// Builds the set when `build` is set and the slot is empty; an error leaves it empty.
sorvane::Status ensure_kernels(BatchedPipeline& pipeline, const Backend& backend, bool build,
                               const ShaderDirectory& dir = embedded_shader_dir());

}  // namespace tarvik
