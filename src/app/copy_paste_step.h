// The copy and paste modes in the frame: Ctrl+C starts a selection that the left button
// spans and releasing the keys copies; Ctrl+V shows the clipboard under the pointer and
// releasing the keys inserts it there. Both pause the world while they last and give it
// back its pause state when they end. Runs after the copy and paste key state is read and
// sets `edit_active` for the steps after it.
#pragma once

#include "app/app_state.h"

namespace sf {
class RenderTarget;
}

namespace sorvane {

void copy_and_paste(AppState& app);

// The paste preview (the clipboard drawn faint at the anchor, with its rectangle) or the
// copy selection's rectangle; nothing without one.
void draw_edit_overlays(sf::RenderTarget& target, AppState& app);

}  // namespace sorvane
