// The record of one particle kind (one row of particles.json) and the records nested in it.
//
// Rows are read from JSON by `read_particle_definition` (record_readers.h), checked and
// completed by registry loading, and then kept unchanged in `ParticleRegistry::kinds` for the
// whole process. Default member values are the values a key takes when the row leaves it out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// A kind id as the registry's own copy of the id text: valid until the process ends, so
// particles and resolved records hold it without copying text.
using InternedId = std::string_view;

// Red, green, blue, alpha, each 0 to 1.
using Color = std::array<float, 4>;

struct ParticleBehavior {
  bool fluid = false;
  bool gas = false;
  bool buoyant = false;
  bool solid_or_granular = false;
  bool affected_by_gravity = true;
  float friction = 0.0f;
  float restitution = 0.25f;
  bool gas_collides_with_gases = false;
  bool minimum_friction_combine = false;
};

struct ParticleSize {
  float collision_radius = 0.0f;
  float visual_radius = 0.0f;
};

struct RepulsionDefinition {
  float distance = 0.0f;
  float strength = 0.0f;
  float pressure_response = 0.0f;
};

struct LiquidBehavior {
  float surface_tension_distance = 0.0f;
  float surface_tension_strength = 0.0f;
  float brownian_acceleration = 0.0f;
};

struct GasBehavior {
  float near_distance = 0.0f;
  float mid_distance = 0.0f;
  float close_strength = 0.0f;
  float mid_strength = 0.0f;
  float exponential_rate = 0.0f;
};

struct PolarityBehavior {
  float end_offset = 0.0f;
  float water_distance = 0.0f;
  float water_strength = 0.0f;
};

// One attraction entry as written: the target kind, a signed strength and a range.
struct AttractionDefinition {
  std::string particle_id;
  float attraction = 0.0f;
  float distance = 0.0f;
};

// An attraction entry whose target has been resolved to an interned id.
struct ResolvedAttraction {
  InternedId target;
  float strength = 0.0f;
  float distance = 0.0f;
};

enum class TransitionDirection : std::uint8_t {
  AtOrBelow = 0,  // holds when T <= threshold
  AtOrAbove = 1,  // holds when T >= threshold
};

struct PhaseTransition {
  TransitionDirection direction = TransitionDirection::AtOrBelow;
  float threshold = 0.0f;
  std::string target;
  // Set by registry loading for every transition of a built registry.
  std::optional<InternedId> resolved_target;
};

struct PhaseDefinition {
  std::optional<float> freezing_point;
  std::optional<float> melting_point;
  std::optional<float> boiling_point;
  float transition_percent = 0.0f;
  std::vector<PhaseTransition> transitions;  // first one that holds wins
};

// A temperature band the kind drifts into; it acts only when both ends are set.
struct ThermalBehavior {
  std::optional<float> target_minimum;
  std::optional<float> target_maximum;
  float target_rate = 0.0f;
};

struct BondingDefinition {
  std::uint64_t max_bonds = 0;  // at most 6 in a built registry
};

struct ParticleDefinition {
  std::string id;
  std::string name;
  std::string category;
  bool tool_visible = false;
  std::uint16_t tool_order = 0;
  Color color{0.0f, 0.0f, 0.0f, 0.0f};
  std::uint8_t render_layer = 0;
  ParticleBehavior behavior;
  float mass = 0.0f;
  float absorption_chance = 0.01f;
  bool transparent = false;
  float size_mass_scale = 1.0f;
  float density_thermal_coefficient = 0.0025f;
  float temperature_conductance = 0.0f;
  std::optional<float> spawn_temperature;
  ParticleSize size;
  RepulsionDefinition repulsion;
  LiquidBehavior liquid_behavior;
  GasBehavior gas_behavior;
  PolarityBehavior polarity;
  std::vector<AttractionDefinition> attraction;
  PhaseDefinition phase;
  BondingDefinition bonding;
  ThermalBehavior thermal_behavior;
  std::vector<std::string> special_behaviors;
  // Filled by registry loading, one per `attraction` entry in the same order.
  std::vector<ResolvedAttraction> resolved_attractions;
};

}  // namespace sorvane
