// Sound loading and the per-frame sound update of the frame function.
#include "app/sound_frame.h"

#include <cstdio>

#include "app/physics_substeps.h"
#include "sfx/sfx_audio.h"
#include "sorvane_assets.h"

namespace sorvane {

// Loads the clips once, then turns each frame's world state into requests for the audio output. A
// successful load stores the output and starts a fresh SfxState; a failed one resets the pointer,
// and the update tests that pointer before doing anything else.
void load_sounds(AppState& app) {
  Result<std::shared_ptr<SfxAudio>> loaded = load_sfx_audio(&assets::embedded_file);
  if (!loaded.ok()) {
    std::fputs(("SFX unavailable: " + loaded.error() + "\n").c_str(), stderr);
    app.sfx_audio.reset();
    app.sounds_loaded = false;
    return;
  }
  app.sfx_audio = std::move(loaded).value();
  app.sfx = SfxState{};
  app.sounds_loaded = true;
}

void update_sound(AppState& app) {
  if (!app.sfx_audio) return;
  const VisibleArea area =
      visible_world_area(app.camera, app.input.window_width, app.input.window_height);
  SfxFrame frame;
  frame.frame_time = app.input.frame_time;
  frame.sfx_volume = app.sfx_volume;
  frame.particles = app.world.particles;
  frame.paused = app.world.paused;
  frame.bolts = app.world.lightning;
  frame.lightning_count = app.world.lightning_bolts;
  frame.visible = WorldSelection{area.min_x, area.min_y, area.max_x, area.max_y, app.bounds};
  // The list stays in AppState between frames, so it is emptied here to keep the previous frame's
  // requests out of what is sent below.
  app.audio_requests.clear();
  update_sfx(app.sfx, frame, app.impacts.impact_energy, app.audio_requests);
  send_audio_requests(*app.sfx_audio, app.audio_requests);
}

}  // namespace sorvane
