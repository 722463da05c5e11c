// A small rigid-body step for tests and benchmarks of the contact kernels: one environment,
// one collider per body (identity local pose, centre of mass at the body origin), a host
// broad phase, then the kernels in the step's order: narrow phase, solver preparation with
// its host prefix sum, warm-start transfer, colouring passes with the conflict mark,
// colour buckets, substeps of (gravity, constraint update, colour-free warm start, biased
// sweep, integration, refresh, unbiased sweep) and the write-back. Previous-step buffers
// are swapped at the end of each step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "kernel_harness.h"

namespace tarvik_test {

// Rounds up, so 0 items need no group, 64 need one and 65 need two.
inline uint32_t groups64(uint32_t n) { return (n + 63) / 64; }

// Where point k's builder data lies in the buffers: a one-point contact keeps it in the
// normal part of its constraint's second element (anchor 1 in angular1 and
// inv_inertia_angular1, anchor 2 in angular2 and inv_inertia_angular2, the restitution
// velocity in rhs, the distance in rhs_wo_bias), any other contact in its builder.
inline GpuContactBuilderPoint builder_point(const GpuContactConstraint& c, const GpuContactConstraintBuilder& b,
                                            uint32_t k) {
  // The point count alone decides where the data is read. For a one-point contact k is ignored and
  // b is not touched, so the count must be the same as when set_builder_point ran.
  if (c.point_count != 1) return b.elements[k];
  const GpuContactNormalPart& p = c.elements[1].normal_part;
  GpuContactBuilderPoint bp{};
  bp.local_anchor1 = {p.angular1, p.inv_inertia_angular1};
  bp.local_anchor2 = {p.angular2, p.inv_inertia_angular2};
  bp.restitution_velocity = p.rhs;
  bp.distance = p.rhs_wo_bias;
  return bp;
}

// Puts point k's builder data where builder_point reads it; c's point count is set first.
inline void set_builder_point(GpuContactConstraint& c, GpuContactConstraintBuilder& b, uint32_t k,
                              const GpuContactBuilderPoint& bp) {
  if (c.point_count != 1) {
    b.elements[k] = bp;
    return;
  }
  GpuContactNormalPart& p = c.elements[1].normal_part;
  // Clears the whole normal part first, so that fields which carry no builder data, such as the
  // impulse, are zero and not left over from an earlier two-point contact in this slot.
  p = GpuContactNormalPart{};
  p.angular1 = bp.local_anchor1.x;
  p.inv_inertia_angular1 = bp.local_anchor1.y;
  p.angular2 = bp.local_anchor2.x;
  p.inv_inertia_angular2 = bp.local_anchor2.y;
  p.rhs = bp.restitution_velocity;
  p.rhs_wo_bias = bp.distance;
}

// Replaces the first n counts by start offsets: {2, 0, 3} becomes {0, 2, 2}. The total, here 5, is
// not stored, and entries from n on stay as they are. n must not exceed v.size().
inline void exclusive_scan_in_place(std::vector<uint32_t>& v, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = v[i];
    v[i] = sum;
    sum += x;
  }
}

// Add the bodies, call allocate once, then call step repeatedly or run its stages by hand in the
// same order. The body arrays run in parallel: one index names a body, its collider, its shape and
// its list slot. Counts and dispatch sizes pass from narrow_phase to the later stages through
// counts and manifold_args, so a caller that skips narrow_phase must fill in both.
struct ContactRig {
  // Bodies (= colliders).
  std::vector<GpuPose> poses;
  std::vector<GpuVelocity> vels;
  // An inverse mass of zero marks a fixed body. world_mprops is derived from local_mprops in each
  // prepare, so lasting changes belong in local_mprops.
  std::vector<GpuMassProperties> local_mprops, world_mprops;
  std::vector<GpuShape> shapes;
  std::vector<uint32_t> collider_body;
  std::vector<GpuColliderMaterial> materials;
  // One dummy entry each, so that narrow_phase has a non-empty buffer to bind even when no shape
  // brings vertices or indices.
  std::vector<glm::vec2> vertices{glm::vec2(0.0f)};
  std::vector<uint32_t> indices{0u};
  GpuSimParams params = default_params();
  glm::vec4 gravity{0.0f, -9.81f, 0.0f, 0.0f};
  // Sets both the number of colouring passes and, through color_slots, the number of buckets.
  // Change it before colouring, since buckets and index_uniforms are sized from it.
  uint32_t color_capacity = 8;
  // Chooses between one dispatch that covers every colour and one dispatch per colour; the serial
  // sweep follows in both cases.
  bool fused_sweeps = false;

