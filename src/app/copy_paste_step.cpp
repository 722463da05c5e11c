// The edit protocol around copy and paste: a copy reads the rigid bodies back into the
// particles before the selection starts; a paste reads back, inserts, rebuilds the rigid-body
// world and syncs it.
#include "app/copy_paste_step.h"

#include <SFML/Graphics/RenderTarget.hpp>

#include "app/frame_drawing.h"
#include "app/painting.h"
#include "app/rigid_body_edits.h"
#include "base/stop.h"
#include "rigid_bodies/body_readback.h"
#include "ui/particle_drawing.h"
#include "ui/world_overlays.h"

namespace sorvane {

namespace {

// Runs the copy and paste modes, one step per call. A key press starts a mode and pauses the
// world, holding the shortcut updates the rectangle or the anchor, and releasing it ends the mode
// with a copy or a pending paste. The bodies are read back into the particles before a selection
// starts and again before an insertion. The drawing function only reads the edit mode that the
// step leaves behind.
void sync_from_bodies(AppState& app, std::string_view label) {
  must(sync_particles_from_rbd(app.backend, app.rigid_bodies, app.world, app.bounds), label);
}

// The rebuild and the reset of the stepping time are skipped when nothing was inserted, but the
// earlier pause state returns either way.
void insert_pending_paste(AppState& app, const PendingPaste& paste) {
  sync_from_bodies(app, "paste synchronization");
  const std::size_t n =
      app.clipboard ? insert_paste(app.world, app.bounds, *app.clipboard, paste.anchor, MAX_PARTICLES)
                    : 0;
  if (n > 0) {
    rebuild_rigid_bodies(app, "Tarvik paste finalize");
    app.physics_accumulator = 0.0f;
    app.last_substep_cost = 0.0f;
  }
  app.world.paused = paste.paused_before;
}

std::optional<glm::vec2> pointer_point(const AppState& app) { return pointer_world_point(app); }

}  // namespace

void copy_and_paste(AppState& app) {
  app.edit_ended = false;
  app.pending_paste.reset();
  const FrameInput& in = app.input;

  // A mode starts only when none is running, so the pause state saved below is the user's own and
  // not the pause set by another mode.
  if (!app.input_locked && app.edit_mode.kind == EditModeKind::None && !app.settings_open &&
      !app.scenario_list_open) {
    if (app.ctrl_c_held && in.key_pressed(Key::C)) {
      sync_from_bodies(app, "copy synchronization");
      app.edit_mode = EditMode{};
      app.edit_mode.kind = EditModeKind::CopySelect;
      app.edit_mode.paused_before = app.world.paused;
      app.world.paused = true;
    } else if (app.ctrl_v_held && in.key_pressed(Key::V) && app.clipboard) {
      app.edit_mode = EditMode{};
      app.edit_mode.kind = EditModeKind::Paste;
      app.edit_mode.paused_before = app.world.paused;
      app.world.paused = true;
    }
  }

  // The mode is taken out and put back only while its shortcut is held, so a release ends it
  // simply by not storing it. A mode started above already takes its first step here.
  EditMode mode = app.edit_mode;
  app.edit_mode = EditMode{};
  switch (mode.kind) {
    case EditModeKind::None:
      break;
    case EditModeKind::CopySelect:
      if (app.ctrl_c_held) {
        std::optional<glm::vec2> p = pointer_point(app);
        if (p && in.left_down) {
          // The first corner is fixed once. Pressing the button again while the shortcut is still
          // held moves only the second corner.
          if (!mode.has_rect) {
            mode.has_rect = true;
            mode.first_corner = *p;
          }
          mode.second_corner = *p;
        }
        app.edit_mode = mode;
      } else {
        if (mode.has_rect) {
          // An empty selection yields no clipboard, and the previous one then stays available for
          // pasting.
          if (std::optional<Clipboard> copied =
                  copy_selection(app.world, mode.first_corner, mode.second_corner)) {
            app.clipboard = std::move(copied);
          }
        }
        app.world.paused = mode.paused_before;
        app.edit_ended = true;
      }
      break;
    case EditModeKind::Paste:
      if (!app.clipboard) stop("paste mode has a clipboard");
      if (app.ctrl_v_held) {
        if (std::optional<glm::vec2> p = pointer_point(app)) {
          mode.anchor = place_paste_anchor(app.bounds, *p, app.clipboard->half_extent);
          mode.anchor_valid = true;
        } else {
          // Without a world point under the pointer the anchor is invalid, and releasing the
          // shortcut then cancels the paste.
          mode.anchor_valid = false;
        }
        app.edit_mode = mode;
      } else {
        if (mode.anchor_valid) {
          // The world stays paused here; the saved state travels with the request and is restored
          // after the insertion.
          app.pending_paste = PendingPaste{mode.anchor, mode.paused_before};
        } else {
          app.world.paused = mode.paused_before;
        }
        app.edit_ended = true;
      }
      break;
  }

  if (app.pending_paste) insert_pending_paste(app, *app.pending_paste);
  // Stays true for the call in which a mode ends, although the mode itself is already None.
  app.edit_active = app.edit_ended || app.edit_mode.kind != EditModeKind::None;
}

void draw_edit_overlays(sf::RenderTarget& target, AppState& app) {
  const EditMode& mode = app.edit_mode;
  MeshBatch& batch = app.particle_mesh.mesh;
  if (mode.kind == EditModeKind::Paste && mode.anchor_valid && app.clipboard) {
    const Clipboard& clip = *app.clipboard;
    std::vector<Particle>& preview = app.paste_preview;
    // The preview works on a copy because the clipboard's positions must stay relative to its
    // centre for the paste itself.
    preview.assign(clip.particles.begin(), clip.particles.end());
    for (Particle& p : preview) {
      p.position += mode.anchor;
      p.preview = true;
    }
    draw_particles(target, app.particle_mesh, app.camera, preview, app.bounds, app.gases_faded,
                   app.water_faded, particle_draw_settings(app.performance));
    draw_world_rect_overlay(target, batch, app.camera, mode.anchor - clip.half_extent,
                            mode.anchor + clip.half_extent, PASTE_FILL, PASTE_OUTLINE);
  } else if (mode.kind == EditModeKind::CopySelect && mode.has_rect) {
    draw_world_rect_overlay(target, batch, app.camera, mode.first_corner, mode.second_corner,
                            SELECTION_FILL, SELECTION_OUTLINE);
  }
}

}  // namespace sorvane
