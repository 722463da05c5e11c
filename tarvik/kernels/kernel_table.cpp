// The kernel table: module, entry and bindings of every kernel; see kernel_table.h.
// Generated once from the binding tables and kept by hand since; every row must match
// the bindings its module declares (a test checks the native registry against it).
#include "kernels/kernel_table.h"

#include <algorithm>

#include "base/stop.h"

namespace tarvik {

namespace {

// One-letter aliases keep each binding table on a single line. W stands for read-write storage,
// not write-only, so a binding that a kernel both reads and writes is W as well.
constexpr BindingKind W = BindingKind::StorageReadWrite;
constexpr BindingKind R = BindingKind::StorageReadOnly;
constexpr BindingKind U = BindingKind::Uniform;

// Each triple is group, binding, kind, so {0, 3, U} is a uniform at binding 3 of group 0. The
// array name must be k_ followed by the exact entry name, because TARVIK_ROW builds it by token
// pasting. The arrays have static storage, which keeps the spans held by kTable valid for the
// whole run.
constexpr LayoutEntry k_gpu_update_mprops[] = {{0, 0, W}, {0, 1, R}, {0, 2, R}, {0, 3, U}};
constexpr LayoutEntry k_gpu_sync_collider_poses[] = {{0, 0, R}, {0, 1, R}, {0, 2, W}, {0, 3, R}, {0, 4, U}};
constexpr LayoutEntry k_gpu_init_joint_constraints[] = {{0, 0, R}, {0, 1, W}, {0, 2, W}, {0, 3, R}, {0, 4, U}};
constexpr LayoutEntry k_gpu_update_joint_constraints[] = {{0, 0, R}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}, {0, 5, U}};
constexpr LayoutEntry k_gpu_solve_joint_constraints[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, U}, {0, 4, U}, {0, 5, U}};
constexpr LayoutEntry k_gpu_transfer_warmstart_impulses[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, R}, {0, 6, U}};
constexpr LayoutEntry k_gpu_seed_colors_from_warmstart[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, R}, {0, 4, R}, {0, 5, W}, {0, 6, W}, {0, 7, U}};
constexpr LayoutEntry k_gpu_lbvh_compute_domain[] = {{0, 0, R}, {0, 1, W}, {0, 2, U}};
constexpr LayoutEntry k_gpu_lbvh_compute_morton[] = {{0, 0, R}, {0, 1, R}, {0, 2, W}, {0, 3, U}};
constexpr LayoutEntry k_gpu_lbvh_build[] = {{0, 0, R}, {0, 1, W}, {0, 2, U}};
// Binding numbers start again at 0 in each group, so {1, 0, R} does not clash with {0, 0, R}.
// kernel_layouts turns this array into two buckets, of five entries and one.
constexpr LayoutEntry k_gpu_lbvh_refit_leaves[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, W}, {0, 4, U}, {1, 0, R}};
constexpr LayoutEntry k_gpu_lbvh_refit_internal[] = {{0, 0, W}, {0, 1, U}};
constexpr LayoutEntry k_gpu_lbvh_reset_collision_pairs[] = {{0, 0, W}};
constexpr LayoutEntry k_gpu_lbvh_find_collision_pairs[] = {{0, 0, R}, {0, 1, W}, {0, 2, W}, {0, 3, R}, {0, 4, U}, {0, 5, R}};
// Repeats the three bindings of gpu_lbvh_build and adds {0, 3, W}. Kinds follow the binding number
// and are not grouped, so a uniform may stand before a storage buffer, as here.
constexpr LayoutEntry k_gpu_lbvh_build_linked[] = {{0, 0, R}, {0, 1, W}, {0, 2, U}, {0, 3, W}};
// Bindings 0 to 3 have the kinds of gpu_lbvh_build_linked. Bindings 4 to 7 and group 1 have the
// kinds of gpu_lbvh_refit_leaves without its uniform, its group 0 storage bindings moved up by
// four.
constexpr LayoutEntry k_gpu_lbvh_build_refit_linked[] = {{0, 0, R}, {0, 1, W}, {0, 2, U}, {0, 3, W}, {0, 4, R}, {0, 5, R}, {0, 6, R}, {0, 7, W}, {1, 0, R}};
// The first six bindings equal those of gpu_lbvh_find_collision_pairs; 6 and 7 are added at the
// end, so the shared ones keep their numbers.
constexpr LayoutEntry k_gpu_lbvh_find_collision_pairs_linked[] = {{0, 0, R}, {0, 1, W}, {0, 2, W}, {0, 3, R}, {0, 4, U}, {0, 5, R}, {0, 6, R}, {0, 7, W}};
constexpr LayoutEntry k_gpu_flat_list_dispatch[] = {{0, 0, W}, {0, 1, W}, {0, 2, U}};
constexpr LayoutEntry k_gpu_bf_compute_aabbs[] = {{0, 0, R}, {0, 1, R}, {0, 2, W}, {0, 3, U}, {1, 0, R}};
constexpr LayoutEntry k_gpu_bf_find_pairs[] = {{0, 0, R}, {0, 1, W}, {0, 2, W}, {0, 3, R}, {0, 4, U}, {0, 5, R}, {0, 6, U}};
constexpr LayoutEntry k_gpu_reset_narrow_phase[] = {{0, 0, W}};
constexpr LayoutEntry k_gpu_narrow_phase_shape_shape[] = {{0, 0, R}, {0, 1, U}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, R}, {0, 6, R}, {0, 7, U}};
constexpr LayoutEntry k_gpu_narrow_phase_shape_shape_deferred[] = {{0, 0, R}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, W}, {0, 6, U}, {0, 7, U}, {1, 0, R}, {1, 1, R}};
constexpr LayoutEntry k_gpu_narrow_phase_pfm_pfm[] = {{0, 0, W}, {0, 1, R}, {0, 2, R}, {0, 3, U}, {0, 4, R}, {0, 5, R}, {0, 6, R}, {0, 7, R}, {0, 8, U}};
constexpr LayoutEntry k_gpu_contact_plan[] = {{0, 0, W}, {0, 1, W}, {0, 2, W}, {0, 3, W}, {0, 4, W}, {0, 5, W}, {0, 6, W}, {0, 7, U}};
constexpr LayoutEntry k_gpu_pfm_sort_keys[] = {{0, 0, R}, {0, 1, U}, {0, 2, W}};
constexpr LayoutEntry k_gpu_solver_sort_constraints[] = {{0, 0, W}, {0, 1, R}, {0, 2, R}, {0, 3, U}, {0, 4, W}, {0, 5, R}};
// Both groups carry a uniform of their own, at {0, 3} and {1, 4}. A launch has to fill the two
// separately, since a binding number alone does not identify a slot.
constexpr LayoutEntry k_gpu_solver_init_constraints[] = {{0, 0, R}, {0, 1, W}, {0, 2, W}, {0, 3, U}, {1, 0, R}, {1, 1, R}, {1, 2, R}, {1, 3, R}, {1, 4, U}};
constexpr LayoutEntry k_gpu_solver_count_constraints[] = {{0, 0, R}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}};
constexpr LayoutEntry k_gpu_solver_update_constraints[] = {{0, 0, W}, {0, 1, R}, {0, 2, U}, {1, 0, R}, {1, 1, U}};
// Same layout as gpu_solver_update_constraints, entry for entry. The two stay separate arrays
// because the row macro finds an array by its kernel's name.
constexpr LayoutEntry k_gpu_solver_refresh_rhs_wo_bias[] = {{0, 0, W}, {0, 1, R}, {0, 2, U}, {1, 0, R}, {1, 1, U}};
constexpr LayoutEntry k_gpu_solver_cleanup[] = {{0, 0, W}, {0, 1, W}, {1, 0, R}, {1, 1, R}, {1, 2, U}};
constexpr LayoutEntry k_gpu_warmstart[] = {{0, 0, R}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}, {0, 5, U}};
constexpr LayoutEntry k_gpu_warmstart_without_colors[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, W}, {0, 4, U}};
constexpr LayoutEntry k_gpu_step_gauss_seidel[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}, {0, 5, U}, {0, 6, U}};
// Same layout as gpu_warmstart, just as gpu_step_gauss_seidel_fused below has the layout of
// gpu_step_gauss_seidel.
constexpr LayoutEntry k_gpu_warmstart_fused[] = {{0, 0, R}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}, {0, 5, U}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_fused[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}, {0, 5, U}, {0, 6, U}};
constexpr LayoutEntry k_gpu_init_solver_vels_inc[] = {{0, 0, W}, {0, 1, R}, {0, 2, U}, {0, 3, U}, {0, 4, U}};
constexpr LayoutEntry k_gpu_init_solver_bodies[] = {{0, 0, R}, {0, 1, R}, {0, 2, W}, {0, 3, U}};
constexpr LayoutEntry k_gpu_apply_solver_vels_inc[] = {{0, 0, W}, {0, 1, R}, {0, 2, U}};
constexpr LayoutEntry k_gpu_integrate_linearized[] = {{0, 0, W}, {0, 1, W}, {0, 2, U}, {0, 3, U}};
constexpr LayoutEntry k_gpu_solver_finalize[] = {{0, 0, W}, {0, 1, R}, {0, 2, W}, {0, 3, R}, {0, 4, R}, {0, 5, U}};
constexpr LayoutEntry k_gpu_reset_luby[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, U}};
constexpr LayoutEntry k_gpu_step_graph_coloring_luby[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, W}, {0, 4, R}, {0, 5, W}, {0, 6, R}, {0, 7, U}, {0, 8, U}};
constexpr LayoutEntry k_gpu_reset_topo_gc[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, U}};
constexpr LayoutEntry k_gpu_step_graph_coloring_topo_gc[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, W}, {0, 4, W}, {0, 5, W}, {0, 6, U}, {0, 7, R}};
constexpr LayoutEntry k_gpu_fix_conflicts_topo_gc[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, W}, {0, 6, U}, {0, 7, R}};
constexpr LayoutEntry k_gpu_reset_completion_flag_topo_gc[] = {{0, 0, W}};
constexpr LayoutEntry k_gpu_color_buckets_reset[] = {{0, 0, W}};
constexpr LayoutEntry k_gpu_color_buckets_count[] = {{0, 0, R}, {0, 1, R}, {0, 2, U}, {0, 3, W}, {0, 4, U}};
constexpr LayoutEntry k_gpu_color_buckets_scatter[] = {{0, 0, R}, {0, 1, R}, {0, 2, U}, {0, 3, W}, {0, 4, W}, {0, 5, U}};
constexpr LayoutEntry k_gpu_init_sort_dispatch[] = {{0, 0, R}, {0, 1, W}, {0, 2, W}};
// In the sort kernels that take a uniform it sits at binding 0, unlike the tables above, where
// storage comes first. gpu_init_sort_dispatch and gpu_sort_scan take no uniform, so their storage
// starts at 0.
constexpr LayoutEntry k_gpu_init_sort_batched[] = {{0, 0, U}, {0, 1, R}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, W}, {0, 6, W}};
constexpr LayoutEntry k_gpu_sort_count[] = {{0, 0, U}, {0, 1, R}, {0, 2, R}, {0, 3, W}};
constexpr LayoutEntry k_gpu_sort_reduce[] = {{0, 0, U}, {0, 1, R}, {0, 2, R}, {0, 3, W}};
constexpr LayoutEntry k_gpu_sort_scan[] = {{0, 0, R}, {0, 1, W}};
constexpr LayoutEntry k_gpu_sort_scan_add[] = {{0, 0, U}, {0, 1, R}, {0, 2, R}, {0, 3, W}};
constexpr LayoutEntry k_gpu_sort_scatter[] = {{0, 0, U}, {0, 1, R}, {0, 2, R}, {0, 3, R}, {0, 4, R}, {0, 5, W}, {0, 6, W}, {0, 7, R}, {0, 8, W}};
constexpr LayoutEntry k_gpu_prefix_sum_sweep[] = {{0, 0, W}, {0, 1, W}, {0, 2, U}};
constexpr LayoutEntry k_gpu_add_data_grp[] = {{0, 0, W}, {0, 1, R}, {0, 2, U}};
// From here on the arrays do not follow the row order of kTable. That has no effect, since rows
// refer to arrays by name; only the order of the rows counts.
constexpr LayoutEntry k_gpu_flag_color_conflicts_topo_gc[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, W}, {0, 4, U}, {0, 5, R}};
constexpr LayoutEntry k_gpu_keep_warmstart_contacts[] = {{0, 0, R}, {0, 1, R}, {0, 2, W}, {0, 3, U}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_serial[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, U}, {0, 4, U}, {0, 5, U}};
// The seven bindings of gpu_step_gauss_seidel followed by two read-only buffers at 7 and 8. The
// refreshing variant below adds a group 1 with two more read-only buffers to this list.
constexpr LayoutEntry k_gpu_step_gauss_seidel_counted[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}, {0, 5, U}, {0, 6, U}, {0, 7, R}, {0, 8, R}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_listed_serial[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, U}, {0, 4, U}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_refreshing[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, U}, {0, 5, U}, {0, 6, U}, {0, 7, R}, {0, 8, R}, {1, 0, R}, {1, 1, R}};
// Group 0 equals that of gpu_step_gauss_seidel_listed_serial; what this variant needs beyond it is
// kept in group 1, uniform included.
constexpr LayoutEntry k_gpu_step_gauss_seidel_listed_serial_refreshing[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, U}, {0, 4, U}, {1, 0, R}, {1, 1, R}, {1, 2, U}};
constexpr LayoutEntry k_gpu_solver_count_constraints_in_shares[] = {{0, 0, W}, {0, 1, R}, {0, 2, U}, {0, 3, U}};
// The largest layout, with 18 entries in three groups of 4, 5 and 9. Groups 0 and 1 repeat
// gpu_solver_init_constraints, and the additions all go into group 2. Order within the array
// continues by group, then by binding.
constexpr LayoutEntry k_gpu_solver_init_constraints_noting_sides[] = {{0, 0, R}, {0, 1, W}, {0, 2, W}, {0, 3, U}, {1, 0, R}, {1, 1, R}, {1, 2, R}, {1, 3, R}, {1, 4, U}, {2, 0, W}, {2, 1, R}, {2, 2, U}, {2, 3, R}, {2, 4, R}, {2, 5, R}, {2, 6, R}, {2, 7, W}, {2, 8, W}};
// Groups 0 and 1 are those of gpu_solver_update_constraints. Besides the array above, this is the
// only one with a group 2.
constexpr LayoutEntry k_gpu_solver_update_constraints_warming[] = {{0, 0, W}, {0, 1, R}, {0, 2, U}, {1, 0, R}, {1, 1, U}, {2, 0, R}, {2, 1, R}, {2, 2, W}, {2, 3, R}};
constexpr LayoutEntry k_gpu_warmstart_lists_across_shares[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, W}, {0, 4, U}, {0, 5, R}};
// The bindings of gpu_fix_conflicts_topo_gc without its last one, the read-only buffer at 7.
constexpr LayoutEntry k_gpu_fix_conflicts_by_sides_topo_gc[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, W}, {0, 6, U}};
constexpr LayoutEntry k_gpu_fix_conflicts_by_lists_topo_gc[] = {{0, 0, R}, {0, 1, R}, {0, 2, R}, {0, 3, W}, {0, 4, U}};
// Differs from gpu_solver_sort_constraints only at binding 5, which is a uniform here and
// read-only storage there, so the two layouts are not interchangeable.
constexpr LayoutEntry k_gpu_solver_sort_constraints_in_shares[] = {{0, 0, W}, {0, 1, R}, {0, 2, R}, {0, 3, U}, {0, 4, W}, {0, 5, U}};
// The run and tasks variants differ from gpu_step_gauss_seidel_counted in the kind of binding 4:
// uniform there, read-only storage in the run kernels, read-write storage in the tasks kernels.
// The refreshing forms add the same two group 1 buffers in each case.
constexpr LayoutEntry k_gpu_step_gauss_seidel_counted_run[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, R}, {0, 5, U}, {0, 6, U}, {0, 7, R}, {0, 8, R}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_refreshing_run[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, R}, {0, 5, U}, {0, 6, U}, {0, 7, R}, {0, 8, R}, {1, 0, R}, {1, 1, R}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_counted_tasks[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, U}, {0, 6, U}, {0, 7, R}, {0, 8, R}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_counted_tasks_noting[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, U}, {0, 6, U}, {0, 7, R}, {0, 8, R}};
constexpr LayoutEntry k_gpu_step_gauss_seidel_refreshing_tasks[] = {{0, 0, W}, {0, 1, W}, {0, 2, R}, {0, 3, R}, {0, 4, W}, {0, 5, U}, {0, 6, U}, {0, 7, R}, {0, 8, R}, {1, 0, R}, {1, 1, R}};

