// A small scenario with every field set to a value that is easy to get wrong (negative
// zero, a subnormal, the largest float, a 64-bit clock that no 32-bit float holds), and
// bit-exact comparison of records.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "scenario/scenario_records.h"

namespace sorvane::testing {

// Tests refer to these particles by index: 0 and 1 are bonded stones, 2 is sand with no bond.
// Changing their order, number or kinds changes what the damaged files and the expected counts
// mean.
inline ScenarioFile sample_scenario() {
  ScenarioFile f;
  // Holds quotes and a backslash, which the JSON writer has to escape and the reader has to
  // restore.
  f.name = "Dam \"break\" \\ 2";
  ScenarioParticle a;
  a.position = {1.5f, -2.0f};
  // Negative zero equals zero under ==, so only a comparison of bits notices a lost sign. The
  // other value becomes the smallest subnormal float, which turns into 0 wherever subnormals are
  // flushed.
  a.velocity = {-0.0f, 1e-45f};
  a.particle = "stone";
  a.temperature = 20.0f;
  a.zaltrium_target_temperature = 0.1f;
  // Floats near 0.1 lie about 7e-9 apart, so the added 1e-12 survives only if the value stays a
  // double all the way.
  a.zaltrium_decay_elapsed = 0.1 + 1e-12;
  // Leaves no room for rounding up: written as 3.41e38 it would read back as infinity.
  a.pressure = std::numeric_limits<float>::max();
  a.charge = -3.25e-7f;
  a.theta = 6.2831855f;
  a.life_genomic_integrity = 0.5f;
  a.life_membrane_integrity = 0.25f;
  a.life_peptide_integrity = 0.125f;
  a.life_energy = 7.0f;
  // Covers both ends of a byte and the step from 127 to 128, where a signed reading turns
  // negative.
  a.life_storage = {0, 1, 2, 127, 128, 255};
  // Takes over all the awkward values above; only the position differs, 0.8 to the right.
  ScenarioParticle b = a;
  b.position = {2.3f, -2.0f};
  b.particle = "stone";
  // Starts afresh, not from a, so the fields not set here go through with their defaults.
  ScenarioParticle c;
  c.position = {-4.0f, 3.0f};
  c.particle = "sand";
  c.temperature = -17.5f;
  f.particles = {a, b, c};
  f.bonds = {ScenarioBond{0, 1, 7}};
  // A reference, so the assignments below land in the scenario that is returned.
  ScenarioSettings& s = f.settings;
  s.gravity_mode = "radial";
  s.gravity_strength = 2.5f;
  s.gravity_falloff = 1.75f;
  s.particle_gravity_enabled = true;
  s.ambient_temperature = 33.0f;
  s.pressure_heating_strength = 0.3f;
  s.material_repulsion_strength = 1.7f;
  s.collision_heat_strength = 4.0f;
  s.time_scale = 0.5f;
  s.canvas_mode = "finite";
  s.border_mode = "void";
  s.canvas_resolution = "4k";
  s.canvas_aspect_ratio = "1:1";
  s.physics_resolution = 4;
  s.bottom_heat_enabled = true;
  s.gases_faded = true;
  s.water_faded = true;
  s.light_rays_enabled = true;
  s.grid_mode = true;
  s.brush_radius = 12.0f;
  s.selected_tool = "HEAT";
  s.selected_category = "tools";
  // The middle switch differs from both its neighbours, so swapping it with either one shows.
  s.performance.lossy = {true, false, true};
  // Filled by position with six different values, so that any two exchanged on the way are
  // noticed.
  s.performance.advanced = {4096, 0.5f, 0.75f, 6, 20, 3};
  s.performance.physics_budget_ms = 20.0f;
  s.performance.render_detail = 2;
  s.performance.liquid_fidelity = 3;
  s.performance.particle_outlines = false;
  s.performance.lightning_detail = false;
  s.performance.gpu_rendering = false;
  s.performance.gpu_physics = false;
  s.performance.gpu_fluid_forces = false;
  s.sfx_volume = 0.8f;
  return f;
}

// Stricter than == for zeros (0 and -0 differ) and looser for NaN, which matches itself when the
// bits are the same.
inline bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}
// With both overloads present, a call with one float and one double is ambiguous and does not
// compile, so a field cannot change its width on one side unnoticed.
inline bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Uses EXPECT throughout, so one run reports every field that differs. The two coordinates share a
// check, and a failure there does not tell which one was off.
inline void expect_same_particle(const ScenarioParticle& a, const ScenarioParticle& b) {
  EXPECT_TRUE(same_bits(a.position[0], b.position[0]) && same_bits(a.position[1], b.position[1]));
  EXPECT_TRUE(same_bits(a.velocity[0], b.velocity[0]) && same_bits(a.velocity[1], b.velocity[1]));
  EXPECT_EQ(a.particle, b.particle);
  EXPECT_TRUE(same_bits(a.temperature, b.temperature));
  EXPECT_TRUE(same_bits(a.zaltrium_target_temperature, b.zaltrium_target_temperature));
  EXPECT_TRUE(same_bits(a.zaltrium_decay_elapsed, b.zaltrium_decay_elapsed));
  EXPECT_TRUE(same_bits(a.pressure, b.pressure));
  EXPECT_TRUE(same_bits(a.charge, b.charge));
  EXPECT_TRUE(same_bits(a.theta, b.theta));
  EXPECT_TRUE(same_bits(a.life_genomic_integrity, b.life_genomic_integrity));
  EXPECT_TRUE(same_bits(a.life_membrane_integrity, b.life_membrane_integrity));
  EXPECT_TRUE(same_bits(a.life_peptide_integrity, b.life_peptide_integrity));
  EXPECT_TRUE(same_bits(a.life_energy, b.life_energy));
  EXPECT_EQ(a.life_storage, b.life_storage);
}

