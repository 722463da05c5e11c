// Readers of particles.json rows: the kind record, its nested behaviour, size and force
// records, the three accepted shapes of `attraction`, and the phase, thermal and bonding
// records. Each declares its keys in order and reads one field per call from `read_record`.
#include <fmt/format.h>

#include <algorithm>

#include "particle_data/record_readers.h"

namespace sorvane {

namespace {

// ---- ParticleBehavior ----
constexpr JsonField kBehaviorFields[] = {json_optional("fluid"),
                                         json_optional("gas"),
                                         json_optional("buoyant"),
                                         json_optional("solid_or_granular"),
                                         json_optional("affected_by_gravity"),
                                         json_optional("friction"),
                                         json_optional("restitution"),
                                         json_optional("gas_collides_with_gases"),
                                         json_optional("minimum_friction_combine")};
// A key's position in the table is the index its field function receives, so the two must be
// changed together: `friction` is entry 5 and is read by case 5. A key inserted in the middle
// shifts every later case.
constexpr JsonRecordShape kBehaviorShape = json_record_shape("ParticleBehavior", kBehaviorFields);

// `p` arrives untyped because all the field functions share one signature; it must point to the
// record that `read_particle_behavior` passes, and nothing checks the cast. The default branch
// stands for index 8, so a tenth key without its own case would be read as a bool into
// `minimum_friction_combine`.
bool behavior_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& b = *static_cast<ParticleBehavior*>(p);
  switch (f) {
    case 0: return json_read_bool(r, v, b.fluid);
    case 1: return json_read_bool(r, v, b.gas);
    case 2: return json_read_bool(r, v, b.buoyant);
    case 3: return json_read_bool(r, v, b.solid_or_granular);
    case 4: return json_read_bool(r, v, b.affected_by_gravity);
    case 5: return json_read_f32(r, v, b.friction);
    case 6: return json_read_f32(r, v, b.restitution);
    case 7: return json_read_bool(r, v, b.gas_collides_with_gases);
    default: return json_read_bool(r, v, b.minimum_friction_combine);
  }
}

// ---- ParticleSize ----
constexpr JsonField kSizeFields[] = {json_required("collision_radius"),
                                     json_required("visual_radius")};
constexpr JsonRecordShape kSizeShape = json_record_shape("ParticleSize", kSizeFields);

// Index 0 is the collision radius and any other index the visual radius, which holds only while
// the table has exactly two keys.
bool size_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& s = *static_cast<ParticleSize*>(p);
  return json_read_f32(r, v, f == 0 ? s.collision_radius : s.visual_radius);
}

// ---- The all-f32 records: one reader over an array of float members ----
constexpr JsonField kRepulsionFields[] = {json_optional("distance"), json_optional("strength"),
                                          json_optional("pressure_response")};
// The keys must follow the member order of `RepulsionDefinition`, because `float_field` uses the
// index as an offset: `strength` is entry 1 and lands in the second float. Swapping two keys here
// still compiles but stores each value in the other's member.
constexpr JsonRecordShape kRepulsionShape = json_record_shape("RepulsionDefinition", kRepulsionFields);
constexpr JsonField kLiquidFields[] = {json_optional("surface_tension_distance"),
                                       json_optional("surface_tension_strength"),
                                       json_optional("brownian_acceleration")};
constexpr JsonRecordShape kLiquidShape = json_record_shape("LiquidBehavior", kLiquidFields);
constexpr JsonField kGasFields[] = {json_optional("near_distance"), json_optional("mid_distance"),
                                    json_optional("close_strength"), json_optional("mid_strength"),
                                    json_optional("exponential_rate")};
// Five keys for five floats: `exponential_rate`, entry 4, goes to the last member of
// `GasBehavior`.
constexpr JsonRecordShape kGasShape = json_record_shape("GasBehavior", kGasFields);
constexpr JsonField kPolarityFields[] = {
    json_optional("end_offset"), json_optional("water_distance"), json_optional("water_strength")};
constexpr JsonRecordShape kPolarityShape = json_record_shape("PolarityBehavior", kPolarityFields);

