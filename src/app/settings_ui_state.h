// The settings panel's interaction state that lasts across frames: the held scroll bar,
// which option list is open, the border entry being carried out, and which slider the
// left button holds. The panel's open flag, tab and scroll offset sit beside it in
// `AppState`. Plain data; settings_panel_input.h and settings_sliders.h change it.
#pragma once

#include <array>
#include <cstdint>

namespace sorvane {

// The seven sliders that are held by a flag of their own: six on PHYSICS and the physics
// resolution of GENERAL (the PERF and ADVANCED sliders share one captured index).
enum class FlagSlider : uint8_t {
  GravityStrength,
  GravityFalloff,
  PressureHeating,
  AmbientTemperature,
  MaterialRepulsion,
  CollisionHeat,
  PhysicsResolution,
};
inline constexpr std::size_t FLAG_SLIDER_COUNT = 7;

struct SettingsUiState {
  bool scrollbar_dragging = false;
  // At most one list is open at a time.
  bool gravity_list_open = false;
  bool border_list_open = false;
  bool resolution_list_open = false;
  bool aspect_list_open = false;
  uint8_t border_choice = 0;
  std::array<bool, FLAG_SLIDER_COUNT> dragging{};

  bool dragging_slider(FlagSlider s) const { return dragging[static_cast<std::size_t>(s)]; }
};

}  // namespace sorvane
