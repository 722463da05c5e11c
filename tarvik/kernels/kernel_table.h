// The fixed description of every kernel the rigid-body step loads: its module path below
// the kernel library's root, its entry name and its bindings (group, binding, kind) in
// binding order. This one table drives loading (file name, entry point, layouts), the
// binding checks of every launch and the CPU binding of the native kernels, so the three
// can never disagree.
//
// Data flow: kernel sets look kernels up here by KernelId when they load; launches read a
// kernel's bindings from here when they bind their buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

enum class BindingKind : uint8_t {
  StorageReadWrite = 0,
  StorageReadOnly = 1,
  Uniform = 2,
};

struct LayoutEntry {
  uint32_t group = 0;
  uint32_t binding = 0;
  BindingKind kind = BindingKind::StorageReadWrite;
  bool operator==(const LayoutEntry&) const = default;
};

// Every kernel of the step, in no particular order (sets give the orders that matter).
// Kernels added later go at the end, so that the ids of the rest stay put.
enum class KernelId : uint8_t {
  gpu_update_mprops,
  gpu_sync_collider_poses,
  gpu_init_joint_constraints,
  gpu_update_joint_constraints,
  gpu_solve_joint_constraints,
  gpu_transfer_warmstart_impulses,
  gpu_seed_colors_from_warmstart,
  gpu_lbvh_compute_domain,
  gpu_lbvh_compute_morton,
  gpu_lbvh_build,
  gpu_lbvh_refit_leaves,
  gpu_lbvh_refit_internal,
  gpu_lbvh_reset_collision_pairs,
  gpu_lbvh_find_collision_pairs,
  gpu_flat_list_dispatch,
  gpu_bf_compute_aabbs,
  gpu_bf_find_pairs,
  gpu_reset_narrow_phase,
  gpu_narrow_phase_shape_shape,
  gpu_narrow_phase_shape_shape_deferred,
  gpu_narrow_phase_pfm_pfm,
  gpu_contact_plan,
  gpu_pfm_sort_keys,
  gpu_solver_sort_constraints,
  gpu_solver_init_constraints,
  gpu_solver_count_constraints,
  gpu_solver_update_constraints,
  gpu_solver_refresh_rhs_wo_bias,
  gpu_solver_cleanup,
  gpu_warmstart,
  gpu_warmstart_without_colors,
  gpu_step_gauss_seidel,
  gpu_warmstart_fused,
  gpu_step_gauss_seidel_fused,
  gpu_init_solver_vels_inc,
  gpu_init_solver_bodies,
  gpu_apply_solver_vels_inc,
  gpu_integrate_linearized,
  gpu_solver_finalize,
  gpu_reset_luby,
  gpu_step_graph_coloring_luby,
  gpu_reset_topo_gc,
  gpu_step_graph_coloring_topo_gc,
  gpu_fix_conflicts_topo_gc,
  gpu_reset_completion_flag_topo_gc,
  gpu_color_buckets_reset,
  gpu_color_buckets_count,
  gpu_color_buckets_scatter,
  gpu_init_sort_dispatch,
  gpu_init_sort_batched,
  gpu_sort_count,
  gpu_sort_reduce,
  gpu_sort_scan,
  gpu_sort_scan_add,
  gpu_sort_scatter,
  gpu_prefix_sum_sweep,
  gpu_add_data_grp,
  gpu_flag_color_conflicts_topo_gc,
  gpu_step_gauss_seidel_serial,
  gpu_step_gauss_seidel_listed_serial,
  gpu_solver_count_constraints_in_shares,
  gpu_solver_sort_constraints_in_shares,
  gpu_solver_update_constraints_warming,
  gpu_warmstart_lists_across_shares,
  gpu_fix_conflicts_by_sides_topo_gc,
  gpu_solver_init_constraints_noting_sides,
  gpu_keep_warmstart_contacts,
  gpu_fix_conflicts_by_lists_topo_gc,
  gpu_step_gauss_seidel_counted,
  gpu_lbvh_build_linked,
  gpu_lbvh_find_collision_pairs_linked,
  gpu_step_gauss_seidel_refreshing,
  gpu_step_gauss_seidel_listed_serial_refreshing,
  gpu_lbvh_build_refit_linked,
  gpu_step_gauss_seidel_counted_run,
  gpu_step_gauss_seidel_refreshing_run,
  gpu_step_gauss_seidel_counted_tasks,
  gpu_step_gauss_seidel_refreshing_tasks,
  gpu_step_gauss_seidel_counted_tasks_noting,
  count_,
};

constexpr std::size_t kKernelCount = static_cast<std::size_t>(KernelId::count_);

// Root component of every kernel module path.
inline constexpr std::string_view kKernelLibraryRoot = "tarvik_rbd_shaders2d";

// The per-kernel descriptor fixed when the program is built.
struct KernelPipeline {
  std::string_view module_path;  // root first: "tarvik_rbd_shaders2d::dynamics::mprops_update"
  std::string_view entry;        // "gpu_update_mprops"
  std::span<const LayoutEntry> entries;  // binding order: group 0 ascending, then group 1
};

const KernelPipeline& kernel_pipeline(KernelId id);

// File name of a kernel's module in the embedded directory: the module path below its first
// "::" with "::" turned into "-", then "-", the entry and ".spv"; a path without "::" gives
// the entry and ".spv".
std::string kernel_file_name(std::string_view module_path, std::string_view entry);
// SPIR-V entry-point name: the module path below its first "::", "::" and the entry; a
// path without "::" gives the entry alone.
std::string kernel_entry_point(std::string_view module_path, std::string_view entry);

// Layout list: one bucket per group up to the largest group, each bucket's entries sorted
// by binding (stable), empty buckets for unused lower groups.
std::vector<std::vector<LayoutEntry>> kernel_layouts(std::span<const LayoutEntry> entries);

}  // namespace tarvik