// Here `p` is the address of the record's first float, not of a typed record as in the other field
// functions. The record must consist of floats only, with at least as many of them as the shape
// has keys.
bool float_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  return json_read_f32(r, v, static_cast<float*>(p)[f]);
}

// Reads a record made only of f32 keys into consecutive floats.
bool read_floats(JsonReader& r, JsonRef v, const JsonRecordShape& shape, float* first) {
  return read_record(r, v, shape, float_field, first);
}

// ---- AttractionDefinition and AttractionParameters ----
constexpr JsonField kAttractionFields[] = {json_required("particle_id", "id", "particle"),
                                           json_required("attraction", "strength"),
                                           json_required("distance")};
// The alternative names listed beside a key take no index of their own: `strength` shares entry 1
// with `attraction`, and `distance` is still entry 2.
constexpr JsonRecordShape kAttractionShape =
    json_record_shape("AttractionDefinition", kAttractionFields);

bool attraction_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& a = *static_cast<AttractionDefinition*>(p);
  switch (f) {
    case 0: return json_read_string(r, v, a.particle_id);
    case 1: return json_read_f32(r, v, a.attraction);
    default: return json_read_f32(r, v, a.distance);
  }
}

constexpr JsonField kParametersFields[] = {json_required("attraction", "strength"),
                                           json_required("distance")};
// The parameters of one target in the map form. The target is the member's key there, so it is
// missing from this table and the indices move down by one: `attraction` is 0 here but 1 in
// `kAttractionFields`.
constexpr JsonRecordShape kParametersShape =
    json_record_shape("AttractionParameters", kParametersFields);

// Fills only the two numbers of the entry and leaves `particle_id` alone; `attraction_map` sets
// that from the member's key afterwards.
bool parameters_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& a = *static_cast<AttractionDefinition*>(p);
  return json_read_f32(r, v, f == 0 ? a.attraction : a.distance);
}

// ---- PhaseDefinition, PhaseTransition ----
constexpr JsonField kPhaseFields[] = {
    json_positional("freezing_point"), json_positional("melting_point"),
    json_positional("boiling_point"), json_optional("transition_percent"),
    json_optional("transitions")};
constexpr JsonRecordShape kPhaseShape = json_record_shape("PhaseDefinition", kPhaseFields);

// The three points go into optionals, so a point that was never given stays distinct from one
// given as 0. The last key hands its whole value to `read_phase_transition`, which fills the list.
bool phase_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& ph = *static_cast<PhaseDefinition*>(p);
  switch (f) {
    case 0: return json_read_opt_f32(r, v, ph.freezing_point);
    case 1: return json_read_opt_f32(r, v, ph.melting_point);
    case 2: return json_read_opt_f32(r, v, ph.boiling_point);
    case 3: return json_read_f32(r, v, ph.transition_percent);
    default: return read_phase_transition(r, v, ph.transitions);
  }
}

constexpr JsonField kTransitionFields[] = {json_required("direction"), json_required("threshold"),
                                           json_required("target")};
constexpr JsonRecordShape kTransitionShape = json_record_shape("PhaseTransition", kTransitionFields);

// `target` is kept as plain text. `resolved_target` has no key and stays unset here, since ids can
// be resolved only once the registry is being loaded.
bool transition_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& t = *static_cast<PhaseTransition*>(p);
  switch (f) {
    case 0: return read_transition_direction(r, v, t.direction);
    case 1: return json_read_f32(r, v, t.threshold);
    default: return json_read_string(r, v, t.target);
  }
}

// ---- ThermalBehavior, BondingDefinition ----
constexpr JsonField kThermalFields[] = {json_positional("target_minimum"),
                                        json_positional("target_maximum"),
                                        json_optional("target_rate")};
constexpr JsonRecordShape kThermalShape = json_record_shape("ThermalBehavior", kThermalFields);

// The two ends are read independently, so a row with just one of them is accepted here; such a
// band simply has no effect later.
bool thermal_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& t = *static_cast<ThermalBehavior*>(p);
  switch (f) {
    case 0: return json_read_opt_f32(r, v, t.target_minimum);
    case 1: return json_read_opt_f32(r, v, t.target_maximum);
    default: return json_read_f32(r, v, t.target_rate);
  }
}

