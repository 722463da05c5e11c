// Colouring and warm-start transfer; see coloring.h.
#include "dynamics/coloring.h"

#include "utils/prefix_sum.h"

namespace tarvik {

namespace {
using I = KernelId;

sorvane::Status topo_coloring(const RbdKernels& k, Pass& pass, RbdState& s, uint32_t iterations) {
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

sorvane::Status color_buckets(const RbdKernels& k, const Backend& backend, Pass& pass,
                              RbdState& s) {
  sorvane::Status st = launch(pass, k, I::gpu_color_buckets_reset,
                              threads(element_count(s.color_buckets)), {&s.color_buckets});
  if (!st.ok()) return st;
  st = launch(pass, k, I::gpu_color_buckets_count, indirect(s.contact_dispatch),
              {&s.constraint_colors, &s.contact_constraints, &s.contact_counts, &s.color_buckets,
               &s.state_counts});
  if (!st.ok()) return st;
  st = prefix_sum_dispatch(k.prefix_sum, backend, pass, s.color_bucket_prefix_sum, s.color_buckets, 1);
  if (!st.ok()) return st;
  return launch(pass, k, I::gpu_color_buckets_scatter, indirect(s.contact_dispatch),
                {&s.constraint_colors, &s.contact_constraints, &s.contact_counts, &s.color_buckets,
                 &s.color_sorted_constraints, &s.state_counts});
}
}  // namespace

sorvane::Status coloring_stage(const RbdKernels& k, const Backend& backend, Pass& pass,
                               RbdState& s) {
  sorvane::Status st = launch(pass, k, I::gpu_transfer_warmstart_impulses, indirect(s.contact_dispatch),
                              {&s.prev_body_constraint_offsets, &s.prev_body_constraint_ids,
                               &s.prev_contact_constraints, &s.prev_constraint_builders,
                               &s.contact_constraints, &s.constraint_builders, &s.contact_counts});
  if (!st.ok()) return st;
  st = launch(pass, k, I::gpu_reset_topo_gc, indirect(s.contact_dispatch),
              {&s.constraint_colors, &s.constraint_colored, &s.contact_constraints, &s.contact_counts});
  if (!st.ok()) return st;
  st = launch(pass, k, I::gpu_seed_colors_from_warmstart, indirect(s.contact_dispatch),
              {&s.prev_body_constraint_offsets, &s.prev_body_constraint_ids,
               &s.prev_contact_constraints, &s.contact_constraints, &s.prev_constraint_colors,
               &s.constraint_colors, &s.constraint_colored, &s.contact_counts});
  if (!st.ok()) return st;
  st = topo_coloring(k, pass, s, s.color_capacity);
  if (!st.ok()) return st;
  // The passes can run out (or two seeds of one body pair share a colour) and leave
  // neighbours with one colour. Marked here, such constraints stay out of the buckets, so no
  // per-colour sweep solves two of them at once; the solver's serial sweep takes them.
  st = launch(pass, k, I::gpu_flag_color_conflicts_topo_gc, indirect(s.contact_dispatch),
              {&s.body_constraint_offsets, &s.body_constraint_ids, &s.contact_constraints,
               &s.constraint_colors, &s.contact_counts, &s.solver_body_ids});
  if (!st.ok()) return st;
  return color_buckets(k, backend, pass, s);
}

}  // namespace tarvik