  // Narrow phase.
  uint32_t pair_capacity = 0;
  std::vector<ColliderPair> pairs;
  // pair_counter holds the pairs found, which can be more than pair_capacity. order stays the
  // identity that allocate writes, so deferred pairs are taken in the order they were stored.
  std::vector<uint32_t> pair_counter{0}, deferred_counter{0}, sort_count{0}, order;
  std::vector<GpuDeferredPair> items;
  std::vector<GpuContactManifold> manifolds;
  GpuContactCounts counts{};
  DispatchIndirectArgs manifold_args{}, deferred_args{}, env_args{};

  // Solver, colouring; the previous step's partners of the swapped buffers.
  std::vector<GpuPose> solver_poses;
  std::vector<GpuVelocity> solver_vels, increments;
  std::vector<GpuContactConstraint> constraints, prev_constraints;
  std::vector<GpuContactConstraintBuilder> builders, prev_builders;
  std::vector<uint32_t> list_ends, prev_list_ends, list, prev_list, list_map;
  // Colour 0 means uncoloured, and the top bit of a colour is the conflict mark. completion is
  // cleared at the start of each pass, so it only tells about the last one.
  std::vector<uint32_t> colors, prev_colors, colored, completion{0}, buckets, colored_list;
  // Entry i holds the value i, so a reference to an entry can be bound as a uniform holding a
  // colour number or the bias switch 0 or 1. It must be filled before sweep is called; solve does
  // this itself.
  std::vector<uint32_t> index_uniforms;

  // Returns the index shared by the body and its collider. The body starts at rest; a caller sets
  // vels at that index for a moving start. Bodies must be added before allocate, which sizes the
  // per-body buffers.
  uint32_t add_body(GpuShape shape, GpuPose pose, float inv_mass, float inv_inertia) {
    poses.push_back(pose);
    vels.push_back(GpuVelocity{});
    GpuMassProperties m{};
    m.inv_mass = glm::vec2(inv_mass);
    m.inv_inertia = inv_inertia;
    local_mprops.push_back(m);
    shapes.push_back(shape);
    collider_body.push_back(uint32_t(shapes.size() - 1));
    materials.push_back({0.5f, 0.0f, 0u, 0u});
    return uint32_t(shapes.size() - 1);
  }
  uint32_t bodies() const { return uint32_t(poses.size()); }
  // Slot 0 stands for uncoloured and the last slot is never bucketed. With a capacity of 8 there
  // are 11 slots: colours 1 to 9 get buckets, while 0, 10 and anything above are left to the
  // serial sweep.
  uint32_t color_slots() const { return color_capacity + 3; }

  GpuStateCounts state() const {
    GpuStateCounts s{};
    s.env_count = 1;
    s.capacity = bodies();
    s.active_colliders = bodies();
    s.active_bodies = bodies();
    s.pair_capacity = pair_capacity;
    s.color_slots = color_slots();
    return s;
  }

