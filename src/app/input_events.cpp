// Window events -> `FrameInput`. Keys outside the tracked set are ignored; a key-down
// event for a key already held is the framework's auto-repeat and is no new press.
#include "app/input_events.h"

#include <SFML/Window/Event.hpp>

#include <optional>

namespace sorvane {

namespace {

// A key without a case gives no value, and apply_input_event then drops its event. The result is
// used as an index into the key arrays, so a key added here needs a Key value below KEY_COUNT.
std::optional<Key> tracked_key(sf::Keyboard::Key code) {
  switch (code) {
    case sf::Keyboard::Escape: return Key::Escape;
    case sf::Keyboard::F5: return Key::F5;
    case sf::Keyboard::F6: return Key::F6;
    case sf::Keyboard::F7: return Key::F7;
    case sf::Keyboard::G: return Key::G;
    case sf::Keyboard::R: return Key::R;
    case sf::Keyboard::Space: return Key::Space;
    case sf::Keyboard::C: return Key::C;
    case sf::Keyboard::V: return Key::V;
    case sf::Keyboard::LShift: return Key::LeftShift;
    case sf::Keyboard::RShift: return Key::RightShift;
    case sf::Keyboard::LControl: return Key::LeftControl;
    case sf::Keyboard::RControl: return Key::RightControl;
    case sf::Keyboard::BackSpace: return Key::Backspace;
    case sf::Keyboard::Return: return Key::Return;
    default: return std::nullopt;
  }
}

// Picks the held flag and the edge flag of the given direction. Edges are set here but not
// cleared, so a press and a release folded into one record leave both edges true and the held flag
// false. Other buttons return before the null pointers could be dereferenced.
void set_button(FrameInput& in, sf::Mouse::Button button, bool down) {
  bool* held = nullptr;
  bool* edge = nullptr;
  switch (button) {
    case sf::Mouse::Left:
      held = &in.left_down;
      edge = down ? &in.left_pressed : &in.left_released;
      break;
    case sf::Mouse::Middle:
      held = &in.middle_down;
      edge = down ? &in.middle_pressed : &in.middle_released;
      break;
    case sf::Mouse::Right:
      held = &in.right_down;
      edge = down ? &in.right_pressed : &in.right_released;
      break;
    default:
      return;
  }
  // Compares with the old state, so this must come before the held flag is overwritten; a repeated
  // press sets no second edge.
  if (*held != down) *edge = true;
  *held = down;
}

void set_key(FrameInput& in, std::size_t k, bool down) {
  if (in.keys_down[k] != down) (down ? in.keys_pressed : in.keys_released)[k] = true;
  in.keys_down[k] = down;
}

}  // namespace

void apply_input_event(FrameInput& in, const sf::Event& event) {
  switch (event.type) {
    case sf::Event::MouseButtonPressed:
      set_button(in, event.mouseButton.button, true);
      break;
    case sf::Event::MouseButtonReleased:
      set_button(in, event.mouseButton.button, false);
      break;
    case sf::Event::KeyPressed:
    case sf::Event::KeyReleased:
      if (std::optional<Key> k = tracked_key(event.key.code)) {
        set_key(in, static_cast<std::size_t>(*k), event.type == sf::Event::KeyPressed);
      }
      break;
    case sf::Event::LostFocus:
      // Going through set_key gives a release edge only to keys that were held.
      for (std::size_t k = 0; k < KEY_COUNT; ++k) set_key(in, k, false);
      break;
    case sf::Event::MouseWheelScrolled:
      // Horizontal wheels are left out. Vertical deltas add up: 1, 1 and -1 in one record give 1.
      if (event.mouseWheelScroll.wheel == sf::Mouse::VerticalWheel) {
        in.wheel += event.mouseWheelScroll.delta;
      }
      break;
    case sf::Event::TextEntered:
      in.typed_text += static_cast<char32_t>(event.text.unicode);
      break;
    default:
      break;
  }
  // Comes last so that it sees the key states this event has just changed.
  update_modifiers(in);
}

}  // namespace sorvane