constexpr JsonField kBondingFields[] = {json_optional("max_bonds")};
constexpr JsonRecordShape kBondingShape = json_record_shape("BondingDefinition", kBondingFields);

// The index is unnamed because the table has a single key. The limit of 6 bonds is not applied
// here: a value of 7 is stored as it is.
bool bonding_field(JsonReader& r, JsonRef v, std::size_t, void* p) {
  return json_read_u64(r, v, static_cast<BondingDefinition*>(p)->max_bonds);
}

// ---- ParticleDefinition ----
constexpr JsonField kParticleFields[] = {json_required("id"),
                                         json_required("name"),
                                         json_required("category"),
                                         json_optional("tool_visible"),
                                         json_optional("tool_order"),
                                         json_required("color"),
                                         json_required("render_layer"),
                                         json_required("behavior"),
                                         json_required("mass"),
                                         json_optional("absorption_chance"),
                                         json_optional("transparent"),
                                         json_optional("size_mass_scale"),
                                         json_optional("density_thermal_coefficient"),
                                         json_required("temperature_conductance"),
                                         json_optional("spawn_temperature"),
                                         json_required("size"),
                                         json_optional("repulsion"),
                                         json_optional("liquid_behavior"),
                                         json_optional("gas_behavior"),
                                         json_optional("polarity"),
                                         json_optional("attraction"),
                                         json_optional("phase"),
                                         json_optional("bonding"),
                                         json_optional("thermal_behavior"),
                                         json_optional("special_behaviors")};
constexpr JsonRecordShape kParticleShape = json_record_shape("ParticleDefinition", kParticleFields);
// Forces a look at `particle_field` when a key is added or removed: 25 keys mean cases 0 to 23
// plus the default for entry 24, `special_behaviors`. It does not notice two keys that trade
// places.
static_assert(std::size(kParticleFields) == 25);

// Simple values are read in place, while nested records go to their own readers, most of which
// first reset the member they fill. `resolved_attractions` has no case, so it keeps the empty
// value given by `read_particle_definition`.
bool particle_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& d = *static_cast<ParticleDefinition*>(p);
  switch (f) {
    case 0: return json_read_string(r, v, d.id);
    case 1: return json_read_string(r, v, d.name);
    case 2: return json_read_string(r, v, d.category);
    case 3: return json_read_bool(r, v, d.tool_visible);
    case 4: return json_read_u16(r, v, d.tool_order);
    // The count must equal the size of `Color`, since the reader sees only a bare pointer. The 0
    // to 1 range is not checked here.
    case 5: return json_read_f32_array(r, v, d.color.data(), 4);
    case 6: return json_read_u8(r, v, d.render_layer);
    case 7: return read_particle_behavior(r, v, d.behavior);
    case 8: return json_read_f32(r, v, d.mass);
    case 9: return json_read_f32(r, v, d.absorption_chance);
    case 10: return json_read_bool(r, v, d.transparent);
    case 11: return json_read_f32(r, v, d.size_mass_scale);
    case 12: return json_read_f32(r, v, d.density_thermal_coefficient);
    case 13: return json_read_f32(r, v, d.temperature_conductance);
    case 14: return json_read_opt_f32(r, v, d.spawn_temperature);
    case 15: return read_particle_size(r, v, d.size);
    case 16: return read_repulsion_definition(r, v, d.repulsion);
    case 17: return read_liquid_behavior(r, v, d.liquid_behavior);
    case 18: return read_gas_behavior(r, v, d.gas_behavior);
    case 19: return read_polarity_behavior(r, v, d.polarity);
    case 20: return read_attraction_input(r, v, d.attraction);
    case 21: return read_phase_definition(r, v, d.phase);
    case 22: return read_bonding_definition(r, v, d.bonding);
    case 23: return read_thermal_behavior(r, v, d.thermal_behavior);
    default: return json_read_string_list(r, v, d.special_behaviors);
  }
}

}  // namespace

