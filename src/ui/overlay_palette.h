// The colours the frame's own overlays share (scenario list, save dialog, saving box, the
// status line) and the sizes their text is set in. Plain constants: every overlay reads
// them, none changes them. The copy and paste rectangles keep theirs in world_overlays.h.
#pragma once

#include "particle_data/particle_definition.h"

namespace sorvane {

inline constexpr Color OVERLAY_PANEL_FILL = {0.12f, 0.13f, 0.15f, 1.0f};
inline constexpr Color OVERLAY_ACCENT = {0.78f, 1.0f, 0.24f, 1.0f};
inline constexpr Color OVERLAY_MUTED_TEXT = {0.68f, 0.70f, 0.75f, 1.0f};
inline constexpr Color OVERLAY_ERROR_TEXT = {1.0f, 0.42f, 0.38f, 1.0f};
inline constexpr Color OVERLAY_FIELD_FILL = {0.22f, 0.23f, 0.26f, 1.0f};
inline constexpr Color OVERLAY_FIELD_OUTLINE = {0.34f, 0.37f, 0.42f, 1.0f};
inline constexpr Color OVERLAY_LIST_ROW_EVEN = {0.20f, 0.21f, 0.24f, 1.0f};
inline constexpr Color OVERLAY_LIST_ROW_ODD = {0.24f, 0.25f, 0.28f, 1.0f};
inline constexpr Color OVERLAY_WHITE = {1.0f, 1.0f, 1.0f, 1.0f};

// The status line on the settings panel's GPU tab: accent text of this size, cut to this
// width (the panel's inset width, in its design units).
inline constexpr unsigned STATUS_TEXT_SIZE = 14;
inline constexpr float STATUS_TEXT_MAX_WIDTH = 424.0f;

}  // namespace sorvane
