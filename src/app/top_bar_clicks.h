// What a left click on the top bar does: SETTINGS opens or closes the settings panel, SAVE
// opens the save dialog, LOAD lists the scenarios folder in a list of at most 12 rows, a
// row loads its scenario, CLEAR empties the world. While the list is open any click closes
// it and reaches nothing else.
//
// Geometry is in logical pixels of the window, not scaled with the panels. The frame loop
// calls `handle_top_bar_click` before the settings panel and the palette look at the click;
// a click taken here is marked consumed.
#pragma once

#include <cstddef>
#include <optional>

#include "ui/layout.h"
#include "ui/palette_layout.h"

namespace sorvane {

struct AppState;
struct ScenarioEntry;

// The button under (x, y) in window logical pixels (edges belong to the buttons).
std::optional<TopBarButton> top_bar_button_at(float x, float y);

inline constexpr std::size_t SCENARIO_LIST_ROWS = 12;

// Row i of the scenario list: x 198-284, y 60 + 28 i to 60 + 28 (i + 1). The first row
// containing the point among the first min(count, 12); none elsewhere.
PanelRect scenario_list_row_rect(std::size_t row);
std::optional<std::size_t> scenario_list_row_at(float x, float y, std::size_t count);

// The click routing of the top bar and the scenario list for this frame's left press.
void handle_top_bar_click(AppState& app);

// Reads, checks and applies the scenario of `entry`; on failure prints one line "Could not
// load scenario: ..." and changes nothing. On success the rigid-body world is synced, the
// zoom fitted to a finite world and the list re-read.
void load_scenario_entry(AppState& app, ScenarioEntry entry);

// CLEAR: an empty world with a new rigid-body world; settings and camera stay.
void clear_world_from_top_bar(AppState& app);

}  // namespace sorvane
