// Colouring and warm-start transfer; see coloring.h.
#include "dynamics/coloring.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "compute/cpu_kernel_runner.h"
#include "pipeline/active_threads.h"
#include "utils/prefix_sum.h"

namespace tarvik {

namespace {
using I = KernelId;

// What the passes leave for the conflict mark.
enum class Passes : uint8_t {
  // Every pass ran, or the colouring may still hold neighbours of one colour.
  may_conflict,
  // A pass coloured something, its repair scanned every constraint and found no conflict
  // (the next pass coloured nothing), and no colour changed since: the mark would find none.
  settled_after_scan,
};

// On the CPU back end the stage's launches are kept and run as regions of the pool, each
// ending where the host reads what they wrote (the completion flag); the last one is left
// open for the caller.
struct PoolRegion {
  Encoder& encoder;
  bool enabled;
  std::optional<KeptLaunches>& kept;

  PoolRegion(Encoder& e, bool on, std::optional<KeptLaunches>& k) : encoder(e), enabled(on), kept(k) {
    open();
  }
  void open() {
    if (enabled) kept.emplace(encoder, true);
  }
  void run() {
    if (!kept) return;
    kept->run();
    kept.reset();
  }
  // Runs what was kept, for the host to read, and keeps the launches after it again.
  void run_and_reopen() {
    run();
    open();
  }
};

uint32_t read_flag(const DeviceArray& flag) {
  uint32_t v = 0;
  std::memcpy(&v, host_bytes(flag), sizeof v);
  return v;
}

// The passes of the topological colouring. On the CPU back end each launch has finished
// when it returns, so the completion flag is looked at between launches: after a pass that
// colours nothing, every later pass would colour nothing again and raise the flag to the
// same largest colour, so they are left out.
sorvane::Status topo_coloring(const RbdKernels& k, const Backend& backend, Pass& pass,
                              RbdState& s, uint32_t iterations, Passes& outcome,
                              PoolRegion& region) {
  const bool stop_when_settled = backend.kind == BackendKind::cpu && !s.launch_as_gpu;
  outcome = Passes::may_conflict;
  bool previous_coloured = false;
  for (uint32_t it = 0; it < iterations; ++it) {
    sorvane::Status st = launch(pass, k, I::gpu_reset_completion_flag_topo_gc, threads(1),
                                {&s.coloring_complete});
    if (!st.ok()) return st;
    st = launch(pass, k, I::gpu_step_graph_coloring_topo_gc, indirect(s.contact_dispatch),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                 &s.constraint_colors, &s.constraint_colored, &s.coloring_complete,
                 &s.contact_counts, &s.solver_body_ids});
    if (!st.ok()) return st;
    if (stop_when_settled) region.run_and_reopen();
    const bool coloured = stop_when_settled && read_flag(s.coloring_complete) == 0;
    // The CPU back end's repair walks each body's list once after a pass that
    // coloured; after one that coloured nothing it only raises the flag, per
    // constraint, reading the list slots its list count noted.
    if (coloured) {
      st = launch(pass, k, I::gpu_fix_conflicts_by_lists_topo_gc,
                  active_threads(s, backend, ActiveItems::bodies),
                  {&s.body_constraint_offsets, &s.body_constraint_ids,
                   &s.constraint_colors, &s.constraint_colored,
                   &s.state_counts});
    } else {
      st = stop_when_settled
               ? launch(pass, k, I::gpu_fix_conflicts_by_sides_topo_gc,
                        indirect(s.contact_dispatch),
                        {&s.body_constraint_offsets, &s.body_constraint_ids,
                         &s.constraint_list_sides, &s.constraint_colors,
                         &s.constraint_colored, &s.coloring_complete,
                         &s.contact_counts})
               : launch(pass, k, I::gpu_fix_conflicts_topo_gc,
                        indirect(s.contact_dispatch),
                        {&s.body_constraint_offsets, &s.body_constraint_ids,
                         &s.contact_constraints, &s.constraint_colors,
                         &s.constraint_colored, &s.coloring_complete,
                         &s.contact_counts, &s.solver_body_ids});
    }
    if (!st.ok())
      return st;
    if (stop_when_settled && !coloured) {
      // A repair that scans un-colours every constraint it finds in conflict,
      // which the next pass then colours; this pass coloured nothing, so the
      // last scan found none.
      if (previous_coloured)
        outcome = Passes::settled_after_scan;
      break;
    }
    previous_coloured = coloured;
  }
  return sorvane::ok_status();
}

// Constraints per workgroup of the CPU back end's bucket count, at least. Its native form
// takes a workgroup's share in one invocation and adds to the shared bucket counters once per
// bucket and share; the work per constraint is a few loads, so shares this large keep those
// adds few. Beyond that, one share per pool thread.
constexpr uint32_t kBucketShare = 2048;

uint32_t bucket_count_shares(uint32_t constraints) {
  return std::clamp<uint32_t>((constraints + kBucketShare - 1) / kBucketShare, 1,
                              std::max<uint32_t>(1, sorvane::kl::pool_concurrency()));
}

// The CPU form's bucket ends: each bucket's count becomes where it ends (the counts summed up
// to it), which is what the scatter leaves in the bucket array.
uint32_t open_bucket_ends(void*) { return 1; }

void sum_bucket_ends(void* context, uint32_t) {
  const std::span<uint32_t> buckets = host_span<uint32_t>(*static_cast<DeviceArray*>(context));
  uint32_t sum = 0;
  for (uint32_t& b : buckets) {
    sum += b;  // wraps as the scan does
    b = sum;
  }
}

sorvane::Status color_buckets(const RbdKernels& k, const Backend& backend, Pass& pass,
                              RbdState& s) {
  const bool cpu_form = backend.kind == BackendKind::cpu && !s.launch_as_gpu;
  DispatchSize per_constraint = indirect(s.contact_dispatch);
  if (cpu_form)
    per_constraint = workgroups(bucket_count_shares(host_span<const uint32_t>(s.contact_counts)[0]));
  sorvane::Status st = launch(pass, k, I::gpu_color_buckets_reset,
                              threads(element_count(s.color_buckets)), {&s.color_buckets});
  if (!st.ok()) return st;
  st = launch(pass, k, I::gpu_color_buckets_count, per_constraint,
              {&s.constraint_colors, &s.contact_constraints, &s.contact_counts, &s.color_buckets,
               &s.state_counts});
  if (!st.ok()) return st;
  if (cpu_form) {
    // The solver's bucket order (the CPU form's, before its first sweep) places every
    // bucketed constraint in its bucket itself, in the order of their bodies: the scatter's
    // places would all be written over, so only its bucket ends are made, here.
    run_host_work(pass, HostWork{&open_bucket_ends, &sum_bucket_ends, &s.color_buckets});
    return sorvane::ok_status();
  }
  st = prefix_sum_dispatch(k.prefix_sum, backend, pass, s.color_bucket_prefix_sum, s.color_buckets, 1);
  if (!st.ok()) return st;
  return launch(pass, k, I::gpu_color_buckets_scatter, per_constraint,
                {&s.constraint_colors, &s.contact_constraints, &s.contact_counts, &s.color_buckets,
                 &s.color_sorted_constraints, &s.state_counts});
}
}  // namespace