// The reset comes first so that keys left out take the member defaults even if the caller reuses
// an object: a row without `absorption_chance` ends with 0.01, not with the previous row's value.
// After a false return `out` may be partly filled.
bool read_particle_definition(JsonReader& r, JsonRef v, ParticleDefinition& out) {
  out = ParticleDefinition{};
  return read_record(r, v, kParticleShape, particle_field, &out);
}

bool read_particle_behavior(JsonReader& r, JsonRef v, ParticleBehavior& out) {
  out = ParticleBehavior{};
  return read_record(r, v, kBehaviorShape, behavior_field, &out);
}

bool read_particle_size(JsonReader& r, JsonRef v, ParticleSize& out) {
  out = ParticleSize{};
  return read_record(r, v, kSizeShape, size_field, &out);
}

bool read_repulsion_definition(JsonReader& r, JsonRef v, RepulsionDefinition& out) {
  // The build stops if a member is added or padding appears, because `float_field` would then no
  // longer match the layout. The order of the members is not covered by this check.
  static_assert(sizeof(RepulsionDefinition) == 3 * sizeof(float));
  out = RepulsionDefinition{};
  // The address must be that of the first member, as the key indices count from it.
  return read_floats(r, v, kRepulsionShape, &out.distance);
}

bool read_liquid_behavior(JsonReader& r, JsonRef v, LiquidBehavior& out) {
  static_assert(sizeof(LiquidBehavior) == 3 * sizeof(float));
  out = LiquidBehavior{};
  return read_floats(r, v, kLiquidShape, &out.surface_tension_distance);
}

bool read_gas_behavior(JsonReader& r, JsonRef v, GasBehavior& out) {
  static_assert(sizeof(GasBehavior) == 5 * sizeof(float));
  out = GasBehavior{};
  return read_floats(r, v, kGasShape, &out.near_distance);
}

bool read_polarity_behavior(JsonReader& r, JsonRef v, PolarityBehavior& out) {
  static_assert(sizeof(PolarityBehavior) == 3 * sizeof(float));
  out = PolarityBehavior{};
  return read_floats(r, v, kPolarityShape, &out.end_offset);
}

bool read_attraction_definition(JsonReader& r, JsonRef v, AttractionDefinition& out) {
  out = AttractionDefinition{};
  return read_record(r, v, kAttractionShape, attraction_field, &out);
}

namespace {

using Attractions = std::vector<AttractionDefinition>;

// Shape 1: one entry, as an object or a positional array.
bool attraction_single(JsonReader& r, JsonRef v, void* out) {
  auto& list = *static_cast<Attractions*>(out);
  // Leaves exactly one default entry whatever the list held before, so that `list[0]` exists for
  // the read below.
  list.assign(1, AttractionDefinition{});
  return read_attraction_definition(r, v, list[0]);
}

// Shape 2: a list of entries; the same target may come more than once.
bool attraction_list(JsonReader& r, JsonRef v, void* out) {
  return read_record_list(r, v, kAttractionShape, attraction_field, *static_cast<Attractions*>(out));
}

// Shape 3: a map from target id to its parameters; a target named twice keeps the last.
bool attraction_map(JsonReader& r, JsonRef v, void* out) {
  auto& list = *static_cast<Attractions*>(out);
  // Drops what an earlier shape left behind; `attraction_single`, for one, puts an entry in the
  // list before it knows whether the value fits.
  list.clear();
  if (json_kind(*r.doc, v) != JsonKind::Object) return false;
  for (JsonRef member : json_children(*r.doc, v)) {
    AttractionDefinition entry;
    // One bad member rejects the whole map. The entries gathered so far stay in the list until
    // `read_attraction_input` clears it.
    if (!read_record(r, member, kParametersShape, parameters_field, &entry)) return false;
    entry.particle_id.assign(json_key(*r.doc, member));
    auto same = std::find_if(list.begin(), list.end(), [&](const AttractionDefinition& e) {
      return e.particle_id == entry.particle_id;
    });
    // A repeated target takes the later values but keeps its first place: water 1, oil 2, water 3
    // gives water 3, oil 2. The order matters because `resolved_attractions` follows it.
    if (same != list.end()) {
      *same = std::move(entry);
    } else {
      list.push_back(std::move(entry));
    }
  }
  // An object without members also ends here, giving an empty list and success.
  return true;
}

// The number of readers is passed separately as 3 in `read_attraction_input`, so a shape added
// here needs that count raised too.
constexpr JsonShapeReader kAttractionShapes[] = {attraction_single, attraction_list,
                                                 attraction_map};

}  // namespace

