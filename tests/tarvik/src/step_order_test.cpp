// The order of one step's stages, their "[RBD] " scope labels and the kernels each stage
// launches, read from a timestamp recorder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "compute/cpu_kernel_runner.h"
#include "scene_fixture.h"

namespace tarvik::testing {
namespace {

std::vector<std::string> labels(const TimestampRecorder& t) {
  std::vector<std::string> out;
  for (const auto& p : t.passes) out.push_back(p.label);
  return out;
}

std::vector<std::string> solver_loop(int iterations) {
  std::vector<std::string> out = {"[RBD] slv/init"};
  for (int i = 0; i < iterations; ++i)
    for (const char* l : {"[RBD] slv/rb-apply-inc", "[RBD] slv/rb-build-warmstart",
                          "[RBD] slv/rb-solve-bias", "[RBD] slv/rb-integrate",
                          "[RBD] slv/rb-solve-nobias"})
      out.push_back(l);
  out.push_back("[RBD] slv/finalize");
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StepOrder, BruteForceStepScopes) {
  unsetenv("TARVIK_DISABLE_BF");
  Scene s(64);
  s.box(3.0f, 6.0f);
  s.ball({0.0f, 0.5f});
  TimestampRecorder t;
  ASSERT_TRUE(s.step(&t).ok());
  EXPECT_EQ(labels(t), concat({"[RBD] update-mprops", "[RBD] bf-find-pairs", "[RBD] narrow-phase",
                               "[RBD] solver-prep"},
                              solver_loop(4)));
  for (const auto& p : t.passes) EXPECT_LE(p.start_ms, p.end_ms);
}

std::vector<KernelId> from_cleanup(const TimestampRecorder& t) {
  const auto first = std::find(t.launches.begin(), t.launches.end(), KernelId::gpu_solver_cleanup);
  EXPECT_NE(first, t.launches.end());
  return std::vector<KernelId>(first, t.launches.end());
}

TEST(StepOrder, HierarchyStepScopesAndSolverPreparationLaunches) {
  using I = KernelId;
  const std::vector<KernelId> preparation = {
      I::gpu_solver_cleanup, I::gpu_init_solver_bodies, I::gpu_solver_init_constraints,
      I::gpu_solver_count_constraints, I::gpu_solver_sort_constraints};
  const std::vector<KernelId> warm_start = {I::gpu_transfer_warmstart_impulses,
                                            I::gpu_reset_topo_gc,
                                            I::gpu_seed_colors_from_warmstart};
  const std::vector<KernelId> colouring_pass = {I::gpu_reset_completion_flag_topo_gc,
                                                I::gpu_step_graph_coloring_topo_gc,
                                                I::gpu_fix_conflicts_topo_gc};
  const std::vector<KernelId> buckets = {I::gpu_color_buckets_reset, I::gpu_color_buckets_count,
                                         I::gpu_color_buckets_scatter};
  auto expected = [&](bool cpu_form, uint32_t passes, bool mark) {
    std::vector<KernelId> v = preparation;
    if (cpu_form) {
      v.resize(2);
      v.push_back(I::gpu_solver_init_constraints_noting_sides);
      v.push_back(I::gpu_solver_count_constraints_in_shares);
      v.push_back(I::gpu_solver_sort_constraints_in_shares);
    } else {
      v.insert(v.end(), warm_start.begin(), warm_start.end());
    }
    for (uint32_t i = 0; i < passes; ++i) {
      v.insert(v.end(), colouring_pass.begin(), colouring_pass.end());
      // The CPU back end's repair walks each body's list after a pass that coloured, and
      // reads the list slots the list count noted after the last one, which coloured nothing.
      if (cpu_form)
        v.back() = i + 1 < passes ? I::gpu_fix_conflicts_by_lists_topo_gc
                                  : I::gpu_fix_conflicts_by_sides_topo_gc;
    }
    if (mark) v.push_back(I::gpu_flag_color_conflicts_topo_gc);
    v.insert(v.end(), buckets.begin(), buckets.end());
    // The CPU form makes only the buckets' ends: the solver's bucket order places them.
    if (cpu_form) v.pop_back();
    return v;
  };

  Scene s(256);
  s.box(8.0f, 20.0f);
  s.pile(80, 8.0f, 0.88f);
  TimestampRecorder t;
  ASSERT_TRUE(s.step(&t).ok());
  EXPECT_EQ(labels(t),
            concat({"[RBD] update-mprops", "[RBD] lbvh-compute-domain", "[RBD] lbvh-compute-morton",
                    "[RBD] lbvh-sort-dispatch", "[RBD] lbvh-build", "[RBD] lbvh-find-pairs",
                    "[RBD] narrow-phase", "[RBD] solver-prep"},
                   solver_loop(4)));

  // The first step colours the pile from nothing. On the CPU back end the set-up notes the
  // constraints' list slots, they are counted and listed in shares, the warm start, the reset and the seed are one launch, the repairs walk the lists (the last one reads those slots), the passes stop after the first one that colours
  // nothing, and the conflict mark is left out because the repair before it found none.
  const std::vector<KernelId> prep = from_cleanup(t);
  const auto passes = static_cast<uint32_t>(
      std::count(prep.begin(), prep.end(), I::gpu_step_graph_coloring_topo_gc));
  EXPECT_GE(passes, 2u);
  EXPECT_LT(passes, 8u);
  const std::vector<KernelId> want = expected(true, passes, false);
  ASSERT_GE(prep.size(), want.size());
  EXPECT_EQ(std::vector<KernelId>(prep.begin(), prep.begin() + want.size()), want);

  // Every launch, pass and the mark, as the GPU runs them.
  s.world.state->launch_as_gpu = true;
  TimestampRecorder u;
  ASSERT_TRUE(s.step(&u).ok());
  const std::vector<KernelId> all = from_cleanup(u);
  const std::vector<KernelId> want_all = expected(false, 8, true);
  ASSERT_GE(all.size(), want_all.size());
  EXPECT_EQ(std::vector<KernelId>(all.begin(), all.begin() + want_all.size()), want_all);
}

// The deferred pairs' order is written out only before a step that can defer pairs: a CPU
// step over balls and cuboids never reads it.
TEST(StepOrder, DeferredOrderIsWrittenOnlyForStepsThatCanDeferPairs) {
  Scene s(64);
  s.box(3.0f, 6.0f);
  s.ball({0.0f, 0.5f});
  s.ball({1.0f, 0.5f});
  ASSERT_TRUE(s.step().ok());
  ASSERT_TRUE(s.world.state.has_value());
  EXPECT_LE(element_count(s.world.state->narrow_phase.deferred_order), 1u);

  s.world.state->launch_as_gpu = true;
  ASSERT_TRUE(s.step().ok());
  const RbdState& st = *s.world.state;
  ASSERT_EQ(element_count(st.narrow_phase.deferred_order), st.pair_capacity);
  const std::span<const uint32_t> order = host_span<uint32_t>(st.narrow_phase.deferred_order);
  for (uint32_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
}

TEST(StepOrder, AllStaticStepSkipsColouringAndContactSolvingButStillSwaps) {
  Scene s(64);
  s.box(3.0f, 6.0f);
  TimestampRecorder t;
  ASSERT_TRUE(s.step(&t).ok());
  ASSERT_TRUE(s.world.state->all_static == false);  // reserved-capacity states start clear
  // A state whose bodies are all fixed: built from the host sets.
  s.world.reserved_capacity = 0;
  s.world.dirty = true;
  TimestampRecorder u;
  const void* prev = s.world.state->prev_contact_constraints.host.data();
  ASSERT_TRUE(s.step(&u).ok());
  ASSERT_TRUE(s.world.state->all_static);
  EXPECT_EQ(labels(u), concat({"[RBD] update-mprops", "[RBD] bf-find-pairs", "[RBD] narrow-phase",
                               "[RBD] solver-prep", "[RBD] slv/init", "[RBD] slv/finalize"},
                              {}));
  for (KernelId k : u.launches) {
    EXPECT_NE(k, KernelId::gpu_reset_topo_gc);
    EXPECT_NE(k, KernelId::gpu_solver_init_constraints);
    EXPECT_NE(k, KernelId::gpu_init_solver_vels_inc);
  }
  EXPECT_EQ(s.world.step_output.color_count, s.world.state->color_capacity + 1);
  EXPECT_NE(s.world.state->prev_contact_constraints.host.data(), prev);
}

TEST(StepOrder, PerColourSweepsWhenPairsPerEnvironmentExceedTheFusedBound) {
  unsetenv("TARVIK_FUSED_SWEEPS");
  RbdConfig cfg = scene_config(256);
  cfg.growth_mode = 0;
  cfg.use_readback_counts = false;  // the decision then uses the pair capacity
  Scene s(64, cfg);
  s.box(3.0f, 6.0f);
  s.ball({0.0f, 0.5f});
  ASSERT_TRUE(sync_rigid_body_state(s.world, s.backend).ok());
  s.world.state->launch_as_gpu = true;
  TimestampRecorder t;
  ASSERT_TRUE(s.step(&t).ok());
  const auto per_colour = std::count(t.launches.begin(), t.launches.end(), KernelId::gpu_step_gauss_seidel);
  EXPECT_EQ(per_colour, 2 * 4 * 9);  // two sweeps per iteration, colours 1 to 9
  EXPECT_EQ(std::count(t.launches.begin(), t.launches.end(), KernelId::gpu_step_gauss_seidel_fused), 0);
  // Every sweep ends with the serial one over the constraints no bucket holds.
  EXPECT_EQ(std::count(t.launches.begin(), t.launches.end(), KernelId::gpu_step_gauss_seidel_serial), 8);

  setenv("TARVIK_FUSED_SWEEPS", "1", 1);
  TimestampRecorder u;
  ASSERT_TRUE(s.step(&u).ok());
  unsetenv("TARVIK_FUSED_SWEEPS");
  EXPECT_EQ(std::count(u.launches.begin(), u.launches.end(), KernelId::gpu_step_gauss_seidel_fused), 8);
  for (std::size_t i = 0; i < u.launches.size(); ++i)
    if (u.launches[i] == KernelId::gpu_step_gauss_seidel_fused) {
      ASSERT_LT(i + 1, u.launches.size());
      EXPECT_EQ(u.launches[i + 1], KernelId::gpu_step_gauss_seidel_serial);
    }

  // The CPU back end leaves the serial sweeps out when every constraint with points lies in
  // a colour bucket, as the one contact of a resting ball does; its coloured sweeps take the
  // point counts from the buckets' order, and its unbiased ones refresh the right-hand sides
  // without bias in place of the refresh pass.
  s.world.state->launch_as_gpu = false;
  s.world.state->small_colours_launched = true;
  s.world.state->sweep_form = RbdState::SweepForm::joined;
  TimestampRecorder v;
  ASSERT_TRUE(s.step(&v).ok());
  EXPECT_EQ(std::count(v.launches.begin(), v.launches.end(), KernelId::gpu_step_gauss_seidel_counted), 4 * 9);
  EXPECT_EQ(std::count(v.launches.begin(), v.launches.end(), KernelId::gpu_step_gauss_seidel_refreshing), 4 * 9);
  EXPECT_EQ(std::count(v.launches.begin(), v.launches.end(), KernelId::gpu_solver_refresh_rhs_wo_bias), 0);
  EXPECT_EQ(std::count(v.launches.begin(), v.launches.end(), KernelId::gpu_step_gauss_seidel), 0);
  EXPECT_EQ(std::count(v.launches.begin(), v.launches.end(), KernelId::gpu_step_gauss_seidel_serial), 0);

  // On several threads its colours are the tasks of one launch per sweep, the step's first
  // sweep noting what they wait for.
  if (sorvane::kl::phase_participants() >= 2) {
    s.world.state->sweep_form = RbdState::SweepForm::tasks;
    TimestampRecorder w;
    ASSERT_TRUE(s.step(&w).ok());
    auto count = [&w](KernelId id) { return std::count(w.launches.begin(), w.launches.end(), id); };
    EXPECT_EQ(count(KernelId::gpu_step_gauss_seidel_counted_tasks_noting), 1);
    EXPECT_EQ(count(KernelId::gpu_step_gauss_seidel_counted_tasks), 3);
    EXPECT_EQ(count(KernelId::gpu_step_gauss_seidel_refreshing_tasks), 4);
    EXPECT_EQ(count(KernelId::gpu_step_gauss_seidel_counted) + count(KernelId::gpu_step_gauss_seidel_refreshing), 0);
  }
}

}  // namespace
}  // namespace tarvik::testing
