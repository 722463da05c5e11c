// Window events folded into the frame input: edges within one frame, held states across
// frames, auto-repeat, lost focus, wheel sums and typed text.
#include <gtest/gtest.h>

#include <SFML/Window/Event.hpp>

#include "app/frame_input.h"
#include "app/input_events.h"

namespace sorvane {
namespace {

sf::Event key_event(sf::Keyboard::Key code, bool down) {
  sf::Event e{};
  e.type = down ? sf::Event::KeyPressed : sf::Event::KeyReleased;
  e.key.code = code;
  return e;
}

sf::Event button_event(sf::Mouse::Button b, bool down) {
  sf::Event e{};
  e.type = down ? sf::Event::MouseButtonPressed : sf::Event::MouseButtonReleased;
  e.mouseButton.button = b;
  return e;
}

sf::Event wheel_event(float delta, sf::Mouse::Wheel wheel = sf::Mouse::VerticalWheel) {
  sf::Event e{};
  e.type = sf::Event::MouseWheelScrolled;
  e.mouseWheelScroll.wheel = wheel;
  e.mouseWheelScroll.delta = delta;
  return e;
}

TEST(InputEvents, ButtonEdgesAndHeldStateAcrossFrames) {
  FrameInput in;
  begin_frame_input(in);
  apply_input_event(in, button_event(sf::Mouse::Middle, true));
  EXPECT_TRUE(in.middle_down && in.middle_pressed && !in.middle_released);

  begin_frame_input(in);  // held through the next frame: no new edge
  EXPECT_TRUE(in.middle_down);
  EXPECT_FALSE(in.middle_pressed);

  begin_frame_input(in);
  apply_input_event(in, button_event(sf::Mouse::Middle, false));
  EXPECT_TRUE(!in.middle_down && in.middle_released);

  // A click inside one frame: both edges, button up at the end.
  begin_frame_input(in);
  apply_input_event(in, button_event(sf::Mouse::Left, true));
  apply_input_event(in, button_event(sf::Mouse::Left, false));
  EXPECT_TRUE(in.left_pressed && in.left_released && !in.left_down);
  EXPECT_FALSE(in.right_pressed || in.right_down || in.middle_pressed);

  // A release whose press went to another window is no edge.
  begin_frame_input(in);
  apply_input_event(in, button_event(sf::Mouse::Right, false));
  EXPECT_FALSE(in.right_released || in.right_down);
}

TEST(InputEvents, KeysRepeatModifiersAndLostFocus) {
  FrameInput in;
  begin_frame_input(in);
  apply_input_event(in, key_event(sf::Keyboard::LControl, true));
  apply_input_event(in, key_event(sf::Keyboard::C, true));
  EXPECT_TRUE(in.ctrl_down && in.key_pressed(Key::C) && in.key_down(Key::C));
  EXPECT_FALSE(in.shift_down);

  // Auto-repeat of a held key in the next frame is not a new press.
  begin_frame_input(in);
  apply_input_event(in, key_event(sf::Keyboard::C, true));
  EXPECT_TRUE(in.key_down(Key::C));
  EXPECT_FALSE(in.key_pressed(Key::C));

  // Untracked keys leave the record alone.
  apply_input_event(in, key_event(sf::Keyboard::Q, true));
  EXPECT_EQ(in.keys_pressed, KeyFlags{});

  // Right Shift alone counts as Shift; releasing Left Control while Right Control is up
  // ends Ctrl.
  begin_frame_input(in);
  apply_input_event(in, key_event(sf::Keyboard::RShift, true));
  apply_input_event(in, key_event(sf::Keyboard::LControl, false));
  EXPECT_TRUE(in.shift_down);
  EXPECT_FALSE(in.ctrl_down);
  EXPECT_TRUE(in.key_released(Key::LeftControl));

  // Focus lost: the key-ups go elsewhere, so every held key is released now.
  begin_frame_input(in);
  sf::Event lost{};
  lost.type = sf::Event::LostFocus;
  apply_input_event(in, lost);
  EXPECT_EQ(in.keys_down, KeyFlags{});
  EXPECT_TRUE(in.key_released(Key::C) && in.key_released(Key::RightShift));
  EXPECT_FALSE(in.shift_down);
}

TEST(InputEvents, WheelNotchesSumPerFrameAndTextKeepsItsOrder) {
  FrameInput in;
  begin_frame_input(in);
  // A fast spin in one slow frame: every notch counts.
  for (int i = 0; i < 12; ++i) apply_input_event(in, wheel_event(1.0f));
  apply_input_event(in, wheel_event(-0.5f));
  apply_input_event(in, wheel_event(3.0f, sf::Mouse::HorizontalWheel));
  EXPECT_FLOAT_EQ(in.wheel, 11.5f);

  for (char32_t c : {U'a', U'\u00e9', U'\b', U'\U0001F600'}) {
    sf::Event e{};
    e.type = sf::Event::TextEntered;
    e.text.unicode = static_cast<sf::Uint32>(c);
    apply_input_event(in, e);
  }
  EXPECT_EQ(in.typed_text, std::u32string(U"a\u00e9\b\U0001F600"));

  begin_frame_input(in);
  EXPECT_EQ(in.wheel, 0.0f);
  EXPECT_TRUE(in.typed_text.empty());
}

}  // namespace
}  // namespace sorvane