  // Sizes every buffer for the current bodies; the previous-step buffers start empty.
  void allocate(uint32_t capacity) {
    uint32_t n = bodies();
    pair_capacity = capacity;
    pairs.assign(capacity, ColliderPair{0, 0});
    items.assign(capacity, GpuDeferredPair{});
    order.resize(capacity);
    std::iota(order.begin(), order.end(), 0u);
    manifolds.assign(2 * capacity, GpuContactManifold{});
    constraints.assign(2 * capacity, GpuContactConstraint{});
    // The previous-step partners are copies, so both sides of each swap in end_step have the same
    // size.
    prev_constraints = constraints;
    builders.assign(2 * capacity, GpuContactConstraintBuilder{});
    prev_builders = builders;
    // Twice the number of constraint slots, because a constraint between two movable bodies
    // appears in the lists of both.
    list.assign(4 * capacity, 0u);
    prev_list = list;
    list_ends.assign(n, 0u);
    // With every end at zero all the old lists are empty, so the first step finds no earlier
    // contact to take impulses or colours from.
    prev_list_ends = list_ends;
    list_map.resize(n);
    std::iota(list_map.begin(), list_map.end(), 0u);
    colors.assign(2 * capacity, 0u);
    prev_colors = colors;
    colored.assign(2 * capacity, 0u);
    colored_list.assign(2 * capacity, 0u);
    solver_poses.assign(n, GpuPose{});
    solver_vels.assign(n, GpuVelocity{});
    increments.assign(n, GpuVelocity{});
    world_mprops = local_mprops;
  }

  // Host broad phase: sweep over box minima along x; pairs whose boxes, grown by the
  // prediction distance, overlap and that involve at least one dynamic body.
  void broad_phase() {
    uint32_t n = bodies();
    std::vector<GpuAabb> boxes(n);
    float margin = params.prediction_distance * params.length_unit;
    for (uint32_t i = 0; i < n; ++i) {
      const GpuShape& s = shapes[i];
      glm::vec2 t = poses[i].translation;
      // Half extents of the axis-aligned box. A ball uses its radius in a.x; any other shape is
      // treated as a cuboid. Half extents 0.5 and 20 turned by 90 degrees (cos 0, sin 1) give 20
      // and 0.5.
      glm::vec2 h = s.a.w == tag_bits(SHAPE_BALL)
                        ? glm::vec2(s.a.x)
                        : glm::vec2(std::abs(poses[i].rotation.cos) * s.a.x + std::abs(poses[i].rotation.sin) * s.a.y,
                                    std::abs(poses[i].rotation.sin) * s.a.x + std::abs(poses[i].rotation.cos) * s.a.y);
      // Growing both boxes by half the margin keeps pairs whose gap is within the margin.
      boxes[i] = {t - h - glm::vec2(0.5f * margin), t + h + glm::vec2(0.5f * margin)};
    }
    std::vector<uint32_t> by_x(n);
    std::iota(by_x.begin(), by_x.end(), 0u);
    std::sort(by_x.begin(), by_x.end(), [&](uint32_t a, uint32_t b) { return boxes[a].mins.x < boxes[b].mins.x; });
    uint32_t found = 0;
    for (uint32_t p = 0; p < n; ++p) {
      uint32_t a = by_x[p];
      for (uint32_t q = p + 1; q < n; ++q) {
        uint32_t b = by_x[q];
        // The boxes are sorted by their minimum x, so once one starts beyond a's right edge all
        // later ones do too. The y test below can only skip a single pair, as y is not sorted.
        if (boxes[b].mins.x > boxes[a].maxs.x) break;
        if (boxes[a].mins.y > boxes[b].maxs.y || boxes[b].mins.y > boxes[a].maxs.y) continue;
        bool fixed_a = local_mprops[a].inv_mass == glm::vec2(0.0f);
        bool fixed_b = local_mprops[b].inv_mass == glm::vec2(0.0f);
        if (fixed_a && fixed_b) continue;
        // Pairs beyond the capacity are counted but not stored. Putting the smaller index first
        // gives a pair the same body order in every step, whichever box comes first along x.
        if (found < pair_capacity) pairs[found] = {std::min(a, b), std::max(a, b)};
        ++found;
      }
    }
    pair_counter[0] = found;
  }

