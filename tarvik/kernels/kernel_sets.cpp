// Kernel sets and the complete set; see kernel_sets.h.
#include "kernels/kernel_sets.h"

#include <utility>

#include "base/stop.h"

namespace tarvik {

namespace {
using I = KernelId;
// The position in these lists carries meaning: load_kernel_group loads in this order, and
// group_kernel pairs order[i] with kernels[i]. An id listed here is both loaded with its set and
// found again by rbd_kernel.
constexpr KernelId kNarrowPhase[] = {I::gpu_reset_narrow_phase, I::gpu_narrow_phase_shape_shape,
                                     I::gpu_narrow_phase_shape_shape_deferred,
                                     I::gpu_narrow_phase_pfm_pfm, I::gpu_contact_plan,
                                     I::gpu_pfm_sort_keys};
// Loaded twice for a complete set: once for the narrow phase and once inside the LBVH kernels.
constexpr KernelId kRadixSort[] = {I::gpu_init_sort_dispatch, I::gpu_init_sort_batched,
                                   I::gpu_sort_count,         I::gpu_sort_reduce,
                                   I::gpu_sort_scan,          I::gpu_sort_scan_add,
                                   I::gpu_sort_scatter};
constexpr KernelId kSolver[] = {
    I::gpu_solver_sort_constraints,   I::gpu_solver_init_constraints,
    I::gpu_solver_count_constraints,  I::gpu_solver_update_constraints,
    I::gpu_solver_refresh_rhs_wo_bias, I::gpu_solver_cleanup,
    I::gpu_warmstart,                 I::gpu_warmstart_without_colors,
    I::gpu_step_gauss_seidel,         I::gpu_warmstart_fused,
    I::gpu_step_gauss_seidel_fused,   I::gpu_init_solver_vels_inc,
    I::gpu_init_solver_bodies,        I::gpu_apply_solver_vels_inc,
    I::gpu_integrate_linearized,      I::gpu_solver_finalize,
    I::gpu_step_gauss_seidel_serial,  I::gpu_step_gauss_seidel_listed_serial,
    I::gpu_solver_count_constraints_in_shares, I::gpu_solver_sort_constraints_in_shares,
    I::gpu_solver_init_constraints_noting_sides, I::gpu_solver_update_constraints_warming,
    I::gpu_warmstart_lists_across_shares, I::gpu_step_gauss_seidel_counted,
    I::gpu_step_gauss_seidel_refreshing, I::gpu_step_gauss_seidel_listed_serial_refreshing};
constexpr KernelId kJoints[] = {I::gpu_init_joint_constraints, I::gpu_update_joint_constraints,
                                I::gpu_solve_joint_constraints};
constexpr KernelId kWarmstart[] = {I::gpu_transfer_warmstart_impulses,
                                   I::gpu_seed_colors_from_warmstart,
                                   I::gpu_keep_warmstart_contacts};
constexpr KernelId kPrefixSum[] = {I::gpu_prefix_sum_sweep, I::gpu_add_data_grp};
constexpr KernelId kBroadPhase[] = {
    I::gpu_lbvh_compute_domain,       I::gpu_lbvh_compute_morton, I::gpu_lbvh_build,
    I::gpu_lbvh_refit_leaves,         I::gpu_lbvh_refit_internal, I::gpu_lbvh_reset_collision_pairs,
    I::gpu_lbvh_find_collision_pairs, I::gpu_flat_list_dispatch,  I::gpu_bf_compute_aabbs,
    I::gpu_bf_find_pairs,             I::gpu_lbvh_build_linked,   I::gpu_lbvh_find_collision_pairs_linked,
    I::gpu_lbvh_build_refit_linked};
constexpr KernelId kColoring[] = {
    I::gpu_reset_luby,           I::gpu_step_graph_coloring_luby,
    I::gpu_reset_topo_gc,        I::gpu_step_graph_coloring_topo_gc,
    I::gpu_fix_conflicts_topo_gc, I::gpu_reset_completion_flag_topo_gc,
    I::gpu_color_buckets_reset,  I::gpu_color_buckets_count,
    I::gpu_color_buckets_scatter,
    I::gpu_flag_color_conflicts_topo_gc, I::gpu_fix_conflicts_by_sides_topo_gc,
    I::gpu_fix_conflicts_by_lists_topo_gc};

// Newest first, the reverse of loading.
void release_newest_first(std::vector<Kernel>& kernels) {
  while (!kernels.empty()) kernels.pop_back();
}
// Oldest first: a stored set releases its members in member order.
void release_in_order(std::vector<Kernel>& kernels) {
  // Assigning an empty kernel drops the handles at once, front to back. clear() alone would leave
  // the order of destruction to the vector.
  for (Kernel& k : kernels) k = Kernel{};
  kernels.clear();
}
}  // namespace

// The spans returned here view constants with static storage, so they stay valid for the whole run
// and may be stored, as KernelGroup does.
std::span<const KernelId> narrow_phase_order() { return kNarrowPhase; }
std::span<const KernelId> radix_sort_order() { return kRadixSort; }
std::span<const KernelId> solver_order() { return kSolver; }
std::span<const KernelId> joint_order() { return kJoints; }
std::span<const KernelId> warmstart_order() { return kWarmstart; }
std::span<const KernelId> prefix_sum_order() { return kPrefixSum; }
std::span<const KernelId> broad_phase_order() { return kBroadPhase; }
std::span<const KernelId> coloring_order() { return kColoring; }

// The old kernels are released explicitly before the new ones move in, because a plain vector
// assignment would not promise oldest first.
KernelGroup& KernelGroup::operator=(KernelGroup&& o) {
  release_in_order(kernels);
  order = o.order;
  kernels = std::move(o.kernels);
  return *this;
}
// Written out for the same reason as the assignment: the vector's own destructor does not fix the
// order in which its elements go.
KernelGroup::~KernelGroup() { release_in_order(kernels); }

const Kernel& group_kernel(const KernelGroup& g, KernelId id) {
  // Both sizes bound the loop, because a group whose kernels were moved away can still have its
  // full order.
  for (std::size_t i = 0; i < g.order.size() && i < g.kernels.size(); ++i)
    if (g.order[i] == id) return g.kernels[i];
  sorvane::stop("kernel " + std::string(kernel_pipeline(id).entry) + " is not in its kernel set");
}

sorvane::Result<KernelGroup> load_kernel_group(const Backend& backend, const ShaderDirectory& dir,
                                               std::span<const KernelId> order) {
  KernelGroup g;
  // Only a view is kept, so the array behind `order` must outlive the group.
  g.order = order;
  // Reserving up front avoids moving loaded kernels to a new allocation while the group grows.
  g.kernels.reserve(order.size());
  for (KernelId id : order) {
    sorvane::Result<Kernel> k = kernel_from_embedded_spirv(backend, dir, id);
    if (!k.ok()) {
      // Without this call the destructor of `g` would release the partial group oldest first, the
      // opposite of what a failed load wants.
      release_newest_first(g.kernels);
      return std::move(k).take_error();
    }
    g.kernels.push_back(std::move(*k));
  }
  return g;
}

// Each member's assignment releases what it held before taking the new kernels, so the old broad
// phase goes before the old sort.
LbvhKernels& LbvhKernels::operator=(LbvhKernels&& o) {
  broad_phase = std::move(o.broad_phase);
  sort = std::move(o.sort);
  return *this;
}
LbvhKernels::~LbvhKernels() {
  // Emptying the members by hand fixes the order as broad phase, then sort; the automatic
  // destruction that follows finds nothing left to release.
  broad_phase = KernelGroup{};
  sort = KernelGroup{};
}

LbvhKernels lbvh_kernels_new(const Backend& backend, const ShaderDirectory& dir) {
  sorvane::Result<KernelGroup> bp = load_kernel_group(backend, dir, kBroadPhase);
  // A failure stops the program here, since the return type has no room for an error. In
  // rbd_kernels_new this makes the LBVH step differ from the other loads, which hand their error
  // to the caller.
  if (!bp.ok()) sorvane::stop("failed to build the LBVH kernels: " + bp.error());
  sorvane::Result<KernelGroup> sort = load_kernel_group(backend, dir, kRadixSort);
  if (!sort.ok()) sorvane::stop("failed to build the LBVH kernels: " + sort.error());
  LbvhKernels k;
  k.broad_phase = std::move(*bp);
  k.sort = std::move(*sort);
  return k;
}

// Members are replaced one at a time in the same order as in the destructor, so an overwritten set
// is released like a destroyed one.
RbdKernels& RbdKernels::operator=(RbdKernels&& o) {
  update_mprops = std::move(o.update_mprops);
  sync_collider_poses = std::move(o.sync_collider_poses);
  narrow_phase = std::move(o.narrow_phase);
  narrow_phase_sort = std::move(o.narrow_phase_sort);
  solver = std::move(o.solver);
  joints = std::move(o.joints);
  prefix_sum = std::move(o.prefix_sum);
  lbvh = std::move(o.lbvh);
  coloring = std::move(o.coloring);
  warmstart = std::move(o.warmstart);
  return *this;
}

RbdKernels::~RbdKernels() {
  // Member order, not the reverse order C++ would use.
  update_mprops = Kernel{};
  sync_collider_poses = Kernel{};
  narrow_phase = KernelGroup{};
  narrow_phase_sort = KernelGroup{};
  solver = KernelGroup{};
  joints = KernelGroup{};
  prefix_sum = KernelGroup{};
  lbvh = LbvhKernels{};
  coloring = KernelGroup{};
  warmstart = KernelGroup{};
}

sorvane::Result<RbdKernels> rbd_kernels_new(const Backend& backend, const ShaderDirectory& dir) {
  // Members are moved into `set` as they load; on a failure the partial set is released
  // newest member first, each group newest kernel first.
  struct Partial {
    std::vector<Kernel> singles;
    std::vector<KernelGroup> groups;
    // Runs on each early return below. Groups go before singles because the singles were loaded
    // first, and each group is emptied newest first before pop_back, whose destructor would
    // otherwise release it oldest first.
    ~Partial() {
      while (!groups.empty()) {
        release_newest_first(groups.back().kernels);
        groups.pop_back();
      }
      release_newest_first(singles);
    }
  } partial;

  // The two standalone kernels load first and land in singles[0] and singles[1]; the hand-over at
  // the end relies on these positions.
  sorvane::Result<Kernel> mprops = kernel_from_embedded_spirv(backend, dir, I::gpu_update_mprops);
  if (!mprops.ok()) return std::move(mprops).take_error();
  partial.singles.push_back(std::move(*mprops));
  sorvane::Result<Kernel> sync = kernel_from_embedded_spirv(backend, dir, I::gpu_sync_collider_poses);
  if (!sync.ok()) return std::move(sync).take_error();
  partial.singles.push_back(std::move(*sync));

  // Appends exactly one group on success and none on failure, so a group's index follows from the
  // order of the calls.
  auto load = [&](std::span<const KernelId> order) -> sorvane::Status {
    sorvane::Result<KernelGroup> g = load_kernel_group(backend, dir, order);
    if (!g.ok()) return std::move(g).take_error();
    partial.groups.push_back(std::move(*g));
    return sorvane::ok_status();
  };
  // The narrow phase and its radix sort count as one member: on a later failure they are
  // released narrow phase first.
  sorvane::Status s = load(kNarrowPhase);
  if (!s.ok()) return std::move(s).take_error();
  s = load(kRadixSort);
  if (!s.ok()) return std::move(s).take_error();
  // Partial releases from the back, so the narrow phase has to sit behind its sort. After the swap
  // groups[0] is the sort and groups[1] the narrow phase. If the sort itself fails to load, the
  // return comes before this line and only the narrow phase is released.
  std::swap(partial.groups[0], partial.groups[1]);
  for (auto order : {std::span<const KernelId>(kSolver), std::span<const KernelId>(kJoints),
                     std::span<const KernelId>(kPrefixSum)}) {
    s = load(order);
    if (!s.ok()) return std::move(s).take_error();
  }
  LbvhKernels lbvh = lbvh_kernels_new(backend, dir);
  // The sort is pushed before the broad phase, so that release from the back matches the order in
  // ~LbvhKernels: broad phase first.
  partial.groups.push_back(std::move(lbvh.sort));
  partial.groups.push_back(std::move(lbvh.broad_phase));
  for (auto order : {std::span<const KernelId>(kColoring), std::span<const KernelId>(kWarmstart)}) {
    s = load(order);
    if (!s.ok()) return std::move(s).take_error();
  }

  // From here on nothing can fail. The fixed indices below mirror the order of the pushes above,
  // including the swap, so adding or moving a load means renumbering them: solver, joints and
  // prefix sum are 2 to 4, the LBVH pair 5 and 6, coloring 7 and warmstart 8.
  RbdKernels set;
  set.update_mprops = std::move(partial.singles[0]);
  set.sync_collider_poses = std::move(partial.singles[1]);
  set.narrow_phase_sort = std::move(partial.groups[0]);
  set.narrow_phase = std::move(partial.groups[1]);
  set.solver = std::move(partial.groups[2]);
  set.joints = std::move(partial.groups[3]);
  set.prefix_sum = std::move(partial.groups[4]);
  set.lbvh.sort = std::move(partial.groups[5]);
  set.lbvh.broad_phase = std::move(partial.groups[6]);
  set.coloring = std::move(partial.groups[7]);
  set.warmstart = std::move(partial.groups[8]);
  // The groups have already given up their kernels; clearing both lists leaves the destructor of
  // `partial` with nothing to do.
  partial.groups.clear();
  partial.singles.clear();
  return set;
}

// The reference points into `k`, so it is valid only while that set lives and is not assigned to.
const Kernel& rbd_kernel(const RbdKernels& k, KernelId id) {
  switch (id) {
    case I::gpu_update_mprops:
      return k.update_mprops;
    case I::gpu_sync_collider_poses:
      return k.sync_collider_poses;
    default:
      break;
  }
  auto holds = [id](std::span<const KernelId> order) {
    for (KernelId o : order)
      if (o == id) return true;
    return false;
  };
  // A radix sort id always resolves to the LBVH copy. The narrow phase's own copy is not reachable
  // through this function and has to be read from narrow_phase_sort.
  if (holds(kRadixSort)) return group_kernel(k.lbvh.sort, id);
  if (holds(kBroadPhase)) return group_kernel(k.lbvh.broad_phase, id);
  if (holds(kNarrowPhase)) return group_kernel(k.narrow_phase, id);
  if (holds(kSolver)) return group_kernel(k.solver, id);
  if (holds(kJoints)) return group_kernel(k.joints, id);
  if (holds(kPrefixSum)) return group_kernel(k.prefix_sum, id);
  if (holds(kColoring)) return group_kernel(k.coloring, id);
  // Any id that no list above holds ends up here, and group_kernel stops the program if the
  // warmstart group does not have it either.
  return group_kernel(k.warmstart, id);
}

sorvane::Status ensure_kernels(BatchedPipeline& pipeline, const Backend& backend, bool build,
                               const ShaderDirectory& dir) {
  // An ok status does not prove that kernels exist: with `build` false nothing is loaded. Kernels
  // already present are kept, whatever back end or directory is passed this time.
  if (!build || pipeline.kernels.has_value()) return sorvane::ok_status();
  sorvane::Result<RbdKernels> k = rbd_kernels_new(backend, dir);
  if (!k.ok()) return std::move(k).take_error();
  // Stored only after the whole set has loaded, so a failure leaves the pipeline without kernels
  // and a later call tries again.
  pipeline.kernels.emplace(std::move(*k));
  return sorvane::ok_status();
}

}  // namespace tarvik
