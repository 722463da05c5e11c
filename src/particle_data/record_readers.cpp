// Readers of the rows of categories.json, bonds.json and reactions.json and of the records
// nested in a reaction. Each declares its keys in order and reads one field per call from
// `read_record`; records whose absent value differs from their keys' defaults (charge,
// effects) set those defaults before reading.
#include "particle_data/record_readers.h"

namespace sorvane {

namespace {

// The position of a key here is the number that category_field receives as f, so id is 0 and order
// is 3. Moving or inserting a key means renumbering the cases; the same pairing holds for the
// other tables and callbacks below.
constexpr JsonField kCategoryFields[] = {json_required("id"), json_required("name"),
                                         json_required("color"), json_required("order")};
constexpr JsonRecordShape kCategoryShape = json_record_shape("CategoryDefinition", kCategoryFields);

// The void pointer must point to the record type that goes with the shape:
// read_category_definition passes &out together with kCategoryShape, and the compiler cannot catch
// a mixed-up pair.
bool category_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& c = *static_cast<CategoryDefinition*>(p);
  switch (f) {
    case 0: return json_read_string(r, v, c.id);
    case 1: return json_read_string(r, v, c.name);
    case 2: return json_read_f32_array(r, v, c.color.data(), 4);
    // The default case stands for the last key, so a key appended to the table without its own
    // case would be read into order.
    default: return json_read_u8(r, v, c.order);
  }
}

// Only the first three keys must be given; the rest keep the values of BondRule{}.
// disables_repulsion is a single flag, while disable_particle_repulsion is a list of side numbers.
constexpr JsonField kBondFields[] = {json_required("first"),
                                     json_required("second"),
                                     json_required("break_force"),
                                     json_optional("maximum_temperature"),
                                     json_optional("capture_margin"),
                                     json_optional("disables_repulsion"),
                                     json_optional("disable_particle_repulsion")};
constexpr JsonRecordShape kBondShape = json_record_shape("BondRule", kBondFields);

bool bond_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& b = *static_cast<BondRule*>(p);
  switch (f) {
    case 0: return json_read_string_list(r, v, b.first);
    case 1: return json_read_string_list(r, v, b.second);
    case 2: return json_read_f32(r, v, b.break_force);
    case 3: return json_read_opt_f32(r, v, b.maximum_temperature);
    case 4: return json_read_f32(r, v, b.capture_margin);
    case 5: return json_read_bool(r, v, b.disables_repulsion);
    // No check of the side numbers happens here; load_registry later refuses sides other than 1
    // and 2, once all four tables have been read.
    default: return json_read_u8_list(r, v, b.disable_particle_repulsion);
  }
}

constexpr JsonField kIngredientFields[] = {json_required("particle"), json_optional("count")};
constexpr JsonRecordShape kIngredientShape =
    json_record_shape("ReactionIngredient", kIngredientFields);

// count is read as a u64 with no upper limit here; validate_rule_references limits the sum per
// reaction side to six. Without the key, the default of ReactionIngredient stays.
bool ingredient_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& i = *static_cast<ReactionIngredient*>(p);
  return f == 0 ? json_read_string(r, v, i.particle) : json_read_u64(r, v, i.count);
}

constexpr JsonField kRangeFields[] = {json_positional("minimum"), json_positional("maximum")};
constexpr JsonRecordShape kRangeShape = json_record_shape("RangeCondition", kRangeFields);

bool range_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& c = *static_cast<RangeCondition*>(p);
  return json_read_opt_f32(r, v, f == 0 ? c.minimum : c.maximum);
}

constexpr JsonField kChargeFields[] = {json_positional("minimum"), json_optional("scope")};
constexpr JsonRecordShape kChargeShape = json_record_shape("ChargeCondition", kChargeFields);

bool charge_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& c = *static_cast<ChargeCondition*>(p);
  return f == 0 ? json_read_opt_f32(r, v, c.minimum) : json_read_string(r, v, c.scope);
}

constexpr JsonField kCatalystFields[] = {json_required("kind"), json_required("first"),
                                         json_required("second")};
constexpr JsonRecordShape kCatalystShape = json_record_shape("CatalystRequirement", kCatalystFields);

// kind decides what first means: behaviour names for special_behavior, particle ids for particle
// and bond. Here it is plain text, and validate_rule_references rejects other kinds.
bool catalyst_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& c = *static_cast<CatalystRequirement*>(p);
  switch (f) {
    case 0: return json_read_string(r, v, c.kind);
    case 1: return json_read_string_list(r, v, c.first);
    default: return json_read_string_list(r, v, c.second);
  }
}

constexpr JsonField kEffectsFields[] = {
    json_optional("clear_charge"),    json_optional("violent"),
    json_optional("violent_speed"),   json_optional("violent_offset"),
    json_optional("random_products"), json_optional("random_product_count")};
constexpr JsonRecordShape kEffectsShape = json_record_shape("ReactionEffects", kEffectsFields);

