// Key tables, field readers and the writer of the scenario records. Each record's keys are
// declared once, in file order; the writer walks the same order.
#include "scenario/scenario_json.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text.h"
#include "json/json_document.h"
#include "json/json_writer.h"

namespace sorvane {

namespace {

// ---- key tables ----------------------------------------------------------------------

constexpr JsonField FILE_FIELDS[] = {json_required("format_version"), json_required("name"),
                                     json_required("particles"), json_required("bonds"),
                                     json_required("settings")};
// A shape is only valid together with the reader of the same record, here read_file_field, because
// the reader casts an untyped pointer to its own struct.
constexpr JsonRecordShape FILE_SHAPE = json_record_shape("ScenarioFile", FILE_FIELDS);

// An entry's position, counted from 0, is the case number in read_particle_field: "life_energy" is
// the thirteenth entry and so case 12. Inserting a key in the middle shifts the cases after it.
// The keys up to "theta" are required and the five life keys are optional.
constexpr JsonField PARTICLE_FIELDS[] = {
    json_required("position"),
    json_required("velocity"),
    json_required("particle"),
    json_required("temperature"),
    json_required("zaltrium_target_temperature"),
    json_required("zaltrium_decay_elapsed"),
    json_required("pressure"),
    json_required("charge"),
    json_required("theta"),
    json_optional("life_genomic_integrity"),
    json_optional("life_membrane_integrity"),
    json_optional("life_peptide_integrity"),
    json_optional("life_energy"),
    json_optional("life_storage")};
constexpr JsonRecordShape PARTICLE_SHAPE = json_record_shape("ScenarioParticle", PARTICLE_FIELDS);

// All three keys are required, so settle_steps has to be present even when it is zero.
constexpr JsonField BOND_FIELDS[] = {json_required("first"), json_required("second"),
                                     json_required("settle_steps")};
constexpr JsonRecordShape BOND_SHAPE = json_record_shape("ScenarioBond", BOND_FIELDS);

// Optional keys stand in their place among the required ones and count towards the position:
// "gravity_falloff" is 2 and "brush_radius" is 19 in read_settings_field. The four optional keys
// are still written by write_settings, so only the reading side treats them as optional.
constexpr JsonField SETTINGS_FIELDS[] = {
    json_required("gravity_mode"),
    json_required("gravity_strength"),
    json_optional("gravity_falloff"),
    json_required("particle_gravity_enabled"),
    json_required("ambient_temperature"),
    json_required("pressure_heating_strength"),
    json_required("material_repulsion_strength"),
    json_optional("collision_heat_strength"),
    json_required("time_scale"),
    json_required("canvas_mode"),
    json_required("border_mode"),
    json_required("canvas_resolution"),
    json_required("canvas_aspect_ratio"),
    json_required("physics_resolution"),
    json_required("bottom_heat_enabled"),
    json_required("gases_faded"),
    json_optional("water_faded"),
    json_optional("light_rays_enabled"),
    json_required("grid_mode"),
    json_required("brush_radius"),
    json_required("selected_tool"),
    json_required("selected_category"),
    json_required("performance"),
    json_required("sfx_volume")};
constexpr JsonRecordShape SETTINGS_SHAPE = json_record_shape("ScenarioSettings", SETTINGS_FIELDS);

// Positions run left to right and then down, so "liquid_fidelity" is 4 and "particle_outlines" is
// 5. The first two entries are records of their own, with their own shapes and readers.
constexpr JsonField PERFORMANCE_FIELDS[] = {
    json_optional("lossy"),           json_optional("advanced"),
    json_required("physics_budget_ms"), json_required("render_detail"),
    json_optional("liquid_fidelity"), json_required("particle_outlines"),
    json_required("lightning_detail"), json_required("gpu_rendering"),
    json_required("gpu_physics"),     json_required("gpu_fluid_forces")};
constexpr JsonRecordShape PERFORMANCE_SHAPE =
    json_record_shape("PerformanceSettingsSnapshot", PERFORMANCE_FIELDS);

// Every key here is optional, so a file may give just some of them. The values are stored as read,
// and apply_scenario brings them into range through clamp_advanced_performance.
constexpr JsonField ADVANCED_FIELDS[] = {
    json_optional("bond_iterations"), json_optional("gravity_opening_angle"),
    json_optional("phase_checks_per_second"), json_optional("max_substeps"),
    json_optional("gpu_min_particles"), json_optional("min_render_radius")};
constexpr JsonRecordShape ADVANCED_SHAPE =
    json_record_shape("AdvancedPerformanceSettings", ADVANCED_FIELDS);

// Every key is optional here too, and the positions 0 to 2 are the cases of read_lossy_field.
constexpr JsonField LOSSY_FIELDS[] = {json_optional("fast_contacts"),
                                      json_optional("coarse_thermal"),
                                      json_optional("coarse_charge")};
constexpr JsonRecordShape LOSSY_SHAPE = json_record_shape("LossyPhysicsSettings", LOSSY_FIELDS);

// ---- field readers -------------------------------------------------------------------

bool read_particle_field(JsonReader& r, JsonRef v, std::size_t field, void* record) {
  // The pointer must come from a list or record read with PARTICLE_SHAPE. Nothing at run time
  // checks the type behind it.
  ScenarioParticle& p = *static_cast<ScenarioParticle*>(record);
  switch (field) {
    // Position and velocity are arrays of exactly two floats, x first, which is the order
    // check_particles relies on when it builds its vectors.
    case 0: return json_read_f32_array(r, v, p.position.data(), 2);
    case 1: return json_read_f32_array(r, v, p.velocity.data(), 2);
    case 2: return json_read_string(r, v, p.particle);
    case 3: return json_read_f32(r, v, p.temperature);
    // The only double in the record, so it is read at full precision and written back with the
    // matching f64 call.
    case 4: return json_read_f32(r, v, p.zaltrium_target_temperature);
    case 5: return json_read_f64(r, v, p.zaltrium_decay_elapsed);
    case 6: return json_read_f32(r, v, p.pressure);
    case 7: return json_read_f32(r, v, p.charge);
    case 8: return json_read_f32(r, v, p.theta);
    case 9: return json_read_f32(r, v, p.life_genomic_integrity);
    case 10: return json_read_f32(r, v, p.life_membrane_integrity);
    case 11: return json_read_f32(r, v, p.life_peptide_integrity);
    case 12: return json_read_f32(r, v, p.life_energy);
    // The storage is six small integers, not floats, which is why the finite checks elsewhere
    // leave it out.
    case 13: return json_read_u8_array(r, v, p.life_storage.data(), 6);
  }
  // A position without a case reads nothing and still counts as success, so a key added to the
  // table needs a case here as well.
  return true;
}

// The ends are read as 64-bit values with no range check, since the number of particles is not
// known here. check_bonds compares them with the particle table before using them as indices.
bool read_bond_field(JsonReader& r, JsonRef v, std::size_t field, void* record) {
  ScenarioBond& b = *static_cast<ScenarioBond*>(record);
  switch (field) {
    case 0: return json_read_u64(r, v, b.first);
    case 1: return json_read_u64(r, v, b.second);
    case 2: return json_read_u8(r, v, b.settle_steps);
  }
  return true;
}

// Reached through read_lossy_physics, which is itself case 0 of the performance record, so this is
// the third level of nesting below the file.
bool read_lossy_field(JsonReader& r, JsonRef v, std::size_t field, void* record) {
  LossyPhysicsSettings& s = *static_cast<LossyPhysicsSettings*>(record);
  switch (field) {
    case 0: return json_read_bool(r, v, s.fast_contacts);
    case 1: return json_read_bool(r, v, s.coarse_thermal);
    case 2: return json_read_bool(r, v, s.coarse_charge);
  }
  return true;
}

// The widths follow the fields: small counts are read as bytes, while gpu_min_particles takes a
// 64-bit value because a particle count can exceed 255.
bool read_advanced_field(JsonReader& r, JsonRef v, std::size_t field, void* record) {
  AdvancedPerformanceSettings& s = *static_cast<AdvancedPerformanceSettings*>(record);
  switch (field) {
    case 0: return json_read_u8(r, v, s.bond_iterations);
    case 1: return json_read_f32(r, v, s.gravity_opening_angle);
    case 2: return json_read_u8(r, v, s.phase_checks_per_second);
    case 3: return json_read_u8(r, v, s.max_substeps);
    case 4: return json_read_u64(r, v, s.gpu_min_particles);
    case 5: return json_read_f32(r, v, s.min_render_radius);
  }
  return true;
}

// Cases 0 and 1 descend into nested records through their public readers, and a failure inside one
// of them comes back through the same bool as a plain field's.
bool read_performance_field(JsonReader& r, JsonRef v, std::size_t field, void* record) {
  PerformanceSettingsSnapshot& s = *static_cast<PerformanceSettingsSnapshot*>(record);
  switch (field) {
    case 0: return read_lossy_physics(r, v, s.lossy);
    case 1: return read_advanced_performance(r, v, s.advanced);
    case 2: return json_read_f32(r, v, s.physics_budget_ms);
    case 3: return json_read_u8(r, v, s.render_detail);
    case 4: return json_read_u8(r, v, s.liquid_fidelity);
    case 5: return json_read_bool(r, v, s.particle_outlines);
    case 6: return json_read_bool(r, v, s.lightning_detail);
    case 7: return json_read_bool(r, v, s.gpu_rendering);
    case 8: return json_read_bool(r, v, s.gpu_physics);
    case 9: return json_read_bool(r, v, s.gpu_fluid_forces);
  }
  return true;
}

// The gravity, canvas and border modes, the canvas resolution and the aspect ratio stay text at
// this stage. Whether a text is a known one is decided in check_settings, so a misspelt mode
// passes here and is refused on applying. In contrast, physics_resolution is a number and is
// capped there.
bool read_settings_field(JsonReader& r, JsonRef v, std::size_t field, void* record) {
  ScenarioSettings& s = *static_cast<ScenarioSettings*>(record);
  switch (field) {
    case 0: return json_read_string(r, v, s.gravity_mode);
    case 1: return json_read_f32(r, v, s.gravity_strength);
    case 2: return json_read_f32(r, v, s.gravity_falloff);
    case 3: return json_read_bool(r, v, s.particle_gravity_enabled);
    case 4: return json_read_f32(r, v, s.ambient_temperature);
    case 5: return json_read_f32(r, v, s.pressure_heating_strength);
    case 6: return json_read_f32(r, v, s.material_repulsion_strength);
    case 7: return json_read_f32(r, v, s.collision_heat_strength);
    case 8: return json_read_f32(r, v, s.time_scale);
    case 9: return json_read_string(r, v, s.canvas_mode);
    case 10: return json_read_string(r, v, s.border_mode);
    case 11: return json_read_string(r, v, s.canvas_resolution);
    case 12: return json_read_string(r, v, s.canvas_aspect_ratio);
    case 13: return json_read_u8(r, v, s.physics_resolution);
    case 14: return json_read_bool(r, v, s.bottom_heat_enabled);
    case 15: return json_read_bool(r, v, s.gases_faded);
    case 16: return json_read_bool(r, v, s.water_faded);
    case 17: return json_read_bool(r, v, s.light_rays_enabled);
    case 18: return json_read_bool(r, v, s.grid_mode);
    case 19: return json_read_f32(r, v, s.brush_radius);
    case 20: return json_read_string(r, v, s.selected_tool);
    case 21: return json_read_string(r, v, s.selected_category);
    // Goes through the public reader, which first resets s.performance to its defaults.
    case 22: return read_performance_snapshot(r, v, s.performance);
    case 23: return json_read_f32(r, v, s.sfx_volume);
  }
  return true;
}

// The top of the descent: the cases for particles, bonds and settings each start a reader with its
// own shape. The format version is only stored here; apply_scenario compares it with the supported
// one, so a file of another version that still fits the shape is read in full and refused later.
bool read_file_field(JsonReader& r, JsonRef v, std::size_t field, void* record) {
  ScenarioFile& f = *static_cast<ScenarioFile*>(record);
  switch (field) {
    case 0: return json_read_u32(r, v, f.format_version);
    case 1: return json_read_string(r, v, f.name);
    case 2: return read_scenario_particles(r, v, f.particles);
    case 3: return read_scenario_bonds(r, v, f.bonds);
    case 4: return read_scenario_settings(r, v, f.settings);
  }
  return true;
}

// ---- writer --------------------------------------------------------------------------

void write_f32_pair(JsonWriter& w, std::string_view key, const std::array<float, 2>& v) {
  // Writes the two-element form that json_read_f32_array expects for position and velocity.
  json_key(w, key);
  json_begin_array(w);
  json_write_f32(w, v[0]);
  json_write_f32(w, v[1]);
  json_end_array(w);
}

// Writes every key of PARTICLE_FIELDS, the optional ones included, so a written particle does not
// depend on the defaults in force when it is read back. The key texts are repeated here by hand
// and have to match the table letter for letter.
void write_particle(JsonWriter& w, const ScenarioParticle& p) {
  json_begin_object(w);
  write_f32_pair(w, "position", p.position);
  write_f32_pair(w, "velocity", p.velocity);
  json_key(w, "particle");
  json_write_string(w, p.particle);
  json_key(w, "temperature");
  json_write_f32(w, p.temperature);
  json_key(w, "zaltrium_target_temperature");
  json_write_f32(w, p.zaltrium_target_temperature);
  json_key(w, "zaltrium_decay_elapsed");
  json_write_f64(w, p.zaltrium_decay_elapsed);
  json_key(w, "pressure");
  json_write_f32(w, p.pressure);
  json_key(w, "charge");
  json_write_f32(w, p.charge);
  json_key(w, "theta");
  json_write_f32(w, p.theta);
  json_key(w, "life_genomic_integrity");
  json_write_f32(w, p.life_genomic_integrity);
  json_key(w, "life_membrane_integrity");
  json_write_f32(w, p.life_membrane_integrity);
  json_key(w, "life_peptide_integrity");
  json_write_f32(w, p.life_peptide_integrity);
  json_key(w, "life_energy");
  json_write_f32(w, p.life_energy);
  json_key(w, "life_storage");
  json_begin_array(w);
  // Each byte is written as a number, which is the form that json_read_u8_array reads back.
  for (uint8_t s : p.life_storage) json_write_u64(w, s);
  json_end_array(w);
  json_end_object(w);
}

// first and second are positions in the particles array, so they stay meaningful only as long as
// the particles are written in the order the scenario holds them.
void write_bond(JsonWriter& w, const ScenarioBond& b) {
  json_begin_object(w);
  json_key(w, "first");
  json_write_u64(w, b.first);
  json_key(w, "second");
  json_write_u64(w, b.second);
  json_key(w, "settle_steps");
  json_write_u64(w, b.settle_steps);
  json_end_object(w);
}

// Writes only the object; the caller has already written its key. The nested lossy and advanced
// objects have to be closed before physics_budget_ms, otherwise the remaining keys would land
// inside them and the reader would look for them one level up.
void write_performance(JsonWriter& w, const PerformanceSettingsSnapshot& p) {
  json_begin_object(w);
  json_key(w, "lossy");
  json_begin_object(w);
  json_key(w, "fast_contacts");
  json_write_bool(w, p.lossy.fast_contacts);
  json_key(w, "coarse_thermal");
  json_write_bool(w, p.lossy.coarse_thermal);
  json_key(w, "coarse_charge");
  json_write_bool(w, p.lossy.coarse_charge);
  json_end_object(w);
  json_key(w, "advanced");
  json_begin_object(w);
  json_key(w, "bond_iterations");
  json_write_u64(w, p.advanced.bond_iterations);
  json_key(w, "gravity_opening_angle");
  json_write_f32(w, p.advanced.gravity_opening_angle);
  json_key(w, "phase_checks_per_second");
  json_write_u64(w, p.advanced.phase_checks_per_second);
  json_key(w, "max_substeps");
  json_write_u64(w, p.advanced.max_substeps);
  json_key(w, "gpu_min_particles");
  // Written as an integer at full 64-bit width, as read_advanced_field reads it.
  json_write_u64(w, p.advanced.gpu_min_particles);
  json_key(w, "min_render_radius");
  json_write_f32(w, p.advanced.min_render_radius);
  json_end_object(w);
  json_key(w, "physics_budget_ms");
  json_write_f32(w, p.physics_budget_ms);
  json_key(w, "render_detail");
  json_write_u64(w, p.render_detail);
  json_key(w, "liquid_fidelity");
  json_write_u64(w, p.liquid_fidelity);
  json_key(w, "particle_outlines");
  json_write_bool(w, p.particle_outlines);
  json_key(w, "lightning_detail");
  json_write_bool(w, p.lightning_detail);
  json_key(w, "gpu_rendering");
  json_write_bool(w, p.gpu_rendering);
  json_key(w, "gpu_physics");
  json_write_bool(w, p.gpu_physics);
  json_key(w, "gpu_fluid_forces");
  json_write_bool(w, p.gpu_fluid_forces);
  json_end_object(w);
}

void write_settings(JsonWriter& w, const ScenarioSettings& s) {
  // The three helpers write a key and its value together, so neither can be left out or go astray
  // when a setting is added. They cover text, float and bool; the one integer setting and the
  // nested record are written out in full below.
  auto text = [&](std::string_view key, const std::string& value) {
    json_key(w, key);
    json_write_string(w, value);
  };
  auto f32 = [&](std::string_view key, float value) {
    json_key(w, key);
    json_write_f32(w, value);
  };
  auto flag = [&](std::string_view key, bool value) {
    json_key(w, key);
    json_write_bool(w, value);
  };
  json_begin_object(w);
  text("gravity_mode", s.gravity_mode);
  f32("gravity_strength", s.gravity_strength);
  f32("gravity_falloff", s.gravity_falloff);
  flag("particle_gravity_enabled", s.particle_gravity_enabled);
  f32("ambient_temperature", s.ambient_temperature);
  f32("pressure_heating_strength", s.pressure_heating_strength);
  f32("material_repulsion_strength", s.material_repulsion_strength);
  f32("collision_heat_strength", s.collision_heat_strength);
  f32("time_scale", s.time_scale);
  text("canvas_mode", s.canvas_mode);
  text("border_mode", s.border_mode);
  text("canvas_resolution", s.canvas_resolution);
  text("canvas_aspect_ratio", s.canvas_aspect_ratio);
  // The number is the raw index from the scenario. The cap of 5 applies on loading, not on
  // writing.
  json_key(w, "physics_resolution");
  json_write_u64(w, s.physics_resolution);
  flag("bottom_heat_enabled", s.bottom_heat_enabled);
  flag("gases_faded", s.gases_faded);
  flag("water_faded", s.water_faded);
  flag("light_rays_enabled", s.light_rays_enabled);
  flag("grid_mode", s.grid_mode);
  f32("brush_radius", s.brush_radius);
  text("selected_tool", s.selected_tool);
  text("selected_category", s.selected_category);
  // write_performance adds no key of its own, so it is written here first.
  json_key(w, "performance");
  write_performance(w, s.performance);
  f32("sfx_volume", s.sfx_volume);
  json_end_object(w);
}

// Builds the message for both loops of first_non_finite_value, for example "setting `time_scale`
// is not finite (inf)". Taking a double lets float and double fields share it.
std::string not_finite(std::string_view what, double value) {
  return fmt::format("{} is not finite ({})", what, value);
}

}  // namespace

// ---- record readers ------------------------------------------------------------------

bool read_scenario_particles(JsonReader& r, JsonRef v, std::vector<ScenarioParticle>& out) {
  // Counting and reading the elements below needs an array, so another kind of value stops here,
  // before out has been touched.
  if (!json_expect_array(r, v)) return false;
  out.clear();
  // One reservation from the element count avoids regrowing the vector during the read. The count
  // may exceed MAX_PARTICLES, because that limit is tested in apply_scenario.
  out.reserve(json_count(*r.doc, v));
  return read_record_list(r, v, PARTICLE_SHAPE, read_particle_field, out);
}

// Works like the particle reader, with the bond shape. It never sees the particles, so self-bonds,
// duplicates and missing bond rules all pass here and are found by check_bonds.
bool read_scenario_bonds(JsonReader& r, JsonRef v, std::vector<ScenarioBond>& out) {
  if (!json_expect_array(r, v)) return false;
  out.clear();
  out.reserve(json_count(*r.doc, v));
  return read_record_list(r, v, BOND_SHAPE, read_bond_field, out);
}

// The reset comes first so that nothing from an earlier use of out can survive for a key the new
// file leaves out.
bool read_scenario_settings(JsonReader& r, JsonRef v, ScenarioSettings& out) {
  out = ScenarioSettings{};
  return read_record(r, v, SETTINGS_SHAPE, read_settings_field, &out);
}

// Usable on its own as well as from read_settings_field, since it starts from a fresh snapshot and
// does not rely on the caller to clear out.
bool read_performance_snapshot(JsonReader& r, JsonRef v, PerformanceSettingsSnapshot& out) {
  out = PerformanceSettingsSnapshot{};
  return read_record(r, v, PERFORMANCE_SHAPE, read_performance_field, &out);
}

// As all of its keys may be absent, the reset supplies the value of each one that is not given.
bool read_advanced_performance(JsonReader& r, JsonRef v, AdvancedPerformanceSettings& out) {
  out = AdvancedPerformanceSettings{};
  return read_record(r, v, ADVANCED_SHAPE, read_advanced_field, &out);
}

// The reset matters here in the same way: a file that gives only "coarse_charge" gets the struct's
// defaults for the other two flags.
bool read_lossy_physics(JsonReader& r, JsonRef v, LossyPhysicsSettings& out) {
  out = LossyPhysicsSettings{};
  return read_record(r, v, LOSSY_SHAPE, read_lossy_field, &out);
}

// Works in two stages: the whole text is parsed into a document, then the records are read out of
// it. A failure in either stage ends with the text of r.error, and the partly filled ScenarioFile
// is dropped. Success means the file has the right form, not that the scenario can be applied.
Result<ScenarioFile> read_scenario_file(std::string_view text) {
  JsonDocument doc;
  JsonReader r;
  // Parsing writes to the reader's own error, so both stages report through the same object.
  // MAX_SCENARIO_VALUES is passed to the parser as its limit for this kind of file.
  if (!parse_json(text, doc, r.error, MAX_SCENARIO_VALUES)) {
    return error(json_error_text(r.error));
  }
  // The record readers reach the values through this pointer, so it has to be set before
  // read_record runs, and doc has to live as long as r is in use.
  r.doc = &doc;
  ScenarioFile file;
  if (!read_record(r, json_root(), FILE_SHAPE, read_file_field, &file)) {
    return error(json_error_text(r.error));
  }
  return file;
}

// ---- writer --------------------------------------------------------------------------

std::string write_scenario_json(const ScenarioFile& scenario) {
  // The keys go out in the order of FILE_FIELDS. Values are written as they are, without a finite
  // check; that is the separate job of first_non_finite_value.
  JsonWriter w;
  json_begin_object(w);
  json_key(w, "format_version");
  json_write_u64(w, scenario.format_version);
  json_key(w, "name");
  json_write_string(w, scenario.name);
  json_key(w, "particles");
  json_begin_array(w);
  // With no particles the loop writes nothing and an empty array remains, which keeps the required
  // key present.
  for (const ScenarioParticle& p : scenario.particles) write_particle(w, p);
  json_end_array(w);
  json_key(w, "bonds");
  json_begin_array(w);
  for (const ScenarioBond& b : scenario.bonds) write_bond(w, b);
  json_end_array(w);
  json_key(w, "settings");
  write_settings(w, scenario.settings);
  json_end_object(w);
  // The explicit move is needed because out is a member of a local: returning w.out by itself
  // would copy the whole text.
  return std::move(w.out);
}

// JSON has no notation for infinity or NaN, so this finds a value that could not be written
// faithfully. It goes through the particles by index and then the settings, stops at the first hit
// and returns its description; an empty optional means that every float was finite.
std::optional<std::string> first_non_finite_value(const ScenarioFile& scenario) {
  for (std::size_t i = 0; i < scenario.particles.size(); ++i) {
    const ScenarioParticle& p = scenario.particles[i];
    // The values are widened to double because zaltrium_decay_elapsed is one: as a float, a large
    // finite value could turn infinite and be reported wrongly.
    const std::pair<std::string_view, double> values[] = {
        {"position x", p.position[0]},
        {"position y", p.position[1]},
        {"velocity x", p.velocity[0]},
        {"velocity y", p.velocity[1]},
        {"temperature", p.temperature},
        {"zaltrium_target_temperature", p.zaltrium_target_temperature},
        {"zaltrium_decay_elapsed", p.zaltrium_decay_elapsed},
        {"pressure", p.pressure},
        {"charge", p.charge},
        {"theta", p.theta},
        {"life_genomic_integrity", p.life_genomic_integrity},
        {"life_membrane_integrity", p.life_membrane_integrity},
        {"life_peptide_integrity", p.life_peptide_integrity},
        {"life_energy", p.life_energy}};
    for (const auto& [key, value] : values) {
      if (!std::isfinite(value)) {
        // The index is the zero-based position in the list, giving for example "`velocity y` of
        // particle 3 is not finite (inf)".
        return not_finite(fmt::format("`{}` of particle {}", key, i), value);
      }
    }
  }
  const ScenarioSettings& s = scenario.settings;
  // Longer than the list in check_settings, because the settings that are clamped on loading must
  // be finite to be written as well. The last three but one come from the nested performance
  // record.
  const std::pair<std::string_view, float> settings[] = {
      {"gravity_strength", s.gravity_strength},
      {"gravity_falloff", s.gravity_falloff},
      {"ambient_temperature", s.ambient_temperature},
      {"pressure_heating_strength", s.pressure_heating_strength},
      {"material_repulsion_strength", s.material_repulsion_strength},
      {"collision_heat_strength", s.collision_heat_strength},
      {"time_scale", s.time_scale},
      {"brush_radius", s.brush_radius},
      {"physics_budget_ms", s.performance.physics_budget_ms},
      {"gravity_opening_angle", s.performance.advanced.gravity_opening_angle},
      {"min_render_radius", s.performance.advanced.min_render_radius},
      {"sfx_volume", s.sfx_volume}};
  for (const auto& [key, value] : settings) {
    if (!std::isfinite(value)) return not_finite(fmt::format("setting `{}`", key), value);
  }
  return std::nullopt;
}

}  // namespace sorvane