// Makes a row from one entry name: #entry gives the name as text and k_##entry its binding array,
// so the two cannot drift apart. mod must be a string literal, because it is joined to the root at
// compile time; a string_view such as kKernelLibraryRoot cannot be joined that way, so the root is
// spelled out here.
#define TARVIK_ROW(mod, entry) {"tarvik_rbd_shaders2d::" mod, #entry, k_##entry}
// Row i describes the kernel whose KernelId has the value i, for example row 0 for
// gpu_update_mprops. Rows carry no id, so two swapped rows still compile and give both kernels the
// wrong module and bindings. The explicit size rejects surplus rows, but a missing last row would
// just leave an empty descriptor. Add a kernel at the end of both the enum and this table.
const KernelPipeline kTable[kKernelCount] = {
    TARVIK_ROW("dynamics::mprops_update", gpu_update_mprops),
    TARVIK_ROW("dynamics::mprops_update", gpu_sync_collider_poses),
    TARVIK_ROW("dynamics::joint_constraint", gpu_init_joint_constraints),
    TARVIK_ROW("dynamics::joint_constraint", gpu_update_joint_constraints),
    TARVIK_ROW("dynamics::joint_constraint", gpu_solve_joint_constraints),
    TARVIK_ROW("dynamics::warmstart", gpu_transfer_warmstart_impulses),
    TARVIK_ROW("dynamics::warmstart", gpu_seed_colors_from_warmstart),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_compute_domain),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_compute_morton),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_build),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_refit_leaves),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_refit_internal),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_reset_collision_pairs),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_find_collision_pairs),
    TARVIK_ROW("broad_phase::lbvh", gpu_flat_list_dispatch),
    TARVIK_ROW("broad_phase::brute_force", gpu_bf_compute_aabbs),
    TARVIK_ROW("broad_phase::brute_force", gpu_bf_find_pairs),
    TARVIK_ROW("broad_phase::narrow_phase", gpu_reset_narrow_phase),
    TARVIK_ROW("broad_phase::narrow_phase", gpu_narrow_phase_shape_shape),
    TARVIK_ROW("broad_phase::narrow_phase", gpu_narrow_phase_shape_shape_deferred),
    TARVIK_ROW("broad_phase::narrow_phase", gpu_narrow_phase_pfm_pfm),
    TARVIK_ROW("broad_phase::narrow_phase", gpu_contact_plan),
    TARVIK_ROW("broad_phase::narrow_phase", gpu_pfm_sort_keys),
    TARVIK_ROW("dynamics::solver", gpu_solver_sort_constraints),
    TARVIK_ROW("dynamics::solver", gpu_solver_init_constraints),
    TARVIK_ROW("dynamics::solver", gpu_solver_count_constraints),
    TARVIK_ROW("dynamics::solver", gpu_solver_update_constraints),
    TARVIK_ROW("dynamics::solver", gpu_solver_refresh_rhs_wo_bias),
    TARVIK_ROW("dynamics::solver", gpu_solver_cleanup),
    TARVIK_ROW("dynamics::solver", gpu_warmstart),
    TARVIK_ROW("dynamics::solver", gpu_warmstart_without_colors),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel),
    TARVIK_ROW("dynamics::solver", gpu_warmstart_fused),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_fused),
    TARVIK_ROW("dynamics::solver", gpu_init_solver_vels_inc),
    TARVIK_ROW("dynamics::solver", gpu_init_solver_bodies),
    TARVIK_ROW("dynamics::solver", gpu_apply_solver_vels_inc),
    TARVIK_ROW("dynamics::solver", gpu_integrate_linearized),
    TARVIK_ROW("dynamics::solver", gpu_solver_finalize),
    TARVIK_ROW("dynamics::coloring", gpu_reset_luby),
    TARVIK_ROW("dynamics::coloring", gpu_step_graph_coloring_luby),
    TARVIK_ROW("dynamics::coloring", gpu_reset_topo_gc),
    TARVIK_ROW("dynamics::coloring", gpu_step_graph_coloring_topo_gc),
    TARVIK_ROW("dynamics::coloring", gpu_fix_conflicts_topo_gc),
    TARVIK_ROW("dynamics::coloring", gpu_reset_completion_flag_topo_gc),
    TARVIK_ROW("dynamics::color_buckets", gpu_color_buckets_reset),
    TARVIK_ROW("dynamics::color_buckets", gpu_color_buckets_count),
    TARVIK_ROW("dynamics::color_buckets", gpu_color_buckets_scatter),
    TARVIK_ROW("utils::radix_sort::init_indirect_dispatches", gpu_init_sort_dispatch),
    TARVIK_ROW("utils::radix_sort::init_batch_ids", gpu_init_sort_batched),
    TARVIK_ROW("utils::radix_sort::sort_count", gpu_sort_count),
    TARVIK_ROW("utils::radix_sort::sort_reduce", gpu_sort_reduce),
    TARVIK_ROW("utils::radix_sort::sort_scan", gpu_sort_scan),
    TARVIK_ROW("utils::radix_sort::sort_scan_add", gpu_sort_scan_add),
    TARVIK_ROW("utils::radix_sort::sort_scatter", gpu_sort_scatter),
    TARVIK_ROW("utils::prefix_sum", gpu_prefix_sum_sweep),
    TARVIK_ROW("utils::prefix_sum", gpu_add_data_grp),
    TARVIK_ROW("dynamics::coloring", gpu_flag_color_conflicts_topo_gc),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_serial),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_listed_serial),
    TARVIK_ROW("dynamics::solver", gpu_solver_count_constraints_in_shares),
    TARVIK_ROW("dynamics::solver", gpu_solver_sort_constraints_in_shares),
    TARVIK_ROW("dynamics::solver", gpu_solver_update_constraints_warming),
    TARVIK_ROW("dynamics::solver", gpu_warmstart_lists_across_shares),
    TARVIK_ROW("dynamics::coloring", gpu_fix_conflicts_by_sides_topo_gc),
    TARVIK_ROW("dynamics::solver", gpu_solver_init_constraints_noting_sides),
    TARVIK_ROW("dynamics::warmstart", gpu_keep_warmstart_contacts),
    TARVIK_ROW("dynamics::coloring", gpu_fix_conflicts_by_lists_topo_gc),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_counted),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_build_linked),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_find_collision_pairs_linked),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_refreshing),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_listed_serial_refreshing),
    TARVIK_ROW("broad_phase::lbvh", gpu_lbvh_build_refit_linked),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_counted_run),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_refreshing_run),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_counted_tasks),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_refreshing_tasks),
    TARVIK_ROW("dynamics::solver", gpu_step_gauss_seidel_counted_tasks_noting),
};
#undef TARVIK_ROW

}  // namespace

