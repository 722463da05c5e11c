// The window-free half of the frame input: clearing the per-frame parts and the modifier
// flags.
#include "app/frame_input.h"

namespace sorvane {

void begin_frame_input(FrameInput& in) {
  in.left_pressed = in.left_released = false;
  in.middle_pressed = in.middle_released = false;
  in.right_pressed = in.right_released = false;
  in.keys_pressed.fill(false);
  in.keys_released.fill(false);
  in.wheel = 0.0f;
  in.typed_text.clear();
}

void update_modifiers(FrameInput& in) {
  in.ctrl_down = in.key_down(Key::LeftControl) || in.key_down(Key::RightControl);
  in.shift_down = in.key_down(Key::LeftShift) || in.key_down(Key::RightShift);
}

}  // namespace sorvane
