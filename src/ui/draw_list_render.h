// Turns a panel's draw list into draw calls on a window: runs of shapes go through one
// mesh pass each, texts through the overlay font, in list order, under whatever view the
// target has (the caller sets the panel camera for the settings panel). Main thread only.
#pragma once

#include "ui/draw_list.h"
#include "ui/mesh_batch.h"
#include "ui/overlay_text.h"

namespace sf {
class RenderTarget;
}

namespace sorvane {

// Texts are left out without a font; shapes are drawn either way.
void render_draw_list(sf::RenderTarget& target, MeshBatch& batch, OverlayFont* font,
                      const DrawList& list);

// The measure panels use: the font's pen advance and text height; zero without a font.
TextMeasure overlay_text_measure(OverlayFont* font);

}  // namespace sorvane