// Names, switches and whole numbers are compared with ==, floats by their bits. A setting added to
// the records is covered only once it gets a line here.
inline void expect_same_settings(const ScenarioSettings& a, const ScenarioSettings& b) {
  EXPECT_EQ(a.gravity_mode, b.gravity_mode);
  EXPECT_TRUE(same_bits(a.gravity_strength, b.gravity_strength));
  EXPECT_TRUE(same_bits(a.gravity_falloff, b.gravity_falloff));
  EXPECT_EQ(a.particle_gravity_enabled, b.particle_gravity_enabled);
  EXPECT_TRUE(same_bits(a.ambient_temperature, b.ambient_temperature));
  EXPECT_TRUE(same_bits(a.pressure_heating_strength, b.pressure_heating_strength));
  EXPECT_TRUE(same_bits(a.material_repulsion_strength, b.material_repulsion_strength));
  EXPECT_TRUE(same_bits(a.collision_heat_strength, b.collision_heat_strength));
  EXPECT_TRUE(same_bits(a.time_scale, b.time_scale));
  EXPECT_EQ(a.canvas_mode, b.canvas_mode);
  EXPECT_EQ(a.border_mode, b.border_mode);
  EXPECT_EQ(a.canvas_resolution, b.canvas_resolution);
  EXPECT_EQ(a.canvas_aspect_ratio, b.canvas_aspect_ratio);
  EXPECT_EQ(a.physics_resolution, b.physics_resolution);
  EXPECT_EQ(a.bottom_heat_enabled, b.bottom_heat_enabled);
  EXPECT_EQ(a.gases_faded, b.gases_faded);
  EXPECT_EQ(a.water_faded, b.water_faded);
  EXPECT_EQ(a.light_rays_enabled, b.light_rays_enabled);
  EXPECT_EQ(a.grid_mode, b.grid_mode);
  EXPECT_TRUE(same_bits(a.brush_radius, b.brush_radius));
  EXPECT_EQ(a.selected_tool, b.selected_tool);
  EXPECT_EQ(a.selected_category, b.selected_category);
  const PerformanceSettingsSnapshot& p = a.performance;
  const PerformanceSettingsSnapshot& q = b.performance;
  EXPECT_EQ(p.lossy.fast_contacts, q.lossy.fast_contacts);
  EXPECT_EQ(p.lossy.coarse_thermal, q.lossy.coarse_thermal);
  EXPECT_EQ(p.lossy.coarse_charge, q.lossy.coarse_charge);
  EXPECT_EQ(p.advanced.bond_iterations, q.advanced.bond_iterations);
  EXPECT_TRUE(same_bits(p.advanced.gravity_opening_angle, q.advanced.gravity_opening_angle));
  EXPECT_EQ(p.advanced.phase_checks_per_second, q.advanced.phase_checks_per_second);
  EXPECT_EQ(p.advanced.max_substeps, q.advanced.max_substeps);
  EXPECT_EQ(p.advanced.gpu_min_particles, q.advanced.gpu_min_particles);
  EXPECT_TRUE(same_bits(p.advanced.min_render_radius, q.advanced.min_render_radius));
  EXPECT_TRUE(same_bits(p.physics_budget_ms, q.physics_budget_ms));
  EXPECT_EQ(p.render_detail, q.render_detail);
  EXPECT_EQ(p.liquid_fidelity, q.liquid_fidelity);
  EXPECT_EQ(p.particle_outlines, q.particle_outlines);
  EXPECT_EQ(p.lightning_detail, q.lightning_detail);
  EXPECT_EQ(p.gpu_rendering, q.gpu_rendering);
  EXPECT_EQ(p.gpu_physics, q.gpu_physics);
  EXPECT_EQ(p.gpu_fluid_forces, q.gpu_fluid_forces);
  EXPECT_TRUE(same_bits(a.sfx_volume, b.sfx_volume));
}

// A different number of particles or bonds ends the comparison at that point, before the settings
// are reached, but the calling test goes on.
inline void expect_same_scenario(const ScenarioFile& a, const ScenarioFile& b) {
  EXPECT_EQ(a.format_version, b.format_version);
  EXPECT_EQ(a.name, b.name);
  ASSERT_EQ(a.particles.size(), b.particles.size());
  for (std::size_t i = 0; i < a.particles.size(); ++i) {
    // Adds the index to each failure message, since the checks in expect_same_particle do not know
    // which particle they were given.
    SCOPED_TRACE(i);
    expect_same_particle(a.particles[i], b.particles[i]);
  }
  ASSERT_EQ(a.bonds.size(), b.bonds.size());
  for (std::size_t i = 0; i < a.bonds.size(); ++i) {
    EXPECT_EQ(a.bonds[i].first, b.bonds[i].first);
    EXPECT_EQ(a.bonds[i].second, b.bonds[i].second);
    EXPECT_EQ(a.bonds[i].settle_steps, b.bonds[i].settle_steps);
  }
  expect_same_settings(a.settings, b.settings);
}

}  // namespace sorvane::testing