// Null means no attractions, the same result as leaving the key out, and is settled before any
// shape is tried.
bool read_attraction_input(JsonReader& r, JsonRef v, std::vector<AttractionDefinition>& out) {
  out.clear();
  if (json_kind(*r.doc, v) == JsonKind::Null) return true;
  if (json_read_untagged(r, v, "AttractionInput", kAttractionShapes, 3, &out)) return true;
  // A failed attempt can leave a default or half-read entry, so the list is emptied again and a
  // failure never hands entries to the caller.
  out.clear();
  return false;
}

bool read_phase_definition(JsonReader& r, JsonRef v, PhaseDefinition& out) {
  out = PhaseDefinition{};
  return read_record(r, v, kPhaseShape, phase_field, &out);
}

// Takes the whole list, despite the singular name, and does not reset `out` itself; through
// `phase_field` it receives the vector that `read_phase_definition` has just emptied. List order
// carries meaning: with thresholds 40 and then 45, both at or above, a temperature of 50 takes the
// first.
bool read_phase_transition(JsonReader& r, JsonRef v, std::vector<PhaseTransition>& out) {
  return read_record_list(r, v, kTransitionShape, transition_field, out);
}

namespace {

// The match is exact, including case, and `out` is left untouched when no name fits.
bool direction_from_name(std::string_view name, TransitionDirection& out) {
  if (name == "at_or_below") {
    out = TransitionDirection::AtOrBelow;
    return true;
  }
  if (name == "at_or_above") {
    out = TransitionDirection::AtOrAbove;
    return true;
  }
  return false;
}

std::string transition_direction_unknown_variant(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected `at_or_below` or `at_or_above`", text);
}

}  // namespace

// Accepts the name as a string or as the key of a one-member object. An unknown name gives the
// same message in both forms.
bool read_transition_direction(JsonReader& r, JsonRef v, TransitionDirection& out) {
  const JsonDocument& doc = *r.doc;
  JsonKind kind = json_kind(doc, v);
  if (kind == JsonKind::String) {
    std::string_view name = json_text(doc, v);
    if (direction_from_name(name, out)) return true;
    return json_fail_after(r, v, transition_direction_unknown_variant(name));
  }
  // An object with no members or with several falls through to the type error at the end.
  if (kind == JsonKind::Object && json_count(doc, v) == 1) {
    // The externally tagged form of a unit variant: {"at_or_above": null}.
    JsonRef member = json_first_child(v);
    std::string_view name = json_key(doc, member);
    if (!direction_from_name(name, out)) {
      return json_fail_after(r, member, transition_direction_unknown_variant(name));
    }
    // The name is checked before the value, so an unknown name is reported even if its value is
    // wrong too. By now `out` is already set: {"at_or_above": 5} stores the direction and still
    // fails, so callers must go by the return value.
    if (json_kind(doc, member) != JsonKind::Null) return json_fail_type(r, member, "unit variant");
    return true;
  }
  return json_fail_type(r, v, "enum TransitionDirection");
}

bool read_thermal_behavior(JsonReader& r, JsonRef v, ThermalBehavior& out) {
  out = ThermalBehavior{};
  return read_record(r, v, kThermalShape, thermal_field, &out);
}

// Without `max_bonds` the record keeps 0, the default restored here.
bool read_bonding_definition(JsonReader& r, JsonRef v, BondingDefinition& out) {
  out = BondingDefinition{};
  return read_record(r, v, kBondingShape, bonding_field, &out);
}

}  // namespace sorvane