  void narrow_phase() {
    const char* m = "broad_phase::narrow_phase";
    GpuStateCounts st = state();
    Launch(m, "gpu_reset_narrow_phase").bind(0, 0, deferred_counter).run(1);
    Launch(m, "gpu_narrow_phase_shape_shape_deferred")
        .bind(0, 0, pairs).bind(0, 1, pair_counter).bind(0, 2, poses).bind(0, 3, shapes)
        .bind(0, 4, items).bind(0, 5, deferred_counter).uniform(0, 6, st).uniform(0, 7, params)
        .bind(1, 0, vertices).bind(1, 1, indices)
        .run(groups64(std::min(pair_counter[0], pair_capacity)));
    // Turns the two counters into counts and the dispatch sizes. It has to run after the deferred
    // pass has filled its counter and before the launches below, which read counts.first and
    // deferred_args.x on the host.
    Launch(m, "gpu_contact_plan")
        .bind(0, 0, pair_counter).bind(0, 1, deferred_counter).bind_one(0, 2, counts)
        .bind(0, 3, sort_count).bind_one(0, 4, manifold_args).bind_one(0, 5, deferred_args)
        .bind_one(0, 6, env_args).uniform(0, 7, st)
        .run(1);
    Launch(m, "gpu_narrow_phase_shape_shape")
        .bind(0, 0, pairs).uniform(0, 1, counts).bind(0, 2, poses).bind(0, 3, shapes)
        .bind(0, 4, manifolds).bind(0, 5, collider_body).bind(0, 6, materials).uniform(0, 7, params)
        .run(groups64(counts.first));
    Launch(m, "gpu_narrow_phase_pfm_pfm")
        .bind(0, 0, manifolds).bind(0, 1, items).bind(0, 2, order).uniform(0, 3, counts)
        .bind(0, 4, vertices).bind(0, 6, collider_body).bind(0, 7, materials).uniform(0, 8, params)
        .run(deferred_args.x);
  }

  void update_world_mprops() {
    for (uint32_t i = 0; i < bodies(); ++i) {
      world_mprops[i] = local_mprops[i];
      world_mprops[i].com = poses[i].translation;  // the local centre of mass is the origin
    }
  }

  void prepare() {
    const char* m = "dynamics::solver";
    GpuStateCounts st = state();
    uint32_t body_groups = groups64(bodies());
    // Must precede the launches below that bind world_mprops, because the poses may have moved
    // since the last step.
    update_world_mprops();
    Launch(m, "gpu_solver_cleanup")
        .bind(0, 0, list_ends).bind(0, 1, solver_vels).bind(1, 0, vels).bind(1, 1, world_mprops)
        .uniform(1, 2, st).run(body_groups);
    Launch(m, "gpu_init_solver_bodies")
        .bind(0, 0, poses).bind(0, 1, local_mprops).bind(0, 2, solver_poses).uniform(0, 3, st)
        .run(body_groups);
    Launch(m, "gpu_solver_init_constraints")
        .bind(0, 0, manifolds).bind(0, 1, constraints).bind(0, 2, builders).uniform(0, 3, counts)
        .bind(1, 0, poses).bind(1, 1, solver_poses).bind(1, 2, vels).bind(1, 3, world_mprops)
        .uniform(1, 4, params).run(manifold_args.x);
    Launch(m, "gpu_solver_count_constraints")
        .bind(0, 0, manifolds).bind(0, 1, list_ends).bind(0, 2, list_map).bind(0, 3, world_mprops)
        .uniform(0, 4, counts).run(manifold_args.x);
    // The counts per body become list starts, and the sort then fills the lists and leaves each
    // entry at its list's end, the form the colouring kernels read. For three bodies: counts {2,
    // 0, 3}, starts {0, 2, 2}, ends {2, 2, 5}.
    exclusive_scan_in_place(list_ends, bodies());
    Launch(m, "gpu_solver_sort_constraints")
        .bind(0, 0, list_ends).bind(0, 1, world_mprops).bind(0, 2, manifolds).uniform(0, 3, counts)
        .bind(0, 4, list).bind(0, 5, list_map).run(manifold_args.x);
  }

