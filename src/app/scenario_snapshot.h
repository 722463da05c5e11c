// The live state as a scenario and back: the save snapshot built from the application
// state, and the references a load writes through.
#pragma once

#include <string>

#include "scenario/scenario_apply.h"
#include "scenario/scenario_records.h"

namespace sorvane {

struct AppState;

// Every particle and bond of the World and the live settings, under `name` as typed.
ScenarioFile scenario_snapshot(const AppState& app, std::string name);

// The 36 targets of a load, pointing into `app`.
ScenarioApplyTargets scenario_apply_targets(AppState& app);

}  // namespace sorvane