// Plain index into kTable. The reference stays valid for the whole run, so callers may keep it.
const KernelPipeline& kernel_pipeline(KernelId id) {
  const auto i = static_cast<std::size_t>(id);
  // Also catches KernelId::count_, whose value equals kKernelCount and which has no row.
  if (i >= kKernelCount) sorvane::stop("kernel id out of range");
  return kTable[i];
}

namespace {
// Splits a module path at its first "::"; the rest is empty when there is none.
std::string_view below_root(std::string_view module_path) {
  // Whatever precedes the first "::" is dropped without being compared to kKernelLibraryRoot. The
  // result is a view into the caller's text, not a copy.
  const auto p = module_path.find("::");
  // The 2 skips both colons. A path that ends in its first "::" yields an empty view, since substr
  // accepts a start equal to the length.
  return p == std::string_view::npos ? std::string_view{} : module_path.substr(p + 2);
}
}  // namespace

// For "tarvik_rbd_shaders2d::broad_phase::lbvh" and "gpu_lbvh_build" the rest is
// "broad_phase::lbvh" and the result "broad_phase-lbvh-gpu_lbvh_build.spv". Underscores pass
// through unchanged.
std::string kernel_file_name(std::string_view module_path, std::string_view entry) {
  const std::string_view rest = below_root(module_path);
  std::string name;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // compare cuts its range at the end of the view, so at the last character it tests one
    // character against two and simply fails to match. A single colon is therefore copied like any
    // other character.
    if (rest.compare(i, 2, "::") == 0) {
      name += '-';
      // Steps over the second colon; the loop's own increment steps over the first.
      ++i;
    } else {
      name += rest[i];
    }
  }
  // Without this test a path that has no "::" would give a name starting with "-".
  if (!rest.empty()) name += '-';
  name += entry;
  name += ".spv";
  return name;
}

