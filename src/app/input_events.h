// Folding the window framework's events into the frame's input record: button and key
// presses and releases with their held states, wheel notches and typed characters.
// A lost focus releases every held key, because their key-up events go to another window.
#pragma once

#include "app/frame_input.h"

namespace sf {
class Event;
}

namespace sorvane {

void apply_input_event(FrameInput& in, const sf::Event& event);

}  // namespace sorvane
