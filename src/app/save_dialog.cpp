// The save dialog's state changes and the save's start and end on the main thread.
#include "app/save_dialog.h"

#include <unistd.h>

#include "app/app_state.h"
#include "app/frame_input.h"
#include "app/scenario_snapshot.h"
#include "base/text.h"
#include "rigid_bodies/body_readback.h"
#include "scenario/scenario_listing.h"
#include "scenario/scenario_text.h"

namespace sorvane {

namespace {

// Moves a save through two optional fields of the application state: `save_name` is the open
// dialog, `save_results` the running save. An accepted name leads from the first to the second,
// and a failure leads back through `reopen` with the name kept. `reopen` lifts the pause, but
// `lock_input_while_saving` sets it again whenever either field is set.
void reopen(AppState& app, std::string name, std::string error) {
  app.world.paused = false;
  app.save_name = SaveDialog{std::move(name), std::move(error)};
}

}  // namespace

DialogOutcome edit_save_dialog(SaveDialog& dialog, const FrameInput& input) {
  // Counted in characters, not bytes: 80 two-byte letters fill 160 bytes and still fit. With 79
  // present and three typed, the first is taken and the others are dropped.
  std::size_t count = character_count(dialog.name);
  for (char32_t c : input.typed_text) {
    if (is_control_character(c) || count >= MAX_SCENARIO_NAME_CHARS) continue;
    append_utf8(dialog.name, c);
    ++count;
    dialog.error.reset();
  }
  if (input.key_pressed(Key::Backspace)) {
    // The test also keeps `size() - 1` from wrapping on an empty name. For "aé", three bytes,
    // `end` starts at 2, steps back over the continuation byte to 1, and the resize leaves "a".
    if (!dialog.name.empty()) {
      // One whole character: the lead byte and its continuation bytes.
      std::size_t end = dialog.name.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(dialog.name[end]) & 0xC0) == 0x80) --end;
      dialog.name.resize(end);
    }
    dialog.error.reset();
  }
  // Keys come after the typed text, so Return accepts characters of the same frame. Escape wins
  // when both are pressed.
  if (input.key_pressed(Key::Escape)) return DialogOutcome::Cancelled;
  if (input.key_pressed(Key::Return)) {
    if (is_blank(dialog.name)) {
      dialog.error = "A name must contain a non-space character.";
      return DialogOutcome::Open;
    }
    return DialogOutcome::Accepted;
  }
  return DialogOutcome::Open;
}

void open_save_dialog(AppState& app) {
  app.world.paused = true;
  app.save_name = SaveDialog{};
  app.scenario_list_open = false;
  app.settings_open = false;
  app.ui_click_consumed = true;
}

void poll_running_save(AppState& app) {
  if (!app.save_results) return;
  const SavePoll poll = poll_save_result(*app.save_results);
  if (poll.state == SavePollState::Pending) return;
  // Moved out before the reset, because the name and the temporary path are still needed on
  // failure.
  RunningSave save = std::move(*app.save_results);
  app.save_results.reset();
  if (poll.state == SavePollState::Succeeded) {
    app.world.paused = false;
    app.scenarios = list_scenarios();
    return;
  }
  // The worker has ended (it sent its outcome or dropped its sender), so its file is closed.
  ::unlink(save.temp_path.c_str());
  reopen(app, std::move(save.name), "Save failed: " + poll.error);
}

void update_save_dialog(AppState& app) {
  if (!app.save_name) return;  // typed text is per frame, so nothing typed earlier is kept
  switch (edit_save_dialog(*app.save_name, app.input)) {
    case DialogOutcome::Open:
      return;
    case DialogOutcome::Cancelled:
      app.save_name.reset();
      app.world.paused = false;
      return;
    case DialogOutcome::Accepted: {
      // The name is taken out first, since the reset destroys the dialog that holds it.
      std::string name = std::move(app.save_name->name);
      app.save_name.reset();
      start_save_from_frame(app, std::move(name));
      return;
    }
  }
}

void start_save_from_frame(AppState& app, std::string name) {
  // The snapshot copies the World's particles, so the bodies' current state has to be written into
  // them first.
  Status synced = sync_particles_from_rbd(app.backend, app.rigid_bodies, app.world, app.bounds);
  if (!synced.ok()) {
    reopen(app, std::move(name), "Could not read the live simulation: " + synced.error());
    return;
  }
  // The snapshot gets a copy of the name, as `reopen` needs it if the start fails.
  Result<RunningSave> save = start_save(scenario_snapshot(app, name));
  if (!save.ok()) {
    reopen(app, std::move(name), "Save failed: " + save.error());
    return;
  }
  app.save_results = std::move(*save);
}

void lock_input_while_saving(AppState& app) {
  if (!app.save_name && !app.save_results) return;
  app.world.paused = true;
  app.input_locked = true;
}

}  // namespace sorvane