// Drops the root as kernel_file_name does but keeps "::" and adds no suffix:
// "tarvik_rbd_shaders2d::dynamics::solver" with "gpu_warmstart" gives
// "dynamics::solver::gpu_warmstart".
std::string kernel_entry_point(std::string_view module_path, std::string_view entry) {
  const std::string_view rest = below_root(module_path);
  std::string name(rest);
  if (!rest.empty()) name += "::";
  name += entry;
  return name;
}

// The index in the outer vector is the group number, which is why unused lower groups keep an
// empty bucket instead of being left out. An empty input gives an empty list.
std::vector<std::vector<LayoutEntry>> kernel_layouts(std::span<const LayoutEntry> entries) {
  uint32_t groups = 0;
  // Adding 1 turns the largest group index into a count: entries in groups 0 and 2 give 3 buckets,
  // with bucket 1 empty. The count has to be known before the next loop, which indexes the buckets
  // without a check.
  for (const LayoutEntry& e : entries) groups = std::max(groups, e.group + 1);
  std::vector<std::vector<LayoutEntry>> buckets(groups);
  for (const LayoutEntry& e : entries) buckets[e.group].push_back(e);
  // The tables above already list bindings in ascending order, so their buckets come out
  // unchanged; the sort matters for callers that pass entries in another order. Entries with equal
  // bindings are kept, in input order, and not merged.
  for (auto& b : buckets)
    std::stable_sort(b.begin(), b.end(),
                     [](const LayoutEntry& a, const LayoutEntry& c) { return a.binding < c.binding; });
  return buckets;
}

}  // namespace tarvik
