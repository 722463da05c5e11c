// The scenario document as JSON: the compact writer and the readers of every record, on
// the project's typed-record JSON layer.
//
// Writing builds the whole document in memory (keys in declared order, floats in their
// shortest exact form). Reading parses the whole text, then reads each record in object or
// positional form; the first failure ends it with the JSON layer's message and the line
// and column where reading stopped. Nothing here checks values against the registry or the
// simulation's limits: `apply_scenario` does that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json_record.h"
#include "scenario/scenario_records.h"

namespace sorvane {

// The compact document. Never fails; a non-finite float is written as null, which is why
// the save worker calls `first_non_finite_value` first.
std::string write_scenario_json(const ScenarioFile& scenario);

// The first float of the document that is not finite, described for a message naming it
// ("`temperature` of particle 12 is not finite (nan)"); none when every float is finite.
std::optional<std::string> first_non_finite_value(const ScenarioFile& scenario);

// Most JSON values a scenario document may hold: the largest world (100,000 particles of 25
// values, 300,000 bonds of 4) has about 3.7 million, and the rest is room for unknown keys.
// Keeps the parsed form of any accepted file under about 340 MB.
inline constexpr std::size_t MAX_SCENARIO_VALUES = 8u << 20;

// The whole document from a file's text; the error text ends with " at line L column C".
Result<ScenarioFile> read_scenario_file(std::string_view text);

// The record readers, each at one value of a parsed document (false with `r.error` set).
bool read_scenario_particles(JsonReader& r, JsonRef v, std::vector<ScenarioParticle>& out);
bool read_scenario_bonds(JsonReader& r, JsonRef v, std::vector<ScenarioBond>& out);
bool read_scenario_settings(JsonReader& r, JsonRef v, ScenarioSettings& out);
bool read_performance_snapshot(JsonReader& r, JsonRef v, PerformanceSettingsSnapshot& out);
bool read_advanced_performance(JsonReader& r, JsonRef v, AdvancedPerformanceSettings& out);
bool read_lossy_physics(JsonReader& r, JsonRef v, LossyPhysicsSettings& out);

}  // namespace sorvane
