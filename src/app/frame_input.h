// The input of one frame as the window loop saw it: window size and pointer in logical
// pixels, the three mouse buttons and the keys the frame reads, each held state with its
// edges (went down, went up) during this frame, the wheel's notches and the typed text.
//
// The window loop clears the per-frame parts (`begin_frame_input`), folds every window
// event of the frame into the record (`apply_input_event`, input_events.h), and hands it to
// the frame function. The record holds no window types, so logic and tests can fill it
// directly.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sorvane {

// The keys the frame reads; other keys are not tracked.
enum class Key : uint8_t {
  Escape,
  F5,
  F6,
  F7,
  G,
  R,
  Space,
  C,
  V,
  LeftShift,
  RightShift,
  LeftControl,
  RightControl,
  Backspace,
  Return,
};
inline constexpr std::size_t KEY_COUNT = 15;

using KeyFlags = std::array<bool, KEY_COUNT>;

struct FrameInput {
  float frame_time = 0.0f;  // seconds since the previous frame
  float mouse_x = 0.0f;
  float mouse_y = 0.0f;
  float window_width = 800.0f;
  float window_height = 600.0f;

  // Buttons held at the end of the frame's events. A press reaches the window only over
  // it; its release arrives wherever the pointer is then.
  bool left_down = false;
  bool middle_down = false;
  bool right_down = false;
  // Went down / went up during this frame. A click that fits in one frame sets both
  // edges and leaves the button up.
  bool left_pressed = false;
  bool left_released = false;
  bool middle_pressed = false;
  bool middle_released = false;
  bool right_pressed = false;
  bool right_released = false;

  // Either Control key, either Shift key held.
  bool ctrl_down = false;
  bool shift_down = false;

  // Per `Key`: held, went down this frame (a held key's auto-repeat does not count), went
  // up this frame.
  KeyFlags keys_down{};
  KeyFlags keys_pressed{};
  KeyFlags keys_released{};

  // Vertical wheel notches summed over the frame; positive turned away from the user.
  // The window framework already reports notches (fractions on fine-grained wheels).
  float wheel = 0.0f;

  // Characters typed this frame in order, as the window framework produced them (control
  // characters such as backspace and carriage return included).
  std::u32string typed_text;

  bool key_down(Key k) const { return keys_down[static_cast<std::size_t>(k)]; }
  bool key_pressed(Key k) const { return keys_pressed[static_cast<std::size_t>(k)]; }
  bool key_released(Key k) const { return keys_released[static_cast<std::size_t>(k)]; }
};

// Clears this frame's edges, wheel and typed text; held states carry over.
void begin_frame_input(FrameInput& in);

// The held Control and Shift flags from the four modifier keys.
void update_modifiers(FrameInput& in);

}  // namespace sorvane
