// Readers of the four tables' records from a parsed JSON document.
//
// Each reader takes a value of the document and fills its record, or returns false with the
// first failure (message and position) in `r.error`. Records may be objects or positional
// arrays; absent keys take the defaults of the record types. Range and reference checks are
// not done here but by registry loading.
#pragma once

#include <vector>

#include "json/json_record.h"
#include "particle_data/particle_definition.h"
#include "particle_data/table_records.h"

namespace sorvane {

bool read_particle_definition(JsonReader& r, JsonRef v, ParticleDefinition& out);
bool read_particle_behavior(JsonReader& r, JsonRef v, ParticleBehavior& out);
bool read_particle_size(JsonReader& r, JsonRef v, ParticleSize& out);
bool read_repulsion_definition(JsonReader& r, JsonRef v, RepulsionDefinition& out);
bool read_liquid_behavior(JsonReader& r, JsonRef v, LiquidBehavior& out);
bool read_gas_behavior(JsonReader& r, JsonRef v, GasBehavior& out);
bool read_polarity_behavior(JsonReader& r, JsonRef v, PolarityBehavior& out);
// The three accepted shapes of `attraction` (one entry, a list, a map by target id), or
// null for none.
bool read_attraction_input(JsonReader& r, JsonRef v, std::vector<AttractionDefinition>& out);
bool read_attraction_definition(JsonReader& r, JsonRef v, AttractionDefinition& out);

bool read_phase_definition(JsonReader& r, JsonRef v, PhaseDefinition& out);
bool read_phase_transition(JsonReader& r, JsonRef v, std::vector<PhaseTransition>& out);
bool read_transition_direction(JsonReader& r, JsonRef v, TransitionDirection& out);
bool read_thermal_behavior(JsonReader& r, JsonRef v, ThermalBehavior& out);
bool read_bonding_definition(JsonReader& r, JsonRef v, BondingDefinition& out);

bool read_category_definition(JsonReader& r, JsonRef v, CategoryDefinition& out);
bool read_bond_rule(JsonReader& r, JsonRef v, BondRule& out);
bool read_reaction_definition(JsonReader& r, JsonRef v, ReactionDefinition& out);
bool read_reaction_ingredients(JsonReader& r, JsonRef v, std::vector<ReactionIngredient>& out);
bool read_range_condition(JsonReader& r, JsonRef v, RangeCondition& out);
bool read_charge_condition(JsonReader& r, JsonRef v, ChargeCondition& out);
bool read_catalyst_requirements(JsonReader& r, JsonRef v,
                                std::vector<CatalystRequirement>& out);
bool read_reaction_effects(JsonReader& r, JsonRef v, ReactionEffects& out);

}  // namespace sorvane
