// The scenario file's records as they are read and written: the whole document, one
// particle, one bond and the persistent settings with their performance block, plus the
// texts of the mode settings.
//
// Saving fills these from the live state and hands them to the writer; loading reads them
// and hands them to `apply_scenario`, which validates and converts them. The records hold
// exactly what the file holds: mode settings as their texts, no registry references.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulation/performance_settings.h"

namespace sorvane {

struct ScenarioParticle {
  std::array<float, 2> position{0.0f, 0.0f};
  std::array<float, 2> velocity{0.0f, 0.0f};
  std::string particle;  // the kind's id
  float temperature = 0.0f;
  float zaltrium_target_temperature = 0.0f;
  double zaltrium_decay_elapsed = 0.0;
  float pressure = 0.0f;
  float charge = 0.0f;
  float theta = 0.0f;
  float life_genomic_integrity = 0.0f;
  float life_membrane_integrity = 0.0f;
  float life_peptide_integrity = 0.0f;
  float life_energy = 0.0f;
  std::array<uint8_t, 6> life_storage{};
};

struct ScenarioBond {
  uint64_t first = 0;
  uint64_t second = 0;
  uint8_t settle_steps = 0;
};

struct PerformanceSettingsSnapshot {
  LossyPhysicsSettings lossy;
  AdvancedPerformanceSettings advanced;
  float physics_budget_ms = 12.0f;
  uint8_t render_detail = 1;
  uint8_t liquid_fidelity = 5;
  bool particle_outlines = true;
  bool lightning_detail = true;
  bool gpu_rendering = true;
  bool gpu_physics = false;
  bool gpu_fluid_forces = false;
};

struct ScenarioSettings {
  std::string gravity_mode = "negative";
  float gravity_strength = 1.0f;
  float gravity_falloff = 2.0f;
  bool particle_gravity_enabled = false;
  float ambient_temperature = 20.0f;
  float pressure_heating_strength = 1.0f;
  float material_repulsion_strength = 1.0f;
  float collision_heat_strength = 1.0f;
  float time_scale = 1.0f;
  std::string canvas_mode = "finite";
  std::string border_mode = "wall";
  std::string canvas_resolution = "1080p";
  std::string canvas_aspect_ratio = "16:9";
  uint8_t physics_resolution = 3;
  bool bottom_heat_enabled = false;
  bool gases_faded = false;
  bool water_faded = false;
  bool light_rays_enabled = false;
  bool grid_mode = false;
  float brush_radius = 3.5f;
  std::string selected_tool = "DRAG";
  std::string selected_category = "tools";
  PerformanceSettingsSnapshot performance;
  float sfx_volume = 0.0f;
};

inline constexpr uint32_t SCENARIO_FORMAT_VERSION = 1;

struct ScenarioFile {
  uint32_t format_version = SCENARIO_FORMAT_VERSION;
  std::string name;
  std::vector<ScenarioParticle> particles;
  std::vector<ScenarioBond> bonds;
  ScenarioSettings settings;
};

// Mode texts, indexed by the live value. Saving writes these; loading accepts exactly these
// (and "circular" for the circle).
inline constexpr std::array<std::string_view, 4> GRAVITY_MODE_TEXTS = {"positive", "negative",
                                                                      "zero", "radial"};
inline constexpr std::array<std::string_view, 3> BORDER_MODE_TEXTS = {"wall", "wraparound",
                                                                     "void"};
inline constexpr std::array<std::string_view, 9> CANVAS_RESOLUTION_TEXTS = {
    "720p", "1080p", "1440p", "4k", "8k", "16k", "32k", "64k", "128k"};
inline constexpr std::array<std::string_view, 9> ASPECT_RATIO_TEXTS = {
    "16:9", "4:3", "9:16", "2:1", "1:2", "1:1", "1:3", "3:1", "circle"};
inline constexpr uint8_t CIRCLE_ASPECT = 8;

std::string_view canvas_mode_text(bool infinite);

// The live value of a mode text; none when the text is not accepted.
std::optional<uint8_t> gravity_mode_from_text(std::string_view text);
std::optional<bool> canvas_infinite_from_text(std::string_view text);
std::optional<uint8_t> border_mode_from_text(std::string_view text);
std::optional<uint8_t> canvas_resolution_from_text(std::string_view text);
std::optional<uint8_t> aspect_ratio_from_text(std::string_view text);

}  // namespace sorvane
