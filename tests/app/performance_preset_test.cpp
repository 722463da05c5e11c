// The fast preset changes its six values and nothing else of the performance settings,
// whatever they held before.
#include <gtest/gtest.h>

#include "app/performance_preset.h"

namespace sorvane {
namespace {

TEST(PerformancePreset, SetsItsValuesAndKeepsEveryOtherSetting) {
  PerformanceState before;
  before.status = "CPU physics mode";
  before.advanced.gpu_min_particles = 1000;  // between the slider's steps, as a file may hold
  before.advanced.gravity_opening_angle = 0.9f;
  before.advanced.min_render_radius = 1.2f;
  before.advanced.phase_checks_per_second = 12;
  before.advanced.bond_iterations = 11;
  before.advanced.max_substeps = 7;
  before.physics_budget_ms = 5.0f;
  // This one already holds the preset's value: the preset must set the switch, not toggle it.
  before.lossy.coarse_thermal = true;
  before.particle_outlines = false;
  before.lightning_detail = false;
  before.gpu_rendering = false;
  before.gpu_fluid_forces = true;
  before.render_detail = 2;
  before.liquid_fidelity = 3;

  // The preset works on a copy, so before stays as it was and can serve as the reference for the
  // status text.
  PerformanceState after = before;
  apply_fast_performance_preset(after);
  EXPECT_TRUE(after.lossy.fast_contacts);
  EXPECT_TRUE(after.lossy.coarse_thermal);
  EXPECT_TRUE(after.lossy.coarse_charge);
  EXPECT_EQ(after.physics_budget_ms, 32.0f);
  EXPECT_EQ(after.advanced.bond_iterations, 4);
  EXPECT_EQ(after.advanced.max_substeps, 2);
  // The physics resolution is checked as a constant and not as a field of after, so code that
  // applies the preset has to pass the 2 on separately.
  EXPECT_EQ(FAST_PRESET_PHYSICS_RESOLUTION, 2);

  EXPECT_EQ(after.status, before.status);
  // 1000 has to come back exactly. Rounding to the slider's steps of 512 would turn it into 1024.
  EXPECT_EQ(after.advanced.gpu_min_particles, 1000u);
  EXPECT_EQ(after.advanced.gravity_opening_angle, 0.9f);
  EXPECT_EQ(after.advanced.min_render_radius, 1.2f);
  EXPECT_EQ(after.advanced.phase_checks_per_second, 12);
  EXPECT_FALSE(after.particle_outlines);
  EXPECT_FALSE(after.lightning_detail);
  EXPECT_FALSE(after.gpu_rendering);
  EXPECT_TRUE(after.gpu_fluid_forces);
  EXPECT_EQ(after.render_detail, 2);
  EXPECT_EQ(after.liquid_fidelity, 3);
}

}  // namespace
}  // namespace sorvane