bool effects_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& e = *static_cast<ReactionEffects*>(p);
  switch (f) {
    case 0: return json_read_bool(r, v, e.clear_charge);
    case 1: return json_read_bool(r, v, e.violent);
    case 2: return json_read_f32(r, v, e.violent_speed);
    case 3: return json_read_f32(r, v, e.violent_offset);
    case 4: return json_read_string_list(r, v, e.random_products);
    default: return json_read_u64(r, v, e.random_product_count);
  }
}

constexpr JsonField kReactionFields[] = {json_required("id"),
                                         json_required("reactants"),
                                         json_required("products"),
                                         json_optional("temperature"),
                                         json_optional("pressure"),
                                         json_required("reaction_distance"),
                                         json_optional("energy"),
                                         json_optional("requires_liquid_water"),
                                         json_optional("catalysts"),
                                         json_optional("chance_per_second"),
                                         json_optional("charge"),
                                         json_optional("effects"),
                                         json_optional("interval_seconds")};
constexpr JsonRecordShape kReactionShape = json_record_shape("ReactionDefinition", kReactionFields);
// The switch in reaction_field names cases 0 to 11 and leaves key 12, interval_seconds, to its
// default. A fourteenth key would fall into that default too, so this check breaks the build until
// the number, and with it the switch, is revisited.
static_assert(std::size(kReactionFields) == 13);

// Nested records go to the readers further down, each of which runs read_record or
// read_record_list with its own shape; a false from them is passed straight up. The resolved id
// lists are filled not here but by load_registry, once the references are checked.
bool reaction_field(JsonReader& r, JsonRef v, std::size_t f, void* p) {
  auto& x = *static_cast<ReactionDefinition*>(p);
  switch (f) {
    case 0: return json_read_string(r, v, x.id);
    case 1: return read_reaction_ingredients(r, v, x.reactants);
    case 2: return read_reaction_ingredients(r, v, x.products);
    case 3: return read_range_condition(r, v, x.temperature);
    case 4: return read_range_condition(r, v, x.pressure);
    case 5: return json_read_f32(r, v, x.reaction_distance);
    case 6: return json_read_f32(r, v, x.energy);
    case 7: return json_read_bool(r, v, x.requires_liquid_water);
    case 8: return read_catalyst_requirements(r, v, x.catalysts);
    case 9: return json_read_f32(r, v, x.chance_per_second);
    case 10: return read_charge_condition(r, v, x.charge);
    case 11: return read_reaction_effects(r, v, x.effects);
    default: return json_read_opt_f32(r, v, x.interval_seconds);
  }
}

}  // namespace

bool read_category_definition(JsonReader& r, JsonRef v, CategoryDefinition& out) {
  // The reset keeps values of an earlier read out of a reused record. After a failure out may be
  // partly filled, so callers must drop it, as read_table does by clearing its list.
  out = CategoryDefinition{};
  return read_record(r, v, kCategoryShape, category_field, &out);
}

bool read_bond_rule(JsonReader& r, JsonRef v, BondRule& out) {
  out = BondRule{};
  return read_record(r, v, kBondShape, bond_field, &out);
}

bool read_reaction_definition(JsonReader& r, JsonRef v, ReactionDefinition& out) {
  // Starting from a new record also matters because load_registry appends to resolved_reactants
  // without clearing it first.
  out = ReactionDefinition{};
  return read_record(r, v, kReactionShape, reaction_field, &out);
}

bool read_reaction_ingredients(JsonReader& r, JsonRef v, std::vector<ReactionIngredient>& out) {
  return read_record_list(r, v, kIngredientShape, ingredient_field, out);
}

bool read_range_condition(JsonReader& r, JsonRef v, RangeCondition& out) {
  out = RangeCondition{};
  return read_record(r, v, kRangeShape, range_field, &out);
}

bool read_charge_condition(JsonReader& r, JsonRef v, ChargeCondition& out) {
  // The reset must come before the scope default, which it would otherwise wipe, and both before
  // read_record, so that a given scope replaces the default. A reaction without a charge key keeps
  // what ReactionDefinition{} holds instead.
  out = ChargeCondition{};
  out.scope = "any_reactant";  // a given record that leaves `scope` out
  return read_record(r, v, kChargeShape, charge_field, &out);
}

bool read_catalyst_requirements(JsonReader& r, JsonRef v, std::vector<CatalystRequirement>& out) {
  return read_record_list(r, v, kCatalystShape, catalyst_field, out);
}

// Same order as in read_charge_condition: reset, default, read. So an effects record with only
// violent in it clears charge, and one with clear_charge false does not.
bool read_reaction_effects(JsonReader& r, JsonRef v, ReactionEffects& out) {
  out = ReactionEffects{};
  out.clear_charge = true;  // a given record that leaves `clear_charge` out clears charge
  return read_record(r, v, kEffectsShape, effects_field, &out);
}

}  // namespace sorvane