  // Returns the completion flag after the last pass.
  uint32_t warmstart_and_color() {
    GpuStateCounts st = state();
    uint32_t groups = manifold_args.x;
    Launch("dynamics::warmstart", "gpu_transfer_warmstart_impulses")
        .bind(0, 0, prev_list_ends).bind(0, 1, prev_list).bind(0, 2, prev_constraints)
        .bind(0, 3, prev_builders).bind(0, 4, constraints).bind(0, 5, builders).uniform(0, 6, counts)
        .run(groups);
    const char* c = "dynamics::coloring";
    Launch(c, "gpu_reset_topo_gc")
        .bind(0, 0, colors).bind(0, 1, colored).bind(0, 2, constraints).uniform(0, 3, counts)
        .run(groups);
    // Has to follow the reset, which writes the same colors and colored buffers and would wipe the
    // seeds. Contacts that persist can so keep the colour they had in the previous step.
    Launch("dynamics::warmstart", "gpu_seed_colors_from_warmstart")
        .bind(0, 0, prev_list_ends).bind(0, 1, prev_list).bind(0, 2, prev_constraints)
        .bind(0, 3, constraints).bind(0, 4, prev_colors).bind(0, 5, colors).bind(0, 6, colored)
        .uniform(0, 7, counts).run(groups);
    // The number of passes is fixed, with no early exit. If the last pass still coloured something
    // the flag ends at 0; otherwise it is the largest colour in use.
    for (uint32_t pass = 0; pass < color_capacity; ++pass) {
      Launch(c, "gpu_reset_completion_flag_topo_gc").bind(0, 0, completion).run(1);
      Launch(c, "gpu_step_graph_coloring_topo_gc")
          .bind(0, 0, list_ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, colors)
          .bind(0, 4, colored).bind(0, 5, completion).uniform(0, 6, counts).bind(0, 7, list_map)
          .run(groups);
      Launch(c, "gpu_fix_conflicts_topo_gc")
          .bind(0, 0, list_ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, colors)
          .bind(0, 4, colored).bind(0, 5, completion).uniform(0, 6, counts).bind(0, 7, list_map)
          .run(groups);
    }
    // Runs after the last pass and before the buckets are built. When two constraints on one
    // movable body both hold colour 1, the lower index becomes 0x80000001, which is past every
    // slot and so stays out of the buckets.
    Launch(c, "gpu_flag_color_conflicts_topo_gc")
        .bind(0, 0, list_ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, colors)
        .uniform(0, 4, counts).bind(0, 5, list_map).run(groups);
    build_buckets();
    (void)st;
    return completion[0];
  }

  void build_buckets() {
    GpuStateCounts st = state();
    const char* b = "dynamics::color_buckets";
    buckets.assign(color_slots() * st.env_count, 0u);
    Launch(b, "gpu_color_buckets_reset").bind(0, 0, buckets).run(groups64(uint32_t(buckets.size())));
    Launch(b, "gpu_color_buckets_count")
        .bind(0, 0, colors).bind(0, 1, constraints).uniform(0, 2, counts).bind(0, 3, buckets)
        .uniform(0, 4, st).run(manifold_args.x);
    // Counts become starts, and the scatter moves each start to its bucket's end. Counts {0, 2, 1,
    // 0} give starts {0, 0, 2, 3} and ends {0, 2, 3, 3}, so colour c's constraints lie from
    // buckets[c - 1] up to buckets[c] in colored_list.
    exclusive_scan_in_place(buckets, buckets.size());
    Launch(b, "gpu_color_buckets_scatter")
        .bind(0, 0, colors).bind(0, 1, constraints).uniform(0, 2, counts).bind(0, 3, buckets)
        .bind(0, 4, colored_list).uniform(0, 5, st).run(manifold_args.x);
  }

