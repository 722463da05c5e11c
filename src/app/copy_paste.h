// Copy and paste of a rectangular piece of the world: the clipboard, the copy and paste
// modes, and the pure steps (copying a selection, placing the paste anchor, inserting the
// clipboard). The frame's mode machine over the application state, with its rigid-body
// read-backs and rebuild, is in copy_paste_step.h.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// Copied particles relative to the selection's centre, and the bonds among them.
struct Clipboard {
  std::vector<Particle> particles;
  std::vector<Bond> bonds;  // indices into `particles`
  Vec2 half_extent{0.0f, 0.0f};
};

enum class EditModeKind : uint8_t { None, CopySelect, Paste };

struct EditMode {
  EditModeKind kind = EditModeKind::None;
  // CopySelect: the rectangle once the left button spanned it.
  bool has_rect = false;
  Vec2 first_corner{0.0f, 0.0f};
  Vec2 second_corner{0.0f, 0.0f};
  // Paste: where the clipboard's centre would go, and whether the pointer gives it now.
  Vec2 anchor{0.0f, 0.0f};
  bool anchor_valid = false;
  // The world's pause state when the mode began: the mode pauses the world and gives it
  // back when it ends.
  bool paused_before = false;
};

// A paste asked for this frame by releasing Ctrl+V.
struct PendingPaste {
  Vec2 anchor{0.0f, 0.0f};
  bool paused_before = false;
};

// The active particles inside the rectangle with corners `a` and `b` (edges included) and
// the bonds between them; none when no particle lies inside.
std::optional<Clipboard> copy_selection(const World& w, Vec2 a, Vec2 b);

// Where the clipboard's centre may go for the pointer's world point `p`: a finite world
// keeps the whole selection 0.44 inside its walls (centred on an axis it does not fit).
Vec2 place_paste_anchor(const WorldBounds& bounds, Vec2 p, Vec2 half_extent);

// Appends as many clipboard particles as fit below `max_particles`, in clipboard order,
// around `anchor` (kept inside a finite world, wrapped in a wraparound one), the bonds
// among the inserted ones, and forms new bonds. Returns how many particles went in; with
// none nothing changes.
std::size_t insert_paste(World& w, const WorldBounds& bounds, const Clipboard& clipboard,
                         Vec2 anchor, std::size_t max_particles);

}  // namespace sorvane
