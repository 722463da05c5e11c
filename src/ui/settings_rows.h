// Where every widget of the settings panel sits: one table of rows (captions, headings,
// buttons, toggles, slider rows) per tab, in panel-relative design units before scrolling.
// The panel drawing places its widgets from this table and the frame loop hit-tests the
// same rows, so a position is written down exactly once.
#pragma once

#include <cstdint>
#include <span>

#include "ui/layout.h"

namespace sorvane {

enum class SettingsRowKind : uint8_t {
  Caption,  // text; y0 == y1 == baseline
  Heading,  // text block y0..y1, baseline y1
  Status,   // one status text line; y0 == y1 == baseline
  Button,   // 44 high, opens an option list or applies a preset
  Toggle,   // 44 high, flips a setting
  Slider,   // 28 high track row
};

// Horizontal extent: the full inset width (left + 28 .. right - 28), its left or right half
// (split 6 units either side of the centre), or text starting at left + 28 or at cx + 6.
enum class SettingsRowSpan : uint8_t { Full, LeftHalf, RightHalf, FromLeft, FromCentre };

enum class SettingsRow : uint8_t {
  // GENERAL
  BorderCaption,
  BorderButton,
  FiniteCanvasToggle,
  BottomHeatToggle,
  PhysicsResolutionCaption,
  PhysicsResolutionSlider,
  CanvasResolutionCaption,
  CanvasResolutionButton,
  AspectRatioCaption,
  AspectRatioButton,
  LightRaysToggle,
  // PHYSICS
  GravityModeCaption,
  GravityModeButton,
  GravityStrengthSlider,
  ParticleGravityToggle,
  GravityFalloffSlider,
  PressureHeatingSlider,
  AmbientAirSlider,
  MaterialRepulsionSlider,
  CollisionHeatSlider,
  LossyHeading,
  FastPresetButton,
  FastContactToggle,
  CoarseLocalToggle,
  CoarseChargingToggle,
  // PERF: slider rows 0-3, then two toggles
  SliderRow0,
  SliderRow1,
  SliderRow2,
  SliderRow3,
  ParticleOutlinesToggle,
  LightningBranchesToggle,
  // ADVANCED: heading and slider rows 4-9
  AdvancedHeading,
  SliderRow4,
  SliderRow5,
  SliderRow6,
  SliderRow7,
  SliderRow8,
  SliderRow9,
  // GPU
  GpuStatus,
  GpuPhysicsToggle,
  GpuFluidsToggle,
  GpuCirclesToggle,
  Count
};

struct SettingsRowPlacement {
  SettingsRow row;
  SettingsTab tab;
  SettingsRowKind kind;
  SettingsRowSpan span;
  float y0;  // panel-relative, before scrolling
  float y1;
};

// Every row, in `SettingsRow` order.
std::span<const SettingsRowPlacement> settings_rows();
const SettingsRowPlacement& settings_row_placement(SettingsRow row);

// The row's rectangle in design units, scrolled with the body. Text rows give their start
// at x0 and their baseline as y0 (== y1 for one-line texts).
PanelRect settings_row_rect(const PanelLayout& p, SettingsRow row);

// Slider rows 0..9 of the PERF and ADVANCED tabs as table rows.
SettingsRow settings_slider_row(uint8_t index);

// The fast preset button takes clicks only while it is drawn whole with its help line:
// its top at or below the body top and its bottom + 18 at or above the body bottom.
bool fast_preset_button_shown(const PanelLayout& p);

}  // namespace sorvane
