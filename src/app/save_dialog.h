// The frame loop's side of saving: the name dialog, the snapshot after a rigid-body
// read-back, the hand-over to the save worker and the handling of its one outcome.
//
// Each frame, `poll_running_save` looks at the running save's outcome (success re-reads the
// scenario list; failure deletes the temporary file and reopens the dialog with the
// message), then `update_save_dialog` takes the typed characters and the Backspace, Escape
// and Return keys, and Return with a usable name starts the save. While the dialog is open
// or a save runs, the world stays paused and the panels and the world take no clicks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scenario/scenario_save.h"

namespace sorvane {

struct AppState;
struct FrameInput;

struct SaveDialog {
  std::string name;                  // at most 80 characters, no control characters
  std::optional<std::string> error;  // the line under the name; cleared by any edit
};

// Typed characters, Backspace, Escape and Return on the open dialog. Returns the name to
// save under when Return accepted it (the dialog is then closed).
enum class DialogOutcome : uint8_t { Open, Cancelled, Accepted };
DialogOutcome edit_save_dialog(SaveDialog& dialog, const FrameInput& input);

// The SAVE button: pauses the world, opens an empty dialog, closes the scenario list and
// the settings panel; the click is consumed.
void open_save_dialog(AppState& app);

// Once a frame while a save runs: the outcome, if one has arrived.
void poll_running_save(AppState& app);

// Once a frame: the dialog's input (or, with no dialog, typed text is dropped), and the
// start of a save on Return.
void update_save_dialog(AppState& app);

// Read-back, snapshot, folder, temporary file and worker; on a failure the dialog reopens
// with the name and the message.
void start_save_from_frame(AppState& app, std::string name);

// Sets the pause and the input lock while the dialog is open or a save runs.
void lock_input_while_saving(AppState& app);

}  // namespace sorvane
