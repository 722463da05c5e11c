// apply_scenario: the checking phase builds the new tables into locals and converts the
// settings; the applying phase only moves and assigns, so it cannot fail half-way.
#include "scenario/scenario_apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/numbers.h"
#include "json/json_record.h"
#include "particle_data/particle_registry.h"
#include "rigid_bodies/particle_bodies.h"
#include "simulation/bonds.h"
#include "simulation/temperature_rules.h"
#include "simulation/world_borders.h"
#include "ui/brush_limits.h"
#include "ui/palette_layout.h"

namespace sorvane {

namespace {

// Turns a scenario that has been read into live simulation state. Data flows through local tables:
// particles are converted first, because each bond is then checked against the kinds and the count
// of those new particles, and the settings come last. Once the tables sit in the World, the chosen
// presets give the bounds, and the bounds in turn feed the border and the rigid bodies. Several
// settings are kept twice, in the World and in the caller's own state, and both copies are written
// from the same value.
constexpr float LIVING_START_ENERGY = 10.0f;
// Drawing knows three levels of detail (fast, balanced, high).
constexpr uint8_t MAX_RENDER_DETAIL = 2;

// Plain clamps: an infinity ends at the nearer bound (NaN never comes from a file).
float clamp_setting(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// The converted modes as plain numbers. check_settings hands the struct out only after all five
// fields have been assigned, so these defaults never reach the targets.
struct CheckedSettings {
  uint8_t gravity_mode = 1;
  bool infinite = false;
  uint8_t border_mode = 0;
  uint8_t resolution = 1;
  uint8_t aspect = 0;
};

// The mode texts in their fixed order, then the floats that are applied as read: an
// infinite one would make every particle non-finite in the first step.
Result<CheckedSettings> check_settings(const ScenarioSettings& s) {
  CheckedSettings c;
  // A text that is not recognised gives an empty optional and ends the check at once, so a file
  // with a bad gravity mode and a bad border mode reports only the gravity mode.
  std::optional<uint8_t> gravity = gravity_mode_from_text(s.gravity_mode);
  if (!gravity) return error("invalid gravity mode");
  std::optional<bool> infinite = canvas_infinite_from_text(s.canvas_mode);
  if (!infinite) return error("invalid canvas mode");
  std::optional<uint8_t> border = border_mode_from_text(s.border_mode);
  if (!border) return error("invalid border mode");
  std::optional<uint8_t> resolution = canvas_resolution_from_text(s.canvas_resolution);
  if (!resolution) return error("invalid canvas resolution");
  std::optional<uint8_t> aspect = aspect_ratio_from_text(s.canvas_aspect_ratio);
  if (!aspect) return error("invalid aspect ratio");
  // gravity_falloff, collision_heat_strength, brush_radius and sfx_volume are absent because
  // apply_scenario clamps them, which already turns an infinity into a bound.
  const std::pair<std::string_view, float> as_read[] = {
      {"gravity_strength", s.gravity_strength},
      {"ambient_temperature", s.ambient_temperature},
      {"pressure_heating_strength", s.pressure_heating_strength},
      {"material_repulsion_strength", s.material_repulsion_strength},
      {"time_scale", s.time_scale},
      {"physics_budget_ms", s.performance.physics_budget_ms}};
  for (const auto& [key, value] : as_read) {
    if (!std::isfinite(value)) {
      return error(fmt::format("scenario contains a non-finite setting `{}`", key));
    }
  }
  c.gravity_mode = *gravity;
  c.infinite = *infinite;
  c.border_mode = *border;
  c.resolution = *resolution;
  c.aspect = *aspect;
  return c;
}

struct NewTables {
  std::vector<Particle> particles;
  std::vector<Bond> bonds;
  std::vector<uint8_t> bond_counts;
  std::vector<BondSlots> bond_slots;
};

// Record i of the scenario becomes entry i of the table, since a record is either pushed or ends
// the load. check_bonds depends on this when it uses file indices directly.
Status check_particles(const std::vector<ScenarioParticle>& in, NewTables& t) {
  const ParticleRegistry& reg = particle_registry();
  t.particles.reserve(in.size());
  for (const ScenarioParticle& s : in) {
    std::optional<InternedId> id = ParticleRegistry::canonical_id(s.particle);
    if (!id) return unknown_particle_error(json_excerpt(s.particle));
    const float checked[] = {s.position[0], s.position[1], s.velocity[0],
                             s.velocity[1], s.temperature, s.charge};
    for (float v : checked) {
      if (!std::isfinite(v)) return error("scenario contains non-finite particle state");
    }
    Particle p;
    p.kind = *id;
    p.position = Vec2{s.position[0], s.position[1]};
    p.velocity = Vec2{s.velocity[0], s.velocity[1]};
    p.zaltrium_decay_elapsed = s.zaltrium_decay_elapsed;
    p.light_carry = 0.0;
    // A finite temperature outside the limit is pulled to it and does not refuse the scenario.
    p.temperature = std::clamp(s.temperature, -TEMPERATURE_LIMIT, TEMPERATURE_LIMIT);
    p.zaltrium_target_temperature = s.zaltrium_target_temperature;
    p.pressure = s.pressure;
    p.charge = s.charge;
    p.theta = s.theta;
    p.life_genomic_integrity = s.life_genomic_integrity;
    p.life_membrane_integrity = s.life_membrane_integrity;
    p.life_peptide_integrity = s.life_peptide_integrity;
    p.life_energy = s.life_energy;
    // The negated test catches zero, negatives and NaN alike. A particle with the "life" behavior
    // and energy 0 starts at 10, one with 0.5 keeps 0.5, and other kinds keep what was read.
    if (!(p.life_energy > 0.0f) && has_special_behavior(reg, kind_index(reg, *id), "life")) {
      p.life_energy = LIVING_START_ENERGY;
    }
    p.life_storage = s.life_storage;
    t.particles.push_back(p);
  }
  return ok_status();
}

// Needs t.particles to be complete, because its size bounds the indices and its kinds select the
// bond rules and limits.
Status check_bonds(const std::vector<ScenarioBond>& in, NewTables& t) {
  const ParticleRegistry& reg = particle_registry();
  const uint64_t n = t.particles.size();
  BondSlots empty;
  empty.fill(NO_BOND_PARTNER);
  // Counts and slots get one entry per particle even when there are no bonds, so they stay
  // parallel to the particle table.
  t.bond_counts.assign(n, 0);
  t.bond_slots.assign(n, empty);
  t.bonds.reserve(in.size());
  std::unordered_set<uint64_t> pairs;
  pairs.reserve(in.size());
  for (const ScenarioBond& b : in) {
    // This has to come before the table lookups below. With 3 particles the valid indices are 0 to
    // 2, and a bond from 1 to 1 is refused as well.
    if (b.first >= n || b.second >= n || b.first == b.second) {
      return error("scenario contains an invalid bond index");
    }
    const Particle& a = t.particles[b.first];
    const Particle& c = t.particles[b.second];
    if (!ParticleRegistry::bond_rule(a.kind, c.kind)) {
      return error("scenario contains a bond with no authored bond rule");
    }
    // Indices are below 100,001, so an unordered pair fits one 64-bit key.
    const uint64_t key = (std::min(b.first, b.second) << 32) | std::max(b.first, b.second);
    // The smaller index goes in the high half, so 2-5 and 5-2 both give (2 << 32) | 5 and the
    // second one is refused.
    if (!pairs.insert(key).second) return error("scenario contains a duplicate bond");
    const uint64_t max_a = kind(reg, kind_index(reg, a.kind)).bonding.max_bonds;
    const uint64_t max_c = kind(reg, kind_index(reg, c.kind)).bonding.max_bonds;
    // The counts cover the bonds accepted so far. With a limit of 2, a particle's third bond
    // fails, and a limit of 0 refuses its first.
    if (t.bond_counts[b.first] >= max_a || t.bond_counts[b.second] >= max_c) {
      return error("scenario exceeds a particle bond limit");
    }
    // The count doubles as the next free slot: a particle with one bond writes slot 1 and its
    // count becomes 2. Both ends record each other.
    t.bond_slots[b.first][t.bond_counts[b.first]++] = static_cast<uint32_t>(b.second);
    t.bond_slots[b.second][t.bond_counts[b.second]++] = static_cast<uint32_t>(b.first);
    t.bonds.push_back(Bond{b.first, b.second, b.settle_steps});
  }
  return ok_status();
}

}  // namespace

// The targets are const, but their members are references, so assigning through them changes the
// caller's state.
Status apply_scenario(ScenarioFile scenario, const ScenarioApplyTargets& t) {
  // ---- checking: nothing outside the locals changes ----
  if (scenario.format_version != SCENARIO_FORMAT_VERSION) {
    return error("unsupported scenario version");
  }
  if (scenario.particles.size() > MAX_PARTICLES) return error("scenario has too many particles");
  NewTables tables;
  if (Status s = check_particles(scenario.particles, tables); !s.ok()) return s;
  if (Status s = check_bonds(scenario.bonds, tables); !s.ok()) return s;
  const ScenarioSettings& s = scenario.settings;
  Result<CheckedSettings> modes = check_settings(s);
  if (!modes.ok()) return std::move(modes).take_error();

  // ---- applying: cannot fail ----
  World& w = t.world;
  w.particles = std::move(tables.particles);
  w.bonds = std::move(tables.bonds);
  // The new counts and slots are moved in after this call, so it cannot wipe them.
  clear_step_tables(w);
  w.bond_counts = std::move(tables.bond_counts);
  w.bond_slots = std::move(tables.bond_slots);
  rebuild_repulsion_flags(w);

  t.gravity_mode = static_cast<GravityMode>(modes->gravity_mode);
  // A circle is never infinite: an infinite canvas mode with the circle aspect loads as a finite
  // canvas.
  t.infinite_canvas = modes->infinite && modes->aspect != CIRCLE_ASPECT;
  t.border_mode = modes->border_mode;
  t.canvas_resolution = modes->resolution;
  t.canvas_aspect_ratio = modes->aspect;

  WorldBounds bounds = from_presets(t.canvas_resolution, t.canvas_aspect_ratio);
  bounds.border_mode = static_cast<BorderMode>(t.border_mode);
  bounds.infinite = t.infinite_canvas;
  t.bounds = bounds;

  // Clamped once for both copies below, so 25 is stored as 10 in the World and in the targets.
  const float collision_heat = clamp_setting(s.collision_heat_strength, 0.0f, 10.0f);
  w.gravity_strength = s.gravity_strength;
  w.gravity_falloff = clamp_setting(s.gravity_falloff, 0.5f, 3.0f);
  w.pressure_heating_strength = s.pressure_heating_strength;
  w.material_repulsion_strength = s.material_repulsion_strength;
  w.collision_heat_strength = collision_heat;
  w.time_scale = s.time_scale;
  w.paused = false;

  t.particle_gravity_enabled = s.particle_gravity_enabled;
  t.ambient_temperature = s.ambient_temperature;
  t.pressure_heating_strength = s.pressure_heating_strength;
  t.material_repulsion_strength = s.material_repulsion_strength;
  t.collision_heat_strength = collision_heat;
  t.bottom_heat_enabled = s.bottom_heat_enabled;
  t.gases_faded = s.gases_faded;
  t.water_faded = s.water_faded;
  t.light_rays_enabled = s.light_rays_enabled;

  w.ray_paths.clear();
  w.ray_requests.clear();
  w.ray_hits.clear();
  w.ray_cursor = 0;
  for (Particle& p : w.particles) p.light_carry = 0.0;

  t.grid_mode = s.grid_mode;
  t.brush_radius = clamp_setting(s.brush_radius, MIN_BRUSH_RADIUS, MAX_BRUSH_RADIUS);
  // A stored 9 becomes 5. Setting the pending value to the same index and clearing the flag leaves
  // no resolution change outstanding.
  const uint8_t resolution = std::min<uint8_t>(s.physics_resolution, 5);
  t.physics_resolution = resolution;
  t.pending_physics_resolution = resolution;
  t.physics_resolution_changed = false;

  // An unknown category or tool name keeps the current selection, unlike an unknown mode text,
  // because this phase must not fail.
  if (std::optional<ToolCategory> c = category_by_name(s.selected_category)) {
    t.selected_category = *c;
  }
  if (std::optional<Tool> tool = Tool::find_by_name(s.selected_tool)) t.selected_tool = *tool;

  const PerformanceSettingsSnapshot& p = s.performance;
  t.lossy = p.lossy;
  t.advanced = clamp_advanced_performance(p.advanced);
  t.physics_budget_ms = p.physics_budget_ms;
  t.render_detail = std::min(p.render_detail, MAX_RENDER_DETAIL);
  t.liquid_fidelity = std::min<uint8_t>(p.liquid_fidelity, 5);
  t.particle_outlines = p.particle_outlines;
  t.lightning_detail = p.lightning_detail;
  t.gpu_rendering = p.gpu_rendering;
  // A scenario saved with GPU physics on loads with it off where the GPU path is unavailable.
  t.gpu_physics = p.gpu_physics && t.gpu_physics_available;
  t.gpu_fluid_forces = p.gpu_fluid_forces && gpu_fluids_present(w.gpu_fluids);
  t.sfx_volume = clamp_setting(s.sfx_volume, 0.0f, 1.0f);

  // The border goes first because the rigid bodies are built from the World it works on. The step
  // length uses the capped index.
  apply_border(w, t.bounds);
  t.rigid_bodies = build_rbd_state(w, t.bounds, t.step_length(resolution));
  return ok_status();
}

}  // namespace sorvane