  // One sweep over the contacts: every colour, then the constraints left out of the
  // buckets, one by one.
  void sweep(bool biased) {
    GpuStateCounts st = state();
    // The last bucketed colour, equal to color_slots() - 2.
    uint32_t highest = color_capacity + 1;
    uint32_t& bias = index_uniforms[biased ? 1 : 0];
    const char* m = "dynamics::solver";
    if (fused_sweeps) {
      Launch(m, "gpu_step_gauss_seidel_fused")
          .bind(0, 0, constraints).bind(0, 1, solver_vels).bind(0, 2, buckets).bind(0, 3, colored_list)
          .uniform(0, 4, index_uniforms[highest]).uniform(0, 5, st).uniform(0, 6, bias)
          .run(1, st.env_count);
    } else {
      // Colours go one after another because constraints of different colours may share a body;
      // within one bucket no movable body occurs twice.
      for (uint32_t c = 1; c <= highest; ++c) {
        Launch(m, "gpu_step_gauss_seidel")
            .bind(0, 0, constraints).bind(0, 1, solver_vels).bind(0, 2, buckets).bind(0, 3, colored_list)
            .uniform(0, 4, index_uniforms[c]).uniform(0, 5, st).uniform(0, 6, bias)
            .run(manifold_args.x);
      }
    }
    // Picks its constraints by colors, not by bucket: those with colour 0, a colour past the
    // bucketed range or the conflict mark. Without it they would get no impulse in this sweep.
    Launch(m, "gpu_step_gauss_seidel_serial")
        .bind(0, 0, constraints).bind(0, 1, solver_vels).bind(0, 2, colors).uniform(0, 3, counts)
        .uniform(0, 4, st).uniform(0, 5, bias).run(1, st.env_count);
  }

  void solve() {
    GpuStateCounts st = state();
    const char* m = "dynamics::solver";
    uint32_t body_groups = groups64(bodies());
    index_uniforms.resize(color_slots() + 1);
    std::iota(index_uniforms.begin(), index_uniforms.end(), 0u);
    Launch(m, "gpu_init_solver_vels_inc")
        .bind(0, 0, increments).bind(0, 1, world_mprops).uniform(0, 2, params).uniform(0, 3, st)
        .uniform(0, 4, gravity).run(body_groups);
    // The increments are computed once above and applied again in every substep.
    for (uint32_t it = 0; it < params.iterations; ++it) {
      Launch(m, "gpu_apply_solver_vels_inc")
          .bind(0, 0, solver_vels).bind(0, 1, increments).uniform(0, 2, st).run(body_groups);
      Launch(m, "gpu_solver_update_constraints")
          .bind(0, 0, constraints).bind(0, 1, builders).uniform(0, 2, counts).bind(1, 0, solver_poses)
          .uniform(1, 1, params).run(manifold_args.x);
      Launch(m, "gpu_warmstart_without_colors")
          .bind(0, 0, list_ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, solver_vels)
          .uniform(0, 4, st).run(body_groups);
      sweep(true);
      Launch(m, "gpu_integrate_linearized")
          .bind(0, 0, solver_poses).bind(0, 1, solver_vels).uniform(0, 2, params).uniform(0, 3, st)
          .run(body_groups);
      // The integration has just moved solver_poses, so the right-hand sides are refreshed before
      // the unbiased sweep uses them.
      Launch(m, "gpu_solver_refresh_rhs_wo_bias")
          .bind(0, 0, constraints).bind(0, 1, builders).uniform(0, 2, counts).bind(1, 0, solver_poses)
          .uniform(1, 1, params).run(manifold_args.x);
      // Comes after the integration, so it corrects the velocities passed on to the next substep
      // or the write-back without changing the positions already reached in this one.
      sweep(false);
    }
    // Until here the substeps work on solver_poses and solver_vels, and poses and vels keep their
    // values from the start of the step.
    Launch(m, "gpu_solver_finalize")
        .bind(0, 0, vels).bind(0, 1, solver_vels).bind(0, 2, poses).bind(0, 3, solver_poses)
        .bind(0, 4, local_mprops).uniform(0, 5, st).run(body_groups);
  }

  // Afterwards this step's constraints, lists and colours are in the prev_ members, and the plain
  // names hold older data until the next prepare and colouring. The buffers must be swapped
  // together, since the old lists index the old constraints, builders and colours.
  void end_step() {
    std::swap(constraints, prev_constraints);
    std::swap(builders, prev_builders);
    std::swap(list_ends, prev_list_ends);
    std::swap(list, prev_list);
    std::swap(colors, prev_colors);
  }

  void step() {
    broad_phase();
    narrow_phase();
    prepare();
    warmstart_and_color();
    solve();
    end_step();
  }
};

}  // namespace tarvik_test
