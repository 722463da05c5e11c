// The window the program asks the window framework for: title, size, flags and the three
// icon images. Built once in `main` from the process arguments, before any window exists;
// the framework (SFML) turns it into the real window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

// The window icons as the window system wants them: RGBA, 8 bits per channel, rows top to
// bottom, in the three sizes the title bar, task list and switcher pick from.
struct WindowIcons {
  std::array<uint8_t, 16 * 16 * 4> small;    // 16 x 16
  std::array<uint8_t, 32 * 32 * 4> medium;   // 32 x 32
  std::array<uint8_t, 64 * 64 * 4> big;      // 64 x 64
};

struct WindowConfig {
  std::string title;
  int32_t width = 0;   // logical pixels
  int32_t height = 0;  // logical pixels
  bool high_dpi = false;
  bool fullscreen = false;
  int32_t sample_count = 1;  // 1: no multisampling
  bool resizable = true;
  std::optional<WindowIcons> icon;
  // Frames are produced continuously, not only when input arrives.
  bool redraw_on_input_only = false;
  uint32_t max_vertices_per_draw = 10000;
  uint32_t max_indices_per_draw = 5000;
};

// The option that asks for the larger benchmark window.
inline constexpr std::string_view BENCHMARK_SCENE_OPTION = "--benchmark-scene";

// True when any argument, the program path included, is exactly "--benchmark-scene".
bool wants_benchmark_window(std::span<const std::string_view> args);

// Title, size and flags for these process arguments (program path first); no icon yet.
WindowConfig window_config_for(std::span<const std::string_view> args);

// What the window library wrote while the window was being made, without its notice that
// the display cannot switch vertical sync: the library switches it off on every new window
// even though the program never asks for it, and the notice is no fault of ours. Every
// other line is kept, in order.
std::string without_vertical_sync_notice(std::string_view library_text);

}  // namespace sorvane
