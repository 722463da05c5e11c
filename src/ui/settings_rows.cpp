// The settings panel's row table. Rows are listed tab by tab in their `SettingsRow` order;
// lookups index the table directly, which a static check keeps in step with the enum.
#include "ui/settings_rows.h"

#include <array>
#include <string>

#include "base/stop.h"

namespace sorvane {
namespace {

using K = SettingsRowKind;
using S = SettingsRowSpan;
using R = SettingsRow;
using T = SettingsTab;

// One entry per enum value, indexed by that value, so an entry must be added, moved or removed
// together with its enumerator. An entry left out leaves a zeroed one at the end, which the order
// check below rejects. The vertical gaps hold text drawn outside the rows: the gravity strength
// slider spans 206 to 234, its label sits at 198 and its help line at 246, just above the next
// toggle at 262.
constexpr std::array<SettingsRowPlacement, static_cast<size_t>(R::Count)> ROWS = {{
    {R::BorderCaption, T::General, K::Caption, S::FromLeft, 112, 112},
    {R::BorderButton, T::General, K::Button, S::Full, 120, 164},
    {R::FiniteCanvasToggle, T::General, K::Toggle, S::Full, 180, 224},
    {R::BottomHeatToggle, T::General, K::Toggle, S::Full, 236, 280},
    {R::PhysicsResolutionCaption, T::General, K::Caption, S::Full, 314, 314},
    {R::PhysicsResolutionSlider, T::General, K::Slider, S::Full, 322, 350},
    {R::CanvasResolutionCaption, T::General, K::Caption, S::FromLeft, 386, 386},
    {R::CanvasResolutionButton, T::General, K::Button, S::LeftHalf, 394, 438},
    {R::AspectRatioCaption, T::General, K::Caption, S::FromCentre, 386, 386},
    {R::AspectRatioButton, T::General, K::Button, S::RightHalf, 394, 438},
    {R::LightRaysToggle, T::General, K::Toggle, S::Full, 490, 534},

    {R::GravityModeCaption, T::Physics, K::Caption, S::FromLeft, 112, 112},
    {R::GravityModeButton, T::Physics, K::Button, S::Full, 120, 164},
    {R::GravityStrengthSlider, T::Physics, K::Slider, S::Full, 206, 234},
    {R::ParticleGravityToggle, T::Physics, K::Toggle, S::Full, 262, 306},
    {R::GravityFalloffSlider, T::Physics, K::Slider, S::Full, 338, 366},
    {R::PressureHeatingSlider, T::Physics, K::Slider, S::Full, 422, 450},
    {R::AmbientAirSlider, T::Physics, K::Slider, S::Full, 498, 526},
    {R::MaterialRepulsionSlider, T::Physics, K::Slider, S::Full, 574, 602},
    {R::CollisionHeatSlider, T::Physics, K::Slider, S::Full, 650, 678},
    {R::LossyHeading, T::Physics, K::Heading, S::FromLeft, 720, 740},
    {R::FastPresetButton, T::Physics, K::Button, S::Full, 756, 800},
    {R::FastContactToggle, T::Physics, K::Toggle, S::Full, 834, 878},
    {R::CoarseLocalToggle, T::Physics, K::Toggle, S::Full, 912, 956},
    {R::CoarseChargingToggle, T::Physics, K::Toggle, S::Full, 990, 1034},

    {R::SliderRow0, T::Perf, K::Slider, S::Full, 116, 144},
    {R::SliderRow1, T::Perf, K::Slider, S::Full, 184, 212},
    {R::SliderRow2, T::Perf, K::Slider, S::Full, 252, 280},
    {R::SliderRow3, T::Perf, K::Slider, S::Full, 320, 348},
    {R::ParticleOutlinesToggle, T::Perf, K::Toggle, S::Full, 382, 426},
    {R::LightningBranchesToggle, T::Perf, K::Toggle, S::Full, 434, 478},

    {R::AdvancedHeading, T::Advanced, K::Heading, S::FromLeft, 100, 116},
    {R::SliderRow4, T::Advanced, K::Slider, S::Full, 148, 176},
    {R::SliderRow5, T::Advanced, K::Slider, S::Full, 224, 252},
    {R::SliderRow6, T::Advanced, K::Slider, S::Full, 300, 328},
    {R::SliderRow7, T::Advanced, K::Slider, S::Full, 376, 404},
    {R::SliderRow8, T::Advanced, K::Slider, S::Full, 452, 480},
    {R::SliderRow9, T::Advanced, K::Slider, S::Full, 528, 556},

    {R::GpuStatus, T::Gpu, K::Status, S::FromLeft, 102, 102},
    {R::GpuPhysicsToggle, T::Gpu, K::Toggle, S::Full, 116, 160},
    {R::GpuFluidsToggle, T::Gpu, K::Toggle, S::Full, 196, 240},
    {R::GpuCirclesToggle, T::Gpu, K::Toggle, S::Full, 276, 320},
}};

// Compares each entry's own `row` with its index. If the entry for LightRaysToggle (10) were
// dropped, index 10 would hold GravityModeCaption (11) and the build would stop. Only the order is
// checked; tab, kind, span and coordinates are not.
constexpr bool rows_in_enum_order() {
  for (size_t i = 0; i < ROWS.size(); ++i) {
    if (static_cast<size_t>(ROWS[i].row) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "settings rows must be listed in SettingsRow order");

// The slider rows form two separate runs in the enum: rows 0-3 have the values 25-28 and rows 4-9
// the values 32-37, with two toggles and a heading between them. Each run therefore needs its own
// base, and within a run the enumerators must stay consecutive.
constexpr uint8_t FIRST_PERF_SLIDER = static_cast<uint8_t>(R::SliderRow0);
constexpr uint8_t FIRST_ADVANCED_SLIDER = static_cast<uint8_t>(R::SliderRow4);

}  // namespace

std::span<const SettingsRowPlacement> settings_rows() { return ROWS; }

// The reference points into the constant table, so it stays valid for the whole run of the
// program. `Count` itself (42) is already out of range.
const SettingsRowPlacement& settings_row_placement(SettingsRow row) {
  size_t i = static_cast<size_t>(row);
  if (i >= ROWS.size()) stop("settings row " + std::to_string(i) + " is out of range");
  return ROWS[i];
}

PanelRect settings_row_rect(const PanelLayout& p, SettingsRow row) {
  const SettingsRowPlacement& s = settings_row_placement(row);
  const float inset_left = p.left + PANEL_INSET;
  const float inset_right = p.right - PANEL_INSET;
  float x0 = inset_left;
  float x1 = inset_right;
  // Only the horizontal extent depends on the span. With the centre at 300, a left half ends at
  // 294 and a right half starts at 306, leaving a gap of 12. FromCentre shares the right half's
  // start, so the aspect ratio caption lines up with its button. Text spans keep the right inset
  // as x1.
  switch (s.span) {
    case S::Full:
    case S::FromLeft:
      break;
    case S::LeftHalf:
      x1 = p.cx - 6.0f;
      break;
    case S::RightHalf:
    case S::FromCentre:
      x0 = p.cx + 6.0f;
      break;
  }
  return {x0, scrolled_y(p, s.y0), x1, scrolled_y(p, s.y1)};
}

SettingsRow settings_slider_row(uint8_t index) {
  if (index >= 10) stop("settings slider row " + std::to_string(index) + " is out of range");
  // The second base is lowered by 4 so that the same addition serves both runs: index 3 gives 25 +
  // 3 = 28 (SliderRow3), and index 4 gives (32 - 4) + 4 = 32 (SliderRow4).
  uint8_t first = index < 4 ? FIRST_PERF_SLIDER : static_cast<uint8_t>(FIRST_ADVANCED_SLIDER - 4);
  return static_cast<SettingsRow>(first + index);
}

bool fast_preset_button_shown(const PanelLayout& p) {
  // Only the scrolled position is tested, not the selected tab, so the caller must know that the
  // PHYSICS tab is showing. The extra 18 units keep room for the help line under the button.
  PanelRect r = settings_row_rect(p, R::FastPresetButton);
  return r.y0 >= p.top + PANEL_HEADER && r.y1 + 18.0f <= p.top + PANEL_BODY_END;
}

}  // namespace sorvane
