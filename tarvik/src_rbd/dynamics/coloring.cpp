// Colouring and warm-start transfer; see coloring.h.
#include "dynamics/coloring.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "compute/cpu_kernel_runner.h"
#include "pipeline/active_threads.h"
#include "utils/prefix_sum.h"

namespace tarvik {

namespace {
using I = KernelId;

uint32_t read_flag(const DeviceArray& flag) {
  uint32_t v = 0;
  std::memcpy(&v, host_bytes(flag), sizeof v);
  return v;
}

// The passes of the topological colouring as the GPU runs them: every pass, each with the
// scanning repair; the conflict mark follows.
sorvane::Status topo_coloring_every_pass(const RbdKernels& k, Pass& pass, RbdState& s,
                                         uint32_t iterations) {
  for (uint32_t it = 0; it < iterations; ++it) {
    sorvane::Status st = launch(pass, k, I::gpu_reset_completion_flag_topo_gc, threads(1),
                                {&s.coloring_complete});
    if (!st.ok()) return st;
    st = launch(pass, k, I::gpu_step_graph_coloring_topo_gc, indirect(s.contact_dispatch),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                 &s.constraint_colors, &s.constraint_colored, &s.coloring_complete,
                 &s.contact_counts, &s.solver_body_ids});
    if (!st.ok()) return st;
    st = launch(pass, k, I::gpu_fix_conflicts_topo_gc, indirect(s.contact_dispatch),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                 &s.constraint_colors, &s.constraint_colored, &s.coloring_complete,
                 &s.contact_counts, &s.solver_body_ids});
    if (!st.ok()) return st;
  }
  return sorvane::ok_status();
}

// The CPU back end's course of the passes, decided from the completion flag as they run:
// after a pass that colours nothing, every later pass would colour nothing again and raise
// the flag to the same largest colour, so they are left out. A host step after each pass
// (run_host_work) reads the flag and sets the words the launches after it depend on
// (only_if), so the launches need no return to the host between passes: in a pass whose
// launches are kept, the whole colouring stays in the region of the pool around it.
struct PassCourse {
  const DeviceArray* flag = nullptr;
  uint32_t going = 1;  // no pass has coloured nothing yet: the next one runs
  uint32_t lists = 0;  // the pass just run coloured: its repair walks each body's list
  uint32_t sides = 0;  // it coloured nothing: the last repair, by the noted list slots
  uint32_t mark = 1;   // the conflict mark after the passes is needed
  bool previous_coloured = false;
};

uint32_t open_pass_outcome(void* context) {
  PassCourse& c = *static_cast<PassCourse*>(context);
  if (c.going == 0) {
    c.lists = 0;
    c.sides = 0;
    return 0;
  }
  const bool coloured = read_flag(*c.flag) == 0;
  c.lists = coloured ? 1 : 0;
  c.sides = coloured ? 0 : 1;
  if (!coloured) {
    c.going = 0;
    // A repair that scans un-colours every constraint it finds in conflict, which the next
    // pass then colours; this pass coloured nothing, so the last scan found none.
    if (c.previous_coloured) c.mark = 0;
  }
  c.previous_coloured = coloured;
  return 0;
}

void no_units(void*, uint32_t) {}

