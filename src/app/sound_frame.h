// The sound effects in the frame function: the clips loaded at start-up (or the program
// goes on silent after "SFX unavailable: {}"), and once per frame, after the post-step
// passes, the sound update over the visible world and its requests to the audio output.
#pragma once

#include "app/app_state.h"

namespace sorvane {

// Start-up: loads every clip; on failure prints the line and leaves the sounds absent.
void load_sounds(AppState& app);

// The frame's sound update; nothing without sounds.
void update_sound(AppState& app);

}  // namespace sorvane
