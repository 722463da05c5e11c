// The window-free half of the frame input: clearing the per-frame parts, the modifier
// flags and UTF-8 encoding of typed characters.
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

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace sorvane