sorvane::Status topo_coloring_until_settled(const RbdKernels& k, const Backend& backend,
                                            Pass& pass, RbdState& s, uint32_t iterations) {
  // Read when the kept launches run, after this function has returned.
  thread_local PassCourse course;
  course = PassCourse{};
  course.flag = &s.coloring_complete;
  for (uint32_t it = 0; it < iterations; ++it) {
    sorvane::Status st = launch(pass, k, I::gpu_reset_completion_flag_topo_gc,
                                only_if(threads(1), &course.going), {&s.coloring_complete});
    if (!st.ok()) return st;
    st = launch(pass, k, I::gpu_step_graph_coloring_topo_gc,
                only_if(indirect(s.contact_dispatch), &course.going),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                 &s.constraint_colors, &s.constraint_colored, &s.coloring_complete,
                 &s.contact_counts, &s.solver_body_ids});
    if (!st.ok()) return st;
    run_host_work(pass, HostWork{&open_pass_outcome, &no_units, &course});
    // The repair walks each body's list once after a pass that coloured; after one that
    // coloured nothing it only raises the flag, per constraint, reading the list slots
    // its list count noted.
    st = launch(pass, k, I::gpu_fix_conflicts_by_lists_topo_gc,
                only_if(active_threads(s, backend, ActiveItems::bodies), &course.lists),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.constraint_colors,
                 &s.constraint_colored, &s.state_counts});
    if (!st.ok()) return st;
    st = launch(pass, k, I::gpu_fix_conflicts_by_sides_topo_gc,
                only_if(indirect(s.contact_dispatch), &course.sides),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.constraint_list_sides,
                 &s.constraint_colors, &s.constraint_colored, &s.coloring_complete,
                 &s.contact_counts});
    if (!st.ok()) return st;
    // Launches that run at once have run: the course is known here already.
    if (!pass.keeps_launches() && course.going == 0) break;
  }
  // Marked here, constraints that still share a colour with a neighbour stay out of the
  // buckets, so no per-colour sweep solves two of them at once; the solver's serial sweep
  // takes them.
  return launch(pass, k, I::gpu_flag_color_conflicts_topo_gc,
                only_if(indirect(s.contact_dispatch), &course.mark),
                {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
                 &s.constraint_colors, &s.contact_counts, &s.solver_body_ids});
}

// Constraints per workgroup of the CPU back end's bucket count, at least. Its native form
// takes a workgroup's share in one invocation and adds to the shared bucket counters once per
// bucket and share; the work per constraint is a few loads, so shares this large keep those
// adds few. Beyond that, one share per pool thread free for it (see pool_threads_free) while
// a share a thread is all they fill; up to four a thread where they fill more: with one
// each, some 300,000 constraints (100,000 particles) kept the phase waiting on its slowest
// share, a quarter of the threads' time idle at its end, where smaller shares let the threads
// that finish first take the rest (the phase 172 -> 142 us and 166 -> 146 us, paired steps).
// Always a multiple of the threads, so that no share is left for a second round alone; one
// thread has no slower peer to wait for.
constexpr uint32_t kBucketShare = 2048;
constexpr uint32_t kBucketSharesPerThread = 4;

uint32_t bucket_count_shares(uint32_t constraints) {
  const uint32_t threads = std::max<uint32_t>(1, sorvane::kl::pool_threads_free());
  const uint32_t wanted = (constraints + kBucketShare - 1) / kBucketShare;
  if (threads == 1 || wanted <= threads) return std::clamp<uint32_t>(wanted, 1, threads);
  return threads * std::clamp<uint32_t>(constraints / (threads * kBucketShare), 1,
                                        kBucketSharesPerThread);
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
                               RbdState& s) {
  sorvane::Status st = sorvane::ok_status();
  const bool cpu_form = backend.kind == BackendKind::cpu && !s.launch_as_gpu;
  if (cpu_form) {
    // The three per-constraint launches below were done by the constraint set-up
    // (solver_prepare), constraint by constraint.
    st = topo_coloring_until_settled(k, backend, pass, s, s.color_capacity);
    if (!st.ok()) return st;
    return color_buckets(k, backend, pass, s);
  }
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
  st = topo_coloring_every_pass(k, pass, s, s.color_capacity);
  if (!st.ok()) return st;
  // The passes can run out (or two seeds of one body pair share a colour) and leave
  // neighbours with one colour. Marked here, such constraints stay out of the buckets, so
  // no per-colour sweep solves two of them at once; the solver's serial sweep takes them.
  st = launch(pass, k, I::gpu_flag_color_conflicts_topo_gc, indirect(s.contact_dispatch),
              {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
               &s.constraint_colors, &s.contact_counts, &s.solver_body_ids});
  if (!st.ok()) return st;
  return color_buckets(k, backend, pass, s);
}

}  // namespace tarvik