sorvane::Status coloring_stage(const RbdKernels& k, const Backend& backend, Pass& pass,
                               RbdState& s, std::optional<KeptLaunches>& open_region) {
  sorvane::Status st = sorvane::ok_status();
  const bool cpu_form = backend.kind == BackendKind::cpu && !s.launch_as_gpu;
  PoolRegion region(pass.encoder(), cpu_form && pool_regions_pay(backend), open_region);
  if (cpu_form) {
    // The three per-constraint launches below, in one pass over the constraints.
    st = launch(pass, k, I::gpu_transfer_and_seed_from_warmstart, indirect(s.contact_dispatch),
                {&s.prev_body_constraint_offsets, &s.prev_body_constraint_ids,
                 &s.warmstart_contacts, &s.contact_constraints, &s.constraint_builders,
                 &s.prev_constraint_colors, &s.constraint_colors, &s.constraint_colored,
                 &s.contact_counts});
    if (!st.ok()) return st;
  } else {
    st = launch(pass, k, I::gpu_transfer_warmstart_impulses, indirect(s.contact_dispatch),
                {&s.prev_body_constraint_offsets, &s.prev_body_constraint_ids,
                 &s.prev_contact_constraints, &s.prev_constraint_builders,
                 &s.contact_constraints, &s.constraint_builders, &s.contact_counts});
    if (!st.ok()) return st;
    st = launch(pass, k, I::gpu_reset_topo_gc, indirect(s.contact_dispatch),
                {&s.constraint_colors, &s.constraint_colored, &s.contact_constraints,
                 &s.contact_counts});
    if (!st.ok()) return st;
    st = launch(pass, k, I::gpu_seed_colors_from_warmstart, indirect(s.contact_dispatch),
                {&s.prev_body_constraint_offsets, &s.prev_body_constraint_ids,
                 &s.prev_contact_constraints, &s.contact_constraints, &s.prev_constraint_colors,
                 &s.constraint_colors, &s.constraint_colored, &s.contact_counts});
    if (!st.ok()) return st;
  }
  Passes outcome = Passes::may_conflict;
  st = topo_coloring(k, backend, pass, s, s.color_capacity, outcome, region);
  if (!st.ok()) return st;
  // The passes can run out (or two seeds of one body pair share a colour) and leave
  // neighbours with one colour. Marked here, such constraints stay out of the buckets, so no
  // per-colour sweep solves two of them at once; the solver's serial sweep takes them.
  if (outcome == Passes::may_conflict) {
    st = launch(pass, k, I::gpu_flag_color_conflicts_topo_gc, indirect(s.contact_dispatch),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                 &s.constraint_colors, &s.contact_counts, &s.solver_body_ids});
    if (!st.ok()) return st;
  }
  return color_buckets(k, backend, pass, s);
}

}  // namespace tarvik
